// JSON from outside (a command body, a discovery datagram, a script's header text) is read
// only when its arrays and objects nest no deeper than a bound: nothing a phone is sent
// comes near it, and a deep document costs recursion wherever it is later walked.
#pragma once
#include <string_view>

#include "base/json_object.h"

namespace phone {

inline constexpr int kMaxJsonDepth = 256;

// The same one-pass count as the toolbar's own JSON object, with the phone's bound.
inline bool JsonNestingWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
  return zorulua::JsonDepthWithin(text, maxDepth);
}

// Json::parse without exceptions, refusing (discarded) what nests too deep.
template <class Json>
Json ParseBoundedJson(std::string_view text) {
  if (!JsonNestingWithin(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace phone
