#include "output_jump.h"

#include "device/script_source.h"
#include "editor_activation.h"
#include "wide.h"

namespace zorulua {

std::string OutputLineAt(HWND box, DWORD index) {
  const int length = GetWindowTextLengthW(box);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int n = GetWindowTextW(box, text.data(), length + 1);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (index > text.size()) return "";
  // The break before the line ends at index at the latest, so it starts at index - 2.
  const std::size_t before = index >= 2 ? text.rfind(L"\r\n", index - 2) : std::wstring::npos;
  const std::size_t begin = before == std::wstring::npos ? 0 : before + 2;
  std::size_t end = text.find(L"\r\n", index);
  if (end == std::wstring::npos) end = text.size();
  return Narrow(text.substr(begin, end - begin));
}

bool JumpToScriptLine(HWND box, AppState* state) {
  if (!state) return false;
  const std::string path = state->scriptPath.Get();
  if (path.empty()) return false;
  DWORD start = 0, end = 0;
  SendMessageW(box, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const int line = FindScriptLine(OutputLineAt(box, start), ScriptBaseName(path));
  return line > 0 && OpenEditorAtLine(*state, path, line);
}

}  // namespace zorulua
