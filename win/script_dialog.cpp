#include "script_dialog.h"

#include <windows.h>
#include <commdlg.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/modal_loop.h"
#include "platform/wide.h"

namespace zorulua {
namespace {

constexpr int kDialogWidth = 800;  // 96-DPI figures
constexpr int kDialogHeight = 500;

}  // namespace

void SelectScriptFile(AppState& state, FrontEnd* out) {
  const std::string dir =
      state.settings.scriptDir.Empty() ? state.programDir : state.settings.scriptDir.Get();
  std::wstring initialDir = Widen(dir);
  std::vector<wchar_t> file(32768, L'\0');

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.lpstrTitle = L"选择脚本文件";
  ofn.lpstrFilter = L"*.lua\0*.lua\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
  // A hooked dialog lays its controls out again on resizing only with OFN_ENABLESIZING.
  ofn.Flags =
      OFN_HIDEREADONLY | OFN_EXPLORER | OFN_ENABLEHOOK | OFN_FILEMUSTEXIST | OFN_ENABLESIZING;
  // The dialog places itself, so nothing has to watch for it.
  ofn.lpfnHook = CentredFileDialogHook;
  ofn.lCustData = MAKELONG(kDialogWidth, kDialogHeight);

  if (GetOpenFileNameW(&ofn)) {
    std::string path = Narrow(file.data());
    state.settings.savedScript.Set(path);
    // The choice holds for this session either way; the user must know it will not last.
    if (!SaveSetting(state, SettingKey::kScript, path) && out)
      out->Notice(SettingWriteFailure(state, SettingKey::kScript));
  } else {
    // The file keeps the last confirmed choice for the next start.
    state.settings.savedScript.Set("");
  }
}

}  // namespace zorulua
