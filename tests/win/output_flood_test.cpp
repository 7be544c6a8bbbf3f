// The output window flooded by eight worker threads while the UI thread keeps serving its
// messages: every line once and in its thread's order, and how long a message posted to
// the UI thread waits meanwhile. ZORULUA_LONG=1 for 10,000 lines per thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_window.h"
#include "support/window_driver.h"
#include "platform/ui_task.h"

using namespace zorulua;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

bool LongRun() {
  const char* v = std::getenv("ZORULUA_LONG");
  return v && *v && std::string(v) != "0";
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
  return n;
}

// Serves one message at a time, so that a queue the workers keep filling cannot keep the
// check from running.
bool ServeUntil(const std::function<bool()>& done, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Posts a stamped task to the UI thread every few milliseconds and keeps the longest wait.
class Prober {
 public:
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto posted = Clock::now();
        ++posted_;
        PostUiTask([this, posted] {
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
          std::lock_guard<std::mutex> lock(mutex_);
          delays_.push_back(ms);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  bool AllServed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_.size() == static_cast<size_t>(posted_.load());
  }
  std::vector<double> Delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> posted_{0};
  std::mutex mutex_;
  std::vector<double> delays_;
};

class OutputFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUiTasks();
    state_.settings.deviceIp.Set("127.0.0.1");
    SetOutputWindowState(&state_);
    ShowOutputWindow(true);
    ClearLog();
    PumpFor(20);
  }
  void TearDown() override {
    if (HWND h = OutputWindowHandle()) DestroyWindow(h);
    PumpFor(20);
  }
  AppState state_;
  OutputWindowOwner output_;  // the window in place while the test runs
};

}  // namespace

TEST_F(OutputFloodTest, EightThreadsEveryLineOnceInOrderWhileTheUiThreadServes) {
  constexpr int kThreads = 8;
  const int lines = LongRun() ? 10000 : 2500;
  Prober prober;
  prober.Start();
  std::atomic<int> running{kThreads};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, lines, &running] {
      for (int i = 0; i < lines; ++i) OutputLog("f" + std::to_string(t) + " " + std::to_string(i));
      --running;
    });
  }
  // The UI thread goes on serving its queue, as the toolbar's message loop does.
  const size_t want = static_cast<size_t>(kThreads) * lines;
  ASSERT_TRUE(ServeUntil([&] { return running == 0; }, 300000));
  const double producing = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(PumpUntil([&] { return CountLines(OutputLogText()) >= want; }, 300000));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& th : threads) th.join();
  prober.Stop();
  ASSERT_TRUE(PumpUntil([&] { return prober.AllServed(); }));

  const std::string text = OutputLogText();
  std::vector<int> next(kThreads, 0);
  size_t count = 0, from = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", from)) {
    std::string line = text.substr(from, p - from);
    from = p + 2;
    ++count;
    size_t close = line.find(']');
    int t = -1, i = -1;
    ASSERT_TRUE(close != std::string::npos &&
                std::sscanf(line.c_str() + close + 1, "f%d %d", &t, &i) == 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << ": a line lost, doubled or out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(count, want);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], lines) << t;

  auto delays = prober.Delays();
  std::sort(delays.begin(), delays.end());
  std::printf(
      "output window flood: %d threads x %d lines logged in %.2f s, all shown by %.2f s; "
      "%zu messages posted to the UI thread meanwhile, delay p50 %.1f ms, p99 %.1f ms, "
      "longest %.1f ms\n",
      kThreads, lines, producing, took, delays.size(),
      delays.empty() ? 0 : delays[delays.size() / 2],
      delays.empty() ? 0 : delays[delays.size() * 99 / 100], delays.empty() ? 0 : delays.back());
}

TEST_F(OutputFloodTest, ClosingTheWindowDuringTheFloodEndsCleanly) {
  constexpr int kThreads = 8;
  const int lines = LongRun() ? 10000 : 2500;
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, lines, &calls] {
      for (int i = 0; i < lines; ++i) {
        OutputLog("g" + std::to_string(t) + " " + std::to_string(i));
        ++calls;
        // Paced, so the workers are still at it when the window goes.
        if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Closed as the shutdown closes it, with the workers still busy.
  ASSERT_TRUE(ServeUntil([] { return GetWindowTextLengthW(OutputBoxHandle()) > 20000; }, 60000));
  ASSERT_NE(OutputWindowHandle(), nullptr);
  const long before = calls;
  const double closedAt = std::chrono::duration<double>(Clock::now() - start).count();
  DestroyWindow(OutputWindowHandle());
  EXPECT_EQ(OutputWindowHandle(), nullptr);
  for (auto& th : threads) th.join();
  PumpFor(50);
  std::printf(
      "output window closed %.2f s into the flood, after %ld of %d lines; the rest "
      "dropped, workers done %.2f s in\n",
      closedAt, before, kThreads * lines,
      std::chrono::duration<double>(Clock::now() - start).count());
  EXPECT_EQ(OutputLogText(), "");

  // A window made afresh works as before.
  ShowOutputWindow(true);
  OutputLog("after");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("]after\r\n") != std::string::npos; }));
}
