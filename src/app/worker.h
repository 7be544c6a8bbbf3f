// Detached worker threads: the commands that talk to the phone or wait on a dialog run on
// one each, never joined.
#pragma once
#include <functional>

namespace zorulua {

// Starts a detached thread that runs routine once. False when no thread could be started
// (the routine then never runs).
bool StartWorker(std::function<void()> routine);

}  // namespace zorulua
