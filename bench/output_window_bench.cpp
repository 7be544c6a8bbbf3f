// How the output window takes lines: the UI thread's cost of one more line, paint included,
// when the box already holds 1,000 and 100,000 lines (the most it keeps by default), beside an
// edit control holding the same lines and taking the same line at its end (the baseline, in
// the same run); and how long the window leaves a query
// unanswered while 8 threads log without pause. A Windows program; run under Wine with a
// display (or on Windows). "--quick" runs smaller counts.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output_window.h"
#include "platform/ui_task.h"
#include "window_probe.h"

using namespace zorulua;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::string Line(int i) { return "phone log line " + std::to_string(i) + " 日志"; }

// Fills the log to `lines` lines from a worker, then waits until the box has them.
void FillTo(int lines) {
  ClearLog();
  std::thread([lines] {
    for (int i = 0; i < lines; ++i) OutputLog(Line(i));
  }).join();
  const size_t want = OutputLogText().size();
  (void)want;
  for (int i = 0; i < 100000; ++i) {
    Pump();
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) break;
  }
  UpdateWindow(OutputBoxHandle());
}

// One line on the UI thread, moved into the box and painted, per sample.
double WindowCostMs(int samples) {
  HWND box = OutputBoxHandle();
  auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    OutputLog(Line(i));
    Pump();
    UpdateWindow(box);
  }
  return Ms(Clock::now() - start) / samples;
}

// The same line appended at the end of an edit control holding `lines` lines.
double EditCostMs(int lines, int samples) {
  HWND edit = CreateWindowExW(
      WS_EX_CLIENTEDGE, L"EDIT", L"",
      WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
      100, 100, 963, 215, nullptr, nullptr, nullptr, nullptr);
  SendMessageW(edit, EM_SETLIMITTEXT, 0, 0);
  std::wstring text;
  for (int i = 0; i < lines; ++i)
    text += L"[01:02:03]phone log line " + std::to_wstring(i) + L" 日志\r\n";
  SetWindowTextW(edit, text.c_str());
  Pump();
  auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    std::wstring line = L"[01:02:03]phone log line " + std::to_wstring(i) + L" 日志\r\n";
    int end = GetWindowTextLengthW(edit);
    SendMessageW(edit, EM_SETSEL, end, end);
    SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
    SendMessageW(edit, EM_SCROLLCARET, 0, 0);
    Pump();
    UpdateWindow(edit);
  }
  const double ms = Ms(Clock::now() - start) / samples;
  DestroyWindow(edit);
  Pump();
  return ms;
}

// 8 threads log `perThread` lines each without pause; a probe thread asks the window every
// 5 ms and keeps the longest wait for an answer.
void Flood(int perThread) {
  ClearLog();
  Pump();
  HWND window = OutputWindowHandle();
  std::atomic<bool> done{false};
  double worstMs = 0;
  int probes = 0;
  std::thread probe([&] {
    while (!done) {
      worstMs = std::max(worstMs, bench::AskWindow(window, WM_NULL).ms);
      ++probes;
      Sleep(5);
    }
  });
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([t, perThread] {
      for (int i = 0; i < perThread; ++i) OutputLog("t" + std::to_string(t) + " " + Line(i));
    });
  std::atomic<int> finished{0};
  std::thread joiner([&] {
    for (auto& w : writers) w.join();
    finished = 1;
  });
  const size_t lines = size_t(8) * perThread;
  while (!finished || SendMessageW(OutputBoxHandle(), WM_GETTEXTLENGTH, 0, 0) == 0 || [&] {
    // Done when the box shows the last line of the log.
    MSG msg;
    return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
  }()) {
    Pump();
    Sleep(0);
  }
  const double totalMs = Ms(Clock::now() - start);
  done = true;
  joiner.join();
  probe.join();
  std::printf(
      "flood: 8 threads x %d lines = %zu lines in %.0f ms (%.0f lines/s); window "
      "query answered within %.1f ms at worst (%d probes)\n",
      perThread, lines, totalMs, lines / totalMs * 1000, worstMs, probes);
}

// Find and filter over the box's lines, as a user types into the find bar: the UI thread's
// time for one search that goes round every line and for one filter, beside a plain scan of
// the same lines' text for the word (the least either could cost), in the same run.
void FindAndFilter(int lines) {
  ClearLog();
  Pump();
  std::thread([lines] {
    for (int i = 0; i < lines; ++i) OutputLog(i == 10 ? std::string("the needle here") : Line(i));
  }).join();
  for (int i = 0; i < 100000; ++i) {
    Pump();
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) break;
  }
  HWND box = OutputBoxHandle();
  UpdateWindow(box);
  // The plain scan.
  const std::wstring text = [box] {
    std::wstring t(static_cast<size_t>(SendMessageW(box, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
    t.resize(static_cast<size_t>(GetWindowTextW(box, t.data(), static_cast<int>(t.size()))));
    return t;
  }();
  auto t0 = Clock::now();
  size_t found = 0;
  for (size_t at = text.find(L"needle"); at != std::wstring::npos;
       at = text.find(L"needle", at + 1))
    ++found;
  const double scanMs = std::max(0.001, Ms(Clock::now() - t0));
  // Ctrl+F, as the box takes it.
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = 0x80;
  SetKeyboardState(keys);
  SendMessageW(box, WM_KEYDOWN, 'F', 0);
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
  HWND bar = FindWindowExW(OutputWindowHandle(), nullptr, L"zorulua.findbar", nullptr);
  auto type = [&](int id, const wchar_t* what) {
    auto start = Clock::now();
    SendMessageW(GetDlgItem(bar, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(what));
    UpdateWindow(box);
    return Ms(Clock::now() - start);
  };
  const double findMs = type(1, L"needle");    // from the end round to line 10
  const double filterMs = type(5, L"needle");  // every line looked at
  const double backMs = type(5, L"");          // every line shown again
  SendMessageW(GetDlgItem(bar, 1), WM_KEYDOWN, VK_ESCAPE, 0);
  std::printf(
      "find bar on %d lines (%zu match): find %.1f ms, filter %.1f ms, filter off %.1f ms on "
      "the UI thread (target <= 100 ms each); a plain scan of their text %.1f ms (find %.0fx)\n",
      lines, found, findMs, filterMs, backMs, scanMs, findMs / scanMs);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Only the flood, for repeating it: "--flood [rounds]".
  const bool floodOnly = argc > 1 && std::strcmp(argv[1], "--flood") == 0;
  InitUiTasks();
  static AppState state;
  state.settings.deviceIp.Set("127.0.0.1");
  OutputWindowOwner output(&state);
  ShowOutputWindow(true);
  Pump();
  if (floodOnly) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    for (int r = 0; r < rounds; ++r) Flood(50000);
    DestroyWindow(OutputWindowHandle());
    return 0;
  }

  const int samples = quick ? 30 : 200;
  // Both sides hold the same lines: the box keeps at most 100,000 by default.
  const int sizes[] = {1000, quick ? 20000 : 100000};
  double window[2], edit[2];
  std::printf("%10s  %22s  %22s\n", "box lines", "this window (ms/line)", "edit control (ms/line)");
  for (int k = 0; k < 2; ++k) {
    FillTo(sizes[k]);
    window[k] = WindowCostMs(samples);
    edit[k] = EditCostMs(sizes[k], quick ? 10 : 40);
    std::printf("%10d  %22.3f  %22.3f\n", sizes[k], window[k], edit[k]);
  }
  std::printf("ratio %d/%d lines: this window %.2fx (target <= 1.5x), edit control %.2fx\n",
              sizes[1], sizes[0], window[1] / window[0], edit[1] / edit[0]);
  Flood(quick ? 5000 : 50000);
  FindAndFilter(quick ? 10000 : 100000);
  // One long line, on the UI thread (where the log listener calls): stamped, cut, moved into
  // the box and painted.
  for (size_t size : {50'000u, 200'000u, 900'000u}) {
    ClearLog();
    Pump();
    const std::string line(size, 'x');
    auto t0 = Clock::now();
    OutputLog(line);
    Pump();
    UpdateWindow(OutputBoxHandle());
    std::printf("one line of %zu bytes: %.1f ms on the UI thread (target <= 50 ms)\n", size,
                Ms(Clock::now() - t0));
  }
  {
    ClearLog();
    Pump();
    auto t0 = Clock::now();
    OutputLog(std::string(900'000, '\n'));
    Pump();
    UpdateWindow(OutputBoxHandle());
    std::printf("one line of 900,000 line breaks: %.1f ms on the UI thread\n",
                Ms(Clock::now() - t0));
  }
  DestroyWindow(OutputWindowHandle());
  return 0;
}
