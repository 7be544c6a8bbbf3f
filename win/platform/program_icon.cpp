#include "platform/program_icon.h"

#include <map>
#include <mutex>

#include "platform/resource_ids.h"
#include "platform/screen.h"

namespace zorulua {

HICON ProgramIcon(int size) {
  static std::mutex mutex;
  static std::map<int, HICON> loaded;  // live until the process ends, like LR_SHARED icons
  std::lock_guard<std::mutex> lock(mutex);
  auto found = loaded.find(size);
  if (found != loaded.end()) return found->second;
  auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                            MAKEINTRESOURCEW(ZORULUA_ICON_PROGRAM), IMAGE_ICON,
                                            size, size, LR_DEFAULTCOLOR));
  loaded[size] = icon;
  return icon;
}

void SetProgramIcon(HWND hwnd) {
  const UINT dpi = WindowDpi(hwnd);
  SendMessageW(hwnd, WM_SETICON, ICON_BIG,
               reinterpret_cast<LPARAM>(ProgramIcon(ScaleForDpi(32, dpi))));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(ProgramIcon(ScaleForDpi(16, dpi))));
}

}  // namespace zorulua
