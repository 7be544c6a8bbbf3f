// Asking a window something from another thread or process and timing the answer: what a
// user's click or key waits for while the window's thread is busy. Shared by the benchmarks
// that load a window and print how long it left a query unanswered. Windows only.
#pragma once
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Asked {
  bool answered = false;  // false: the time-out passed, or the window is gone
  DWORD_PTR result = 0;
  double ms = 0;  // from the ask to the answer
};

// One message sent to hwnd, waiting at most timeoutMs; the wait is what the window's thread
// took to get to it.
inline Asked AskWindow(HWND hwnd, UINT msg, WPARAM wp = 0, LPARAM lp = 0, UINT timeoutMs = 5000) {
  Asked a;
  const auto t0 = std::chrono::steady_clock::now();
  a.answered = SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_NORMAL, timeoutMs, &a.result) != 0;
  a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return a;
}

// The waits of many asks: the worst and a percentile.
struct Waits {
  std::vector<double> ms;
  void Add(double wait) { ms.push_back(wait); }
  size_t Count() const { return ms.size(); }
  double Worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  // p in 0..100; 0 when there is none.
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
    return v[at];
  }
};

// The probe process's body: asks the window every 5 ms until it is gone; its exit code is the
// longest wait for an answer in tenths of a millisecond.
inline int ProbeUntilGone(HWND hwnd) {
  double worstMs = 0;
  while (IsWindow(hwnd)) {
    worstMs = std::max(worstMs, AskWindow(hwnd, WM_NULL).ms);
    Sleep(5);
  }
  return static_cast<int>(worstMs * 10);
}

// This program started again as the probe of a window ("--probe HWND"; the program's main
// passes those arguments to ProbeUntilGone). Nothing is inherited: a child that inherited a
// socket of the program's would share it.
struct ProbeProcess {
  PROCESS_INFORMATION process{};

  bool Start(HWND hwnd) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --probe " +
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(hwnd));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process) != FALSE;
  }
  // After the window is gone: the probe's longest wait, -1 when it gave none.
  double Finish() {
    if (!process.hProcess) return -1;
    DWORD code = 0;
    const bool ended = WaitForSingleObject(process.hProcess, 10000) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ended ? code / 10.0 : -1;
  }
};

}  // namespace bench
