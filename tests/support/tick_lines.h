// Reading a run's output for lines "tick 1" to "tick n" that a script logged: each exactly
// once and in order, some of them marked as late by the phone ("(延迟 hh:mm:ss)").
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

inline int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Checks the ticks in `output`, whose lines end in `lineEnd` and start with a
// "[hh:mm:ss]" stamp; returns how many came marked late.
inline int CheckTicks(const std::string& output, int n, const std::string& lineEnd) {
  std::size_t at = 0;
  int late = 0;
  for (int i = 1; i <= n; ++i) {
    const std::string tick = "tick " + std::to_string(i) + lineEnd;
    EXPECT_EQ(CountOf(output, ")" + tick) + CountOf(output, "]" + tick), 1) << tick << output;
    const std::size_t next = output.find(tick, at);
    if (next == std::string::npos) {
      ADD_FAILURE() << "missing or out of order: " << tick << output;
      return late;
    }
    at = next;
    const std::size_t lineStart = output.rfind('\n', next) + 1;
    if (output.compare(lineStart + 10, 8, "(延迟 ") == 0) ++late;
  }
  return late;
}

}  // namespace testsupport
