#include "platform/worker_dialogs.h"

#include <string_view>
#include <vector>

namespace zorulua {

bool WorkerDialogs::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return false;
  threads_.insert(GetCurrentThreadId());
  return true;
}

void WorkerDialogs::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(GetCurrentThreadId());
  if (it != threads_.end()) threads_.erase(it);
}

void WorkerDialogs::CloseAll() {
  std::vector<DWORD> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    threads.assign(threads_.begin(), threads_.end());
  }
  // A message box and the open-file dialog both end on WM_CLOSE, as on their close box.
  // Only dialogs: the thread's other windows (the input method's) are the system's.
  for (DWORD thread : threads)
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM) -> BOOL {
          wchar_t name[16] = {};
          GetClassNameW(hwnd, name, 16);
          if (std::wstring_view(name) == L"#32770") PostMessageW(hwnd, WM_CLOSE, 0, 0);
          return TRUE;
        },
        0);
}

bool WorkerDialogs::Any() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !threads_.empty();
}

}  // namespace zorulua
