// Bounded waiting for something another thread or process brings about.
#pragma once
#include <chrono>
#include <thread>

namespace testsupport {

// Polls done() every `every` until it holds or the time is up; true when it held.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testsupport
