#include "platform/ui_task.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "platform/app_messages.h"

namespace zorulua {
namespace {

std::mutex gMutex;
std::deque<std::function<void()>> gTasks;
HWND gWindow = nullptr;
DWORD gUiThread = 0;
bool gWakePending = false;

LRESULT CALLBACK TaskWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kUiTaskWakeMessage) {
    RunPendingUiTasks();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void InitUiTasks() {
  if (gWindow) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = TaskWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"zorulua.uitask";
  RegisterClassW(&wc);
  gWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
  gUiThread = GetCurrentThreadId();
}

void PostUiTask(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gTasks.push_back(std::move(task));
    // One wake-up message stands for the whole queue, so a flood of posts cannot fill the
    // thread's message queue (which holds at most 10,000 messages).
    if (!gWakePending) {
      gWakePending = true;
      wake = true;
    }
  }
  if (wake && gWindow) PostMessageW(gWindow, kUiTaskWakeMessage, 0, 0);
}

void RunPendingUiTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    batch.swap(gTasks);
    gWakePending = false;
  }
  for (auto& task : batch) task();
}

bool OnUiThread() { return gUiThread != 0 && GetCurrentThreadId() == gUiThread; }

}  // namespace zorulua
