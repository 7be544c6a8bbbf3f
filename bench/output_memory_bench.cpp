// What the output window costs the process in a flood that never ends: lines of three sizes
// sent until twice the window's bound has gone through, then the process's resident memory
// beside what it was before the flood (the baseline, in the same run), as a ratio to the
// bound. Resident memory is taken, so the window's lines are counted once they are touched. A
// Windows program; run under Wine with a display (or on Windows). "--quick" uses a bound of 64 MB
// instead of the default.
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "output_window.h"
#include "platform/ui_task.h"

using namespace zorulua;

namespace {

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Resident memory: what the user sees in the task manager (Wine gives no private bytes).
double ResidentMb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.WorkingSetSize) / (1 << 20);
}

// Lines of `bytes` each from a worker until `total` bytes went, the UI thread serving.
void Flood(size_t bytes, size_t total) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::string line(bytes, 'x');
    for (size_t sent = 0, i = 0; sent < total; sent += bytes, ++i) {
      const std::string n = std::to_string(i);
      line.replace(0, n.size(), n);
      OutputLog(line);
    }
    done = true;
  });
  while (!done) {
    Pump();
    Sleep(1);
  }
  worker.join();
  for (int i = 0; i < 200; ++i) {  // the last batches into the box
    Pump();
    Sleep(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const size_t bound = quick ? size_t(64) << 20 : kDefaultOutputLogBytes;
  InitUiTasks();
  static AppState state;
  OutputWindowOwner output(&state);
  SetOutputLogLimit(bound);
  ShowOutputWindow(true);
  Pump();
  std::printf("bound %zu MB\n%12s  %14s  %14s  %16s  %10s\n", bound >> 20, "line bytes",
              "before (MB)", "after (MB)", "growth / bound", "flood (s)");
  for (size_t bytes : {size_t(60), size_t(3900), size_t(200000)}) {
    ClearLog();
    Pump();
    const double before = ResidentMb();
    const auto start = std::chrono::steady_clock::now();
    Flood(bytes, 2 * bound);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double after = ResidentMb();
    std::printf("%12zu  %14.1f  %14.1f  %16.2f  %10.1f\n", bytes, before, after,
                (after - before) / static_cast<double>(bound >> 20), took.count());
  }
  DestroyWindow(OutputWindowHandle());
  return 0;
}
