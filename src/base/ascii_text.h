// Letter case and white space of the ASCII range, for names on the wire and in files. Only A
// to Z change case: every byte of a multi-byte UTF-8 character is above 0x7F, so UTF-8 text
// goes through untouched and a match can only start at a character start.
#pragma once
#include <string>
#include <string_view>

namespace zorulua {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Position of needle in text from start, ASCII letters compared without case; npos if none.
inline std::size_t FindNoCase(std::string_view text, std::string_view needle,
                              std::size_t start = 0) {
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = start; i + needle.size() <= text.size(); ++i)
    if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

// The value of one hex digit (either case), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The text without the given bytes at either end (by default blanks: space, tab, CR, VT, FF).
inline std::string_view TrimAscii(std::string_view s, std::string_view blanks = " \t\r\v\f") {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// U+3000 in UTF-8, the space of full-width text, which trimming counts as a space.
inline constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

// The text without ASCII spaces and ideographic spaces at either end; tabs and line breaks
// stay (the trimming of header names and values and of cookie names).
inline std::string_view TrimSpaces(std::string_view s) {
  while (true) {
    if (!s.empty() && s.front() == ' ')
      s.remove_prefix(1);
    else if (s.substr(0, kIdeographicSpace.size()) == kIdeographicSpace)
      s.remove_prefix(kIdeographicSpace.size());
    else
      break;
  }
  while (true) {
    if (!s.empty() && s.back() == ' ')
      s.remove_suffix(1);
    else if (s.size() >= kIdeographicSpace.size() &&
             s.substr(s.size() - kIdeographicSpace.size()) == kIdeographicSpace)
      s.remove_suffix(kIdeographicSpace.size());
    else
      break;
  }
  return s;
}

}  // namespace zorulua
