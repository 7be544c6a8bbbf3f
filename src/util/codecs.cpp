#include "util/codecs.h"

namespace zorulua {

std::string Base64Encode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                 (unsigned char)bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (rest == 2) v |= (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zorulua

// Placeholders until the rest of the codecs land.
namespace zorulua {
DateTime LocalNow() { return {}; }
DateTime UtcNow() { return {}; }
std::string Utf8ToAnsi(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }
std::string AnsiToUtf8(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }
std::string Utf8Text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }
bool Base64Decode(std::string_view, std::string&) { return false; }
std::string FormatDateTime(const DateTime&, std::string_view, std::string_view) { return ""; }
std::string HttpDate(const DateTime&) { return ""; }
std::string UnixTimestamp(bool) { return "0000000000"; }
}  // namespace zorulua
