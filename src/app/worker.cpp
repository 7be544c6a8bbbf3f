#include "app/worker.h"

#include <system_error>
#include <thread>

namespace zorulua {

// A thread that cannot be started (the process is out of threads or memory) must not end
// the program from a click handler.
bool StartWorker(std::function<void()> routine) {
  try {
    std::thread(std::move(routine)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zorulua
