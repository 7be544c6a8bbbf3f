// What the output window costs the process. First, typical log lines (a stamp of their own,
// mixed lengths, some Chinese): the growth of the process's resident memory after 100,000
// and after 1,000,000 of them, beside the UTF-16 size of the text the window then holds
// (the whole log, which it keeps for saving and copying), as a ratio; the memory before the
// first line is the baseline, in the same run. Then a flood that never ends: lines of three
// sizes sent until twice the window's bound has gone through, the growth as a ratio to the
// bound; and posts of a peer that tries to make the box keep more than it counts (a short
// line, then a long one, in one post). Resident memory is taken, so the window's lines are counted
// once they are touched. A Windows program; run under Wine with a display (or on Windows).
// "--lines" runs only the first part, "--quick" the second with a bound of 64 MB instead of the
// default.
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// Lines of `bytes` each from a worker until `total` bytes went, the UI thread serving; with
// shortFirst, the first 20 bytes of each are a line of their own.
void Flood(size_t bytes, size_t total, bool shortFirst = false) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    std::string line(bytes, 'x');
    if (shortFirst) line[20] = '\n';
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

// Until the box has taken every line on its way.
void Settle() {
  for (int idle = 0; idle < 20;) {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      Pump();
      idle = 0;
    } else {
      Sleep(1);
      ++idle;
    }
  }
  UpdateWindow(OutputBoxHandle());
}

// A script's log line as phones send them: its own stamp, a counter, 0 to 7 words (some
// Chinese), so lengths from about 25 to 80 bytes.
std::string TypicalLine(std::uint32_t i) {
  static const char* const kWords[] = {"value",    "ok",   "tap",   "x=120", "y=873",
                                       "retry",    "find", "image", "score", "点击",
                                       "找色成功", "等待", "日志",  "home",  "page=3"};
  std::uint32_t r = i * 2654435761u;
  char head[48];
  std::snprintf(head, sizeof head, "[%02u:%02u:%02u.%03u] line %u", i / 3600000 % 24,
                i / 60000 % 60, i / 1000 % 60, i % 1000, i);
  std::string line = head;
  for (std::uint32_t words = (r >> 8) % 8; words > 0; --words) {
    r = r * 1103515245u + 12345u;
    line += ' ';
    line += kWords[(r >> 16) % std::size(kWords)];
  }
  return line;
}

// The UTF-16 size of UTF-8 text, in bytes.
size_t Utf16Bytes(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // a surrogate pair
  }
  return units * 2;
}

// Lines from..to-1 from a worker, then until the box has them.
void LogLines(std::uint32_t from, std::uint32_t to) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (std::uint32_t i = from; i < to; ++i) OutputLog(TypicalLine(i));
    done = true;
  });
  while (!done) {
    Pump();
    Sleep(1);
  }
  worker.join();
  Settle();
}

void TypicalLines() {
  ClearLog();
  Settle();
  const double before = ResidentMb();
  std::printf("%10s  %12s  %12s  %14s  %16s  %8s\n", "lines", "before (MB)", "after (MB)",
              "growth (MB)", "text UTF-16 (MB)", "ratio");
  std::uint32_t sent = 0;
  for (std::uint32_t lines : {100000u, 1000000u}) {
    LogLines(sent, lines);
    sent = lines;
    const double after = ResidentMb();
    const std::string log = OutputLogText();
    const double text = static_cast<double>(Utf16Bytes(log)) / (1 << 20);
    std::printf("%10u  %12.1f  %12.1f  %14.1f  %16.2f  %8.2f%s\n", lines, before, after,
                after - before, text, (after - before) / text,
                log.rfind("…(", 0) == 0 ? "  (lines were dropped)" : "");
  }
  std::printf("target: ratio <= 1.5 at both\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool linesOnly = argc > 1 && std::strcmp(argv[1], "--lines") == 0;
  const size_t bound = quick ? size_t(64) << 20 : kDefaultOutputLogBytes;
  InitUiTasks();
  static AppState state;
  OutputWindowOwner output(&state);
  ShowOutputWindow(true);
  Pump();
  if (!quick) TypicalLines();
  if (linesOnly) {
    DestroyWindow(OutputWindowHandle());
    return 0;
  }
  SetOutputLogLimit(bound);
  std::printf("bound %zu MB\n%16s  %14s  %14s  %16s  %10s\n", bound >> 20, "line bytes",
              "before (MB)", "after (MB)", "growth / bound", "flood (s)");
  const struct {
    size_t bytes;
    bool shortFirst;
  } floods[] = {{60, false}, {3900, false}, {200000, false}, {200000, true}};
  for (const auto& f : floods) {
    ClearLog();
    Pump();
    const double before = ResidentMb();
    const auto start = std::chrono::steady_clock::now();
    Flood(f.bytes, 2 * bound, f.shortFirst);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double after = ResidentMb();
    std::printf("%16s  %14.1f  %14.1f  %16.2f  %10.1f\n",
                (std::to_string(f.bytes) + (f.shortFirst ? " (20 + rest)" : "")).c_str(), before,
                after, (after - before) / static_cast<double>(bound >> 20), took.count());
  }
  DestroyWindow(OutputWindowHandle());
  return 0;
}
