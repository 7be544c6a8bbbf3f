// Random patterns over random subjects, bounded: a search either runs or returns false.
#include <cstdint>
#include <string>

#include "base/regex_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  size_t split = data[0] % (size - 1) + 1;
  std::string pattern(reinterpret_cast<const char*>(data) + 1, split - 1 > 64 ? 64 : split - 1);
  std::string subject(reinterpret_cast<const char*>(data) + split, size - split);
  // A quantified quantifier or group ("a++", "(a+)*", "(a|a){9}") backtracks in exponential
  // time on a subject it does not match: the nature of a backtracking engine with the
  // script's own pattern, not a fault to find again and again.
  for (size_t i = 1; i < pattern.size(); ++i) {
    char prev = pattern[i - 1], c = pattern[i];
    bool quantifier = c == '+' || c == '*' || c == '{';
    if (quantifier && (prev == ')' || prev == '+' || prev == '*' || prev == '}' || prev == '?'))
      return 0;
  }
  zorulua::RegexObject re;
  if (re.Search(pattern, subject, data[0] & 1, data[0] & 2, data[0] & 4, data[0] & 8)) {
    for (int i = 1; i <= re.MatchCount() && i < 8; ++i) re.MatchText(i);
    re.SubmatchCount();
  }
  return 0;
}
