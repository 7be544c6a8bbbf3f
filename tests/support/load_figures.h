// Helpers of the load and fault tests: the long/short switch, percentiles, resident memory.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Built with AddressSanitizer or ThreadSanitizer (gcc says so by macros, clang by feature).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZORULUA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZORULUA_TEST_SANITIZED 1
#endif
#endif

namespace testsupport {

#ifdef ZORULUA_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// ZORULUA_LONG=1 runs the full-size versions; the normal test run takes the short ones.
inline bool Long() {
  const char* v = std::getenv("ZORULUA_LONG");
  return v && *v && std::string(v) != "0";
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p / 100.0 * (values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// This process's resident set in kB (Linux), 0 when unknown.
inline long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace testsupport
