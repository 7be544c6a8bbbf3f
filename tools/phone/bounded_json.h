// JSON from outside (a command body, a discovery datagram, a script's header text) is read
// only when its arrays and objects nest no deeper than a bound: nothing a phone is sent
// comes near it, and a deep document costs recursion wherever it is later walked.
#pragma once
#include <string_view>

namespace phone {

inline constexpr int kMaxJsonDepth = 256;

// One pass, brackets inside strings not counted. For text that is not JSON the answer only
// has to be safe: the parse refuses it anyway.
inline bool JsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Json::parse without exceptions, refusing (discarded) what nests too deep.
template <class Json>
Json ParseBoundedJson(std::string_view text) {
  if (!JsonNestingWithin(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace phone
