// The header and cookie text helpers on random text: no crash, and the few properties the
// request code leans on (trimmed names, a cut that comes from the text, merged cookies with
// no repeats and no deleted items, de-duplicated items unique).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/ascii_text.h"
#include "http/http_fetch.h"
#include "fuzz_check.h"

namespace {

bool Trimmed(const std::string& s) {
  const std::string ideographic = "\xE3\x80\x80";
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (s.compare(0, 3, ideographic) == 0) return false;
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, ideographic) == 0) return false;
  return true;
}

// Items joined by separator, the way the helpers write them: an empty last piece is none.
std::vector<std::string> Pieces(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(4096);
  std::string b = in.ConsumeRandomLengthString(4096);
  std::string c = in.ConsumeRemainingBytesAsString();

  std::string name = zorulua::HeaderName(a), value = zorulua::HeaderValue(a);
  Check(Trimmed(name) && Trimmed(value));
  Check(name.size() + value.size() < a.size() || a.find(':') == std::string::npos);
  Check(name.find(':') == std::string::npos);

  std::string between = zorulua::TextBetween(a, b, c);
  Check(between.empty() || a.find(between) != std::string::npos);

  std::string cookie = zorulua::CookieName(a);
  Check(Trimmed(cookie));
  Check(zorulua::TrimSpaces(zorulua::TrimSpaces(a)) == zorulua::TrimSpaces(a));

  if (!b.empty()) {
    std::string once = zorulua::RemoveDuplicateItems(a, b);
    Check(once.size() <= a.size());
    std::set<std::string> items;
    for (const std::string& item : Pieces(once, b)) Check(items.insert(item).second);
  }

  std::string cookies = a, responseCookies = b;
  std::string merged = zorulua::MergeCookies(cookies, responseCookies);
  Check(merged == cookies);
  Check(responseCookies.find(' ') == std::string::npos);
  std::set<std::string> seen;
  for (const std::string& item : Pieces(merged, "; ")) {
    Check(seen.insert(item).second);
    Check(item.size() < 8 || item.compare(item.size() - 8, 8, "=deleted") != 0);
  }

  zorulua::CollectResponseCookies(zorulua::NormaliseSetCookie(c));
  zorulua::CompleteDefaultHeaders(a, b);
  return 0;
}
