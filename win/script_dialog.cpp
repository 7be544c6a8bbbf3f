#include "script_dialog.h"

#include <windows.h>
#include <commdlg.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "wide.h"

namespace zorulua {
namespace {

constexpr int kDialogWidth = 800;
constexpr int kDialogHeight = 500;

constexpr UINT kPlaceMessage = WM_APP + 30;

// The dialog places itself, so nothing has to watch for it. The hook gets the dialog's
// inner child; the window the user sees is its parent. The move waits for a message posted
// at the end of the dialog's start-up: sized any earlier, the dialog would not lay its
// controls out again for the new size.
UINT_PTR CALLBACK PlaceDialogHook(HWND child, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == CDN_INITDONE) {
    PostMessageW(child, kPlaceMessage, 0, 0);
  } else if (msg == kPlaceMessage) {
    int left = (GetSystemMetrics(SM_CXSCREEN) - kDialogWidth) / 2;  // truncates toward 0
    int top = (GetSystemMetrics(SM_CYSCREEN) - kDialogHeight) / 2;
    // Above the always-on-top toolbar and output window too: on a screen 768 high the
    // output window at the bottom would cover the dialog's file name and buttons.
    SetWindowPos(GetParent(child), HWND_TOPMOST, left, top, kDialogWidth, kDialogHeight, 0);
    return 1;
  }
  return 0;
}

}  // namespace

void SelectScriptFile(AppState& state) {
  const std::string& dir =
      state.settings.scriptDir.empty() ? state.programDir : state.settings.scriptDir;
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
  ofn.lpfnHook = PlaceDialogHook;

  if (GetOpenFileNameW(&ofn)) {
    std::string path = Narrow(file.data());
    state.settings.savedScript.Set(path);
    SaveSetting(state, "脚本", path);
  } else {
    // The file keeps the last confirmed choice for the next start.
    state.settings.savedScript.Set("");
  }
}

}  // namespace zorulua
