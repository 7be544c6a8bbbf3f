#include "ui_front_end_win.h"

#include <windows.h>

#include "editor_activation.h"
#include "output_window.h"

namespace zorulua {

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

void ToolbarFrontEnd::OutputLog(const std::string& line) { ::zorulua::OutputLog(line); }

void ToolbarFrontEnd::SetButtonDisabled(int button, bool disabled) {
  if (button < 1 || button > static_cast<int>(buttons_.size())) return;
  ::zorulua::SetButtonDisabled(buttons_[static_cast<std::size_t>(button - 1)], disabled);
}

void ToolbarFrontEnd::ShowWarning(const std::string& text) {
  // No owner: an owner on the UI thread would be disabled from this worker and tie the two
  // threads' input together. Topmost, so it is not hidden behind the topmost toolbar.
  MessageBoxW(nullptr, Widen(text).c_str(), L"提示",
              MB_OK | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
}

std::string ToolbarFrontEnd::ActivateEditor() { return ::zorulua::ActivateEditor(state_); }

}  // namespace zorulua
