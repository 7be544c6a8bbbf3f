#include "base/codecs.h"

#include <cstdio>
#include <cstring>

namespace zorulua {

namespace {

// Appends U+FFFD in UTF-8.
void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The calendar arithmetic below works on the proleptic Gregorian calendar.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given date (negative before it).
long long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The range a calendar record can hold: anything outside it cannot be formatted.
bool IsValidDateTime(const DateTime& v) {
  return v.year >= 100 && v.year <= 9999 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
         v.day <= DaysInMonth(v.year, v.month) && v.hour >= 0 && v.hour <= 23 && v.minute >= 0 &&
         v.minute <= 59 && v.second >= 0 && v.second <= 59 && v.millisecond >= 0 &&
         v.millisecond <= 999;
}

std::string Digits(int value, size_t width) {
  std::string s = std::to_string(value);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// One picture in the platform's picture syntax: runs of a field letter select the field and
// its width, text in single quotes is copied ('' is one quote), anything else is copied.
std::string FormatPicture(const DateTime& v, std::string_view picture) {
  std::string out;
  size_t i = 0;
  while (i < picture.size()) {
    const char c = picture[i];
    if (c == '\'') {
      ++i;
      while (i < picture.size()) {
        if (picture[i] == '\'') {
          if (i + 1 < picture.size() && picture[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += picture[i++];
      }
      continue;
    }
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    const size_t width = run >= 2 ? 2 : 1;
    switch (c) {
      case 'h': {
        int h = v.hour % 12;
        out += Digits(h == 0 ? 12 : h, width);
        break;
      }
      case 'H':
        out += Digits(v.hour, width);
        break;
      case 'm':
        out += Digits(v.minute, width);
        break;
      case 's':
        out += Digits(v.second, width);
        break;
      case 'd':
        out += Digits(v.day, width);
        break;
      case 'M':
        out += Digits(v.month, width);
        break;
      case 'y':
        if (run >= 3)
          out += Digits(v.year, 4);
        else if (run == 2)
          out += Digits(v.year % 100, 2);
        else
          out += std::to_string(v.year % 100);
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

}  // namespace

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string Utf8Text(std::string_view bytes) {
  // Invalid input is replaced by maximal subparts, the practice Unicode recommends (3.9):
  // each byte that cannot start a sequence, and each started sequence cut short, is one
  // U+FFFD; the byte that cut it short is read again. One decoder serves both builds: Wine's
  // counts some replacements differently and drops the bytes after a sequence cut short at
  // the end of its input.
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 0) break;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      AppendReplacement(out);
      ++i;
      continue;
    }
    size_t got = 0;
    while (got < need && i + 1 + got < n) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + 1 + got]);
      const bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      AppendReplacement(out);
    }
    i += 1 + got;
  }
  return out;
}

size_t DecodeUtf8At(std::string_view bytes, size_t i, char32_t& cp) {
  const unsigned char b = static_cast<unsigned char>(bytes[i]);
  cp = kIllFormedUtf8;
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t got = 0;
  while (got < need && i + 1 + got < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i + 1 + got]);
    if (got == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    v = (v << 6) | (c & 0x3F);
    ++got;
  }
  if (got == need) cp = v;
  return 1 + got;
}

namespace {

// DecodeUtf8At with U+FFFD for an ill-formed part.
size_t DecodeScalar(std::string_view bytes, size_t i, char32_t& cp) {
  const size_t n = DecodeUtf8At(bytes, i, cp);
  if (cp == kIllFormedUtf8) cp = 0xFFFD;
  return n;
}

}  // namespace

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

template <typename Unit>
void Utf8ToUnits(std::string_view utf8, std::basic_string<Unit>& out) {
  out.clear();
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    i += DecodeScalar(utf8, i, cp);
    if (sizeof(Unit) == 2 && cp >= 0x10000) {
      out += static_cast<Unit>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<Unit>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<Unit>(cp);
    }
  }
}

template <typename Unit>
std::basic_string<Unit> Utf8ToUnits(std::string_view utf8) {
  std::basic_string<Unit> out;
  Utf8ToUnits(utf8, out);
  return out;
}

template <typename Unit>
std::string UnitsToUtf8(std::basic_string_view<Unit> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = static_cast<char32_t>(units[i]);
    if (sizeof(Unit) == 2) cp &= 0xFFFF;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size()) {
      const char32_t low = static_cast<char32_t>(units[i + 1]) & 0xFFFF;
      if (sizeof(Unit) == 2 && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8(cp, out);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) { return Utf8ToUnits<char16_t>(utf8); }
std::string Utf16ToUtf8(std::u16string_view utf16) { return UnitsToUtf8<char16_t>(utf16); }
std::wstring Utf8ToWide(std::string_view utf8) { return Utf8ToUnits<wchar_t>(utf8); }
void Utf8ToWide(std::string_view utf8, std::wstring& out) { Utf8ToUnits(utf8, out); }
std::string WideToUtf8(std::wstring_view wide) { return UnitsToUtf8<wchar_t>(wide); }

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    char32_t cp;
    i += DecodeScalar(utf8, i, cp);
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string TerminalText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const size_t n = DecodeScalar(utf8, i, cp);
    const bool lineEnd = cp == '\n' || (cp == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n');
    if (cp < 0x20 && cp != '\t' && !lineEnd) {
      out += '^';
      out += static_cast<char>(cp + 0x40);
    } else if (cp == 0x7F) {
      out += "^?";
    } else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069)) {
      AppendReplacement(out);
    } else {
      AppendUtf8(cp, out);
    }
    i += n;
  }
  return out;
}

namespace {

bool Hidden(char32_t cp) {
  return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

bool NeedsVisibleText(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8At(utf8, i, cp);
    if (cp == kIllFormedUtf8 || Hidden(cp)) return true;
    i += n;
  }
  return false;
}

std::string VisibleText(std::string_view utf8) {
  if (!NeedsVisibleText(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + 16);
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const size_t n = DecodeScalar(utf8, i, cp);
    if (Hidden(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(cp));
      out += code;
    } else {
      AppendUtf8(cp, out);
    }
    i += n;
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

void AppendBase64(std::string_view bytes, std::string& out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and written through a pointer: a multi-megabyte script is encoded on every
  // Run, and appending character by character costs several times the encoding itself.
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    p += 4;
  }
  if (size_t rest = bytes.size() - i) {
    unsigned v = unsigned(in[i]) << 16;
    if (rest == 2) v |= unsigned(in[i + 1]) << 8;
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    p[3] = '=';
  }
}

bool IsUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the usual case for scripts, eight bytes at a time.
    while (i + 8 <= n) {
      unsigned long long word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool GbkToUtf8(std::string_view bytes, std::string& utf8) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead == 0) return false;
    if (lead < 0x80) continue;
    if (lead == 0x80 || lead == 0xFF || i + 1 == bytes.size()) return false;
    const auto trail = static_cast<unsigned char>(bytes[++i]);
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
  }
  // A code the code page leaves unmapped reads as "?" and does not come back.
  std::string text = AnsiToUtf8(bytes);
  if (Utf8ToAnsi(text) != bytes) return false;
  utf8 = std::move(text);
  return true;
}

bool Base64Decode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::string result;
  result.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad && text[i + 2] == '=') ++pad;
    }
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        v <<= 6;
        continue;
      }
      const int d = value(text[i + k]);
      if (d < 0) return false;  // also any "=" that is not trailing padding
      v = v << 6 | static_cast<unsigned>(d);
    }
    // Bits that padding leaves unused must be zero, so one text maps to one byte string.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return false;
    result += static_cast<char>(v >> 16);
    if (pad < 2) result += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) result += static_cast<char>(v & 0xFF);
  }
  out = std::move(result);
  return true;
}

std::string FormatDateTime(const DateTime& value, std::string_view datePicture,
                           std::string_view timePicture) {
  if (!IsValidDateTime(value)) return "";
  std::string out;
  if (datePicture.size() >= 3) out += FormatPicture(value, datePicture);
  if (timePicture.size() >= 3) out += FormatPicture(value, timePicture);
  return out;
}

std::string HttpDate(const DateTime& value) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!IsValidDateTime(value)) return "";
  long long days = DaysFromCivil(value.year, value.month, value.day);
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday], value.day,
                kMonths[value.month - 1], value.year, value.hour, value.minute, value.second);
  return buf;
}

std::string UnixTimestamp(bool secondsOnly) {
  const DateTime now = LocalNow();
  // The epoch is 1970-01-01 08:00:00 read on the local clock, whatever the time zone.
  const long long seconds = DaysFromCivil(now.year, now.month, now.day) * 86400LL +
                            now.hour * 3600LL + now.minute * 60LL + now.second - 8 * 3600LL;
  std::string full = std::to_string(seconds) + Digits(now.millisecond, 3);
  return secondsOnly ? full.substr(0, 10) : full;
}

}  // namespace zorulua
