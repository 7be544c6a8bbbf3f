#include "app/worker.h"

#include <system_error>
#include <thread>

namespace zorulua {

// A thread that cannot be started (the process is out of threads or memory) must not end
// the program from a click handler: the routine is then not run, and a kept handle reads as
// ended, so nobody waits for it.

void StartWorker(std::function<void()> routine) {
  try {
    std::thread(std::move(routine)).detach();
  } catch (const std::system_error&) {
  }
}

WorkerHandle StartWorker(std::function<void()> routine, AppState& state,
                         WorkerHandle AppState::*keep) {
  auto handle = std::make_shared<WorkerInfo>();
  {
    std::lock_guard<std::mutex> lock(state.workerMutex);
    state.*keep = handle;
  }
  try {
    std::thread([routine = std::move(routine), handle] {
      routine();
      handle->finished = true;
    }).detach();
  } catch (const std::system_error&) {
    handle->finished = true;
  }
  return handle;
}

}  // namespace zorulua
