// Work handed to the UI thread from any thread: a locked queue and a PostMessage wake-up,
// so a worker never waits on a window and nothing deadlocks while the UI thread is busy.
#pragma once
#include <functional>

namespace zorulua {

// Once, on the UI thread, before any Post: makes the hidden window that receives wake-ups.
void InitUiTasks();
// Queues task to run on the UI thread. Safe from any thread; never blocks on the UI thread.
void PostUiTask(std::function<void()> task);
// Runs every queued task now (the UI thread does this when woken; tests may call it).
void RunPendingUiTasks();
// True on the thread that called InitUiTasks.
bool OnUiThread();

}  // namespace zorulua
