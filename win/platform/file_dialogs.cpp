#include "platform/file_dialogs.h"

#include <string>

namespace zorulua {
namespace {

using DialogFunction = BOOL(WINAPI*)(LPOPENFILENAMEW);

DialogFunction Bound(const char* name) {
  static const HMODULE module = [] {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return HMODULE{};
    return LoadLibraryW((std::wstring(dir, n) + L"\\comdlg32.dll").c_str());
  }();
  FARPROC found = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<DialogFunction>(reinterpret_cast<void*>(found));
}

}  // namespace

bool ShowOpenFileDialog(OPENFILENAMEW& ofn) {
  static const DialogFunction open = Bound("GetOpenFileNameW");
  return open && open(&ofn);
}

bool ShowSaveFileDialog(OPENFILENAMEW& ofn) {
  static const DialogFunction save = Bound("GetSaveFileNameW");
  return save && save(&ofn);
}

}  // namespace zorulua
