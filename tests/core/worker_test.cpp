#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/worker.h"

using namespace zorulua;

namespace {

// Waits up to a generous bound for a flag another thread sets.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

}  // namespace

TEST(StartWorker, RunsTheRoutineOnceOnAnotherThreadWithoutWaitingForIt) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  std::thread::id workerId;
  EXPECT_TRUE(StartWorker([&, gate] {
    workerId = std::this_thread::get_id();
    gate.wait();  // still blocked when StartWorker has returned
    ++runs;
    done = true;
  }));
  EXPECT_EQ(runs, 0);
  release.set_value();
  ASSERT_TRUE(WaitFor(done));
  EXPECT_EQ(runs, 1);
  EXPECT_NE(workerId, std::this_thread::get_id());
}
