// Detached worker threads: the commands that talk to the phone or wait on a dialog run on
// one each, never joined.
#pragma once
#include <functional>

#include "app/app_state.h"

namespace zorulua {

// Starts a detached thread that runs routine once. When keep is given, the new thread's
// handle is stored there (under state.workerMutex when state is given).
void StartWorker(std::function<void()> routine);
WorkerHandle StartWorker(std::function<void()> routine, AppState& state,
                         WorkerHandle AppState::*keep);

}  // namespace zorulua
