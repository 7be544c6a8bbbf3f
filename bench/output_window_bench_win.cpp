// How fast the output window takes lines: a worker's OutputLog flood into the window, and the
// UI thread's cost of one append when the box already holds 1k, 10k and 100k lines, beside
// the way that rewrites the whole text for every line. A Windows program; run under Wine
// with a display (or on Windows). Prints one table; "--quick" runs smaller counts.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output_window.h"
#include "ui_task.h"

using namespace zorulua;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Log lines short enough not to wrap, so the box's line count is the log's.
std::string Line(int i) { return "phone log line " + std::to_string(i) + " 日志"; }

std::wstring FilledText(int lines) {
  std::wstring text;
  text.reserve(lines * 36);
  for (int i = 0; i < lines; ++i) {
    text += L"[01:02:03]phone log line " + std::to_wstring(i) + L" 日志\r\n";
  }
  return text;
}

int BoxLines(HWND box) { return static_cast<int>(SendMessageW(box, EM_GETLINECOUNT, 0, 0)) - 1; }

// A worker writes n lines as fast as it can; the UI thread serves its messages until the box
// holds them all.
double Flood(int n, int prefill) {
  ClearLog();
  HWND box = OutputBoxHandle();
  if (prefill > 0) SetWindowTextW(box, FilledText(prefill).c_str());
  n += prefill;
  auto start = Clock::now();
  Clock::duration callerTime{};
  std::thread worker([&] {
    auto t0 = Clock::now();
    for (int i = prefill; i < n; ++i) OutputLog(Line(i));
    callerTime = Clock::now() - t0;
  });
  while (BoxLines(box) < n) {
    Pump();
    Sleep(0);
  }
  auto total = Clock::now() - start;
  worker.join();
  int lines = n - prefill;
  if (prefill == 0) {
    std::printf(
        "flood of %d lines from a worker into an empty box: %.0f lines/s, %.2f us per "
        "call in the worker\n",
        lines, lines / Seconds(total), Seconds(callerTime) * 1e6 / lines);
  }
  return lines / Seconds(total);
}

struct AppendCost {
  double appendUs;
  double rewriteUs;
};

// The cost on the UI thread of one more line when the box already holds `lines` lines.
AppendCost Append(int lines, double budgetSeconds) {
  HWND box = OutputBoxHandle();
  const std::wstring base = FilledText(lines);
  AppendCost cost{};

  // This window's way: OutputLog on the UI thread appends at the end at once.
  ClearLog();
  SetWindowTextW(box, base.c_str());
  int samples = 0;
  auto start = Clock::now();
  while (samples < 2000 && (samples < 20 || Seconds(Clock::now() - start) < budgetSeconds)) {
    OutputLog(Line(samples));
    ++samples;
  }
  cost.appendUs = Seconds(Clock::now() - start) * 1e6 / samples;

  // The whole-text rewrite: read all, add the line, write all, caret to the end.
  SetWindowTextW(box, base.c_str());
  const std::wstring line = L"[01:02:03]phone log line rewritten 日志\r\n";
  samples = 0;
  start = Clock::now();
  while (samples < 2000 && (samples < 5 || Seconds(Clock::now() - start) < budgetSeconds)) {
    int len = GetWindowTextLengthW(box);
    std::wstring text(len + 1, L'\0');
    text.resize(GetWindowTextW(box, text.data(), len + 1));
    text += line;
    SetWindowTextW(box, text.c_str());
    SendMessageW(box, EM_SETSEL, text.size(), text.size());
    SendMessageW(box, EM_SCROLLCARET, 0, 0);
    Pump();
    ++samples;
  }
  cost.rewriteUs = Seconds(Clock::now() - start) * 1e6 / samples;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  InitUiTasks();
  static AppState state;
  state.settings.deviceIp.Set("127.0.0.1");
  SetOutputWindowState(&state);
  ShowOutputWindow(true);
  Pump();

  const int scale = quick ? 10 : 1;
  Flood(100000 / scale, 0);

  std::printf("\n%10s  %20s  %20s  %7s  %22s\n", "box lines", "append, UI (us/line)",
              "rewrite, UI (us/line)", "ratio", "worker flood (lines/s)");
  for (int n : {1000, 10000, 100000}) {
    n /= scale;
    AppendCost c = Append(n, quick ? 0.3 : 1.5);
    double flood = Flood(10000 / scale, n);
    std::printf("%10d  %20.1f  %20.1f  %6.0fx  %22.0f\n", n, c.appendUs, c.rewriteUs,
                c.rewriteUs / std::max(c.appendUs, 0.001), flood);
  }
  DestroyWindow(OutputWindowHandle());
  return 0;
}
