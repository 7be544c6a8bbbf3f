// How many threads the test process has now, as the system counts them: a thread that was
// started and never joined (or detached and still running) shows here.
#pragma once
#include <chrono>
#include <cstddef>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace testsupport {

inline std::size_t ProcessThreadCount() {
  std::size_t n = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    n += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(snapshot);
#else
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
#endif
  return n;
}

// The count once it has come down to at most `expected`, or the count after `bound`: the
// system takes a joined thread off its list a moment after the join has returned.
inline std::size_t ProcessThreadCountSettled(std::size_t expected,
                                             std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t n = ProcessThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ProcessThreadCount();
  }
  return n;
}

}  // namespace testsupport
