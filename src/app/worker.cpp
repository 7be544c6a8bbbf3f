#include "app/worker.h"

#include <thread>

namespace zorulua {

void StartWorker(std::function<void()> routine) {
  std::thread(std::move(routine)).detach();
}

WorkerHandle StartWorker(std::function<void()> routine, AppState& state,
                         WorkerHandle AppState::*keep) {
  auto handle = std::make_shared<WorkerInfo>();
  {
    std::lock_guard<std::mutex> lock(state.workerMutex);
    state.*keep = handle;
  }
  std::thread([routine = std::move(routine), handle] {
    routine();
    handle->finished = true;
  }).detach();
  return handle;
}

}  // namespace zorulua
