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

TEST(Workers, RunsTheRoutineOnceOnAnotherThreadWithoutWaitingForIt) {
  Workers workers;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  std::thread::id workerId;
  EXPECT_TRUE(workers.StartWorker([&, gate] {
    workerId = std::this_thread::get_id();
    gate.wait();  // still blocked when StartWorker has returned
    ++runs;
    done = true;
  }));
  EXPECT_EQ(runs, 0);
  release.set_value();
  ASSERT_TRUE(WaitFor(done));
  workers.StopAndJoin();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(workerId, std::this_thread::get_id());
}

TEST(Workers, StopAndJoinWakesEveryRoutineAndReturnsOnlyWhenAllHaveLeft) {
  std::atomic<int> left{0};
  {
    Workers workers;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(workers.StartWorker([&](std::stop_token stop) {
        // Waits for the owner's stop, bounded so a fault cannot hang the suite.
        for (int n = 0; n < 1000 && !stop.stop_requested(); ++n)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still working after it
        ++left;
      }));
    }
    const auto started = std::chrono::steady_clock::now();
    workers.StopAndJoin();
    EXPECT_EQ(left, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(workers.Count(), 0u);
    // Closed: a routine started after shutdown (say by a worker that was still leaving)
    // never runs, so nothing outlives the objects it would use.
    EXPECT_FALSE(workers.StartWorker([&] { ++left; }));
  }
  EXPECT_EQ(left, 3);
}

TEST(Workers, AWorkerMayStartAnotherAndTheOwnerJoinsBoth) {
  std::atomic<bool> inner{false};
  Workers workers;
  std::atomic<bool> outerDone{false};
  ASSERT_TRUE(workers.StartWorker([&] {
    EXPECT_TRUE(workers.StartWorker([&] { inner = true; }));
    outerDone = true;
  }));
  ASSERT_TRUE(WaitFor(outerDone));
  workers.StopAndJoin();
  EXPECT_TRUE(inner);
}

TEST(Workers, FinishedThreadsAreJoinedAtTheNextStartWorker) {
  Workers workers;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(workers.StartWorker([&] { done = true; }));
    ASSERT_TRUE(WaitFor(done));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only the last one or two can still be on their way out; fifty kept would be a leak.
  EXPECT_LE(workers.Count(), 2u);
}

// The thread of a finished routine waits for the next one instead of leaving (a click's
// command then starts without a thread's start); the owner's end joins it too.
TEST(Workers, AFinishedThreadRunsTheNextRoutineAndIsJoinedAtTheEnd) {
  Workers workers;
  std::thread::id first, second;
  std::atomic<bool> done{false};
  ASSERT_TRUE(workers.StartWorker([&] {
    first = std::this_thread::get_id();
    done = true;
  }));
  ASSERT_TRUE(WaitFor(done));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it has begun to wait
  done = false;
  ASSERT_TRUE(workers.StartWorker([&] {
    second = std::this_thread::get_id();
    done = true;
  }));
  ASSERT_TRUE(WaitFor(done));
  EXPECT_EQ(first, second);
  EXPECT_EQ(workers.Count(), 1u);
  workers.StopAndJoin();
  EXPECT_EQ(workers.Count(), 0u);
  EXPECT_FALSE(workers.StartWorker([] {}));
}
