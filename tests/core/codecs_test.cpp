#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/codecs.h"

using namespace zorulua;

namespace {

// U+FFFD in UTF-8 takes three bytes, so an expected text with two replacements is six bytes long.
const std::string kFffd = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

// Makes bytes readable in a failure message, since code page 936 output is mostly not valid UTF-8:
// "\xBD\xC5" becomes "BD C5 ". The loop variable must be unsigned, or a byte from 0x80 up could
// turn negative and index before the digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
    h += ' ';
  }
  return h;
}

}  // namespace

// Received bytes become internal text: each invalid piece is one U+FFFD (maximal subparts),
// the byte that cut a sequence short is read again, and the text ends at a zero byte.
TEST(Utf8Text, ReplacesInvalidSequencesAndEndsAtZero) {
  // Literals such as "\xFF" "A" are split because a hex escape takes all the hex digits that
  // follow, so "\xFFA" would be one escape. The counts follow from which prefixes can still become
  // valid: E8 84 can, so it is one piece, while ED cannot be followed by A0, so ED A0 80 falls
  // into three.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"valid multi-byte kept", "脚本 é 😀", "脚本 é 😀"},
      {"zero ends the text", std::string("abc\0def", 7), "abc"},
      {"zero inside a sequence", std::string("\xE8\x84\0\x9A", 4), kFffd},
      {"lone continuation bytes", "\x80\x80", kFffd + kFffd},
      {"byte that never starts a sequence",
       "\xFF"
       "A",
       kFffd + "A"},
      {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"cut short before ascii",
       "\xE8\x84"
       "A",
       kFffd + "A"},
      {"cut short, lead only, then ascii",
       "\xE8"
       "A",
       kFffd + "A"},
      {"cut short at the end", "A\xF0\x9F\x98", "A" + kFffd},
      {"byte order mark is content",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Text(c.in), c.out) << c.name;
}

// One table for both builds: the Windows build converts with the system's code page 936,
// the POSIX build with iconv; both must give these bytes.
TEST(Utf8ToAnsi, SharedTable) {
  // Characters the code page lacks become "?", one for each UTF-16 unit: the hangul gives one, the
  // emoji, a surrogate pair, gives two. A sequence cut short costs one "?" and leaves the "A"
  // after it in place.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "C:\\scripts\\main.lua", "C:\\scripts\\main.lua"},
      {"zero ends the text", std::string("ab\0cd", 5), "ab"},
      {"chinese", "脚本设置", "\xBD\xC5\xB1\xBE\xC9\xE8\xD6\xC3"},
      {"euro is byte 0x80", "€", "\x80"},
      {"middle dot", "·", "\xA1\xA4"},
      {"em dash", "—", "\xA1\xAA"},
      {"latin letter the code page has", "é", "\xA8\xA6"},
      {"best-fit look-alike", "ª²", "a2"},
      {"hangul the code page lacks", "한", "?"},
      {"outside the BMP", "😀", "??"},
      {"private use of the user-defined area", "\xEE\x80\x80", "\xAA\xA1"},
      {"invalid byte", "\xFF", "?"},
      {"cut short before ascii",
       "\xE8\x84"
       "A",
       "?A"},
      {"cut short, lead only, at the end",
       "\xE4"
       "A",
       "?A"},
      {"cut short at the end", "A\xE8\x84", "A?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Utf8ToAnsi(c.in)), Hex(c.out)) << c.name;
}

TEST(AnsiToUtf8, SharedTable) {
  // A lead byte claims whatever follows it, even a newline: in 41 81 0A 42 the pair 81 0A becomes
  // a single "?" and the line break is gone. Codes without a standard character still decode, to
  // private use code points: FF to U+F8F5, AA A1 to U+E000, A2 E3 to U+E76C.
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii unchanged", "192.168.1.20 sublime_text.exe", "192.168.1.20 sublime_text.exe"},
      {"zero ends the text", std::string("x\0y", 3), "x"},
      {"chinese", "\xBD\xC5\xB1\xBE", "脚本"},
      {"byte 0x80 is the euro sign", "\x80", "€"},
      {"byte 0xFF", "\xFF", "\xEF\xA3\xB5"},
      {"user-defined area", "\xAA\xA1", "\xEE\x80\x80"},
      {"unassigned code", "\xA2\xE3", "\xEE\x9D\xAC"},
      {"lead byte at the end", "A\x81", "A?"},
      {"lead byte takes the next byte as trail",
       "A\x81\x0A"
       "B",
       "A?B"},
      {"no BOM added", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(AnsiToUtf8(c.in)), Hex(c.out)) << c.name;
}

TEST(AnsiToUtf8, RoundTripsWhatTheCodePageHolds) {
  // Each character here must exist in the code page itself. One that is only approximated, as "²"
  // is by "2", would not come back.
  const std::string text = "编辑器=D:\\工具\\sublime_text.exe；脚本目录「测试」€·—éü";
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(text)), text);
}

TEST(Base64, EncodesRfc4648) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"one byte", "a", "YQ=="},
      {"two bytes", "ab", "YWI="},
      {"three bytes", "abc", "YWJj"},
      {"binary with zeros", std::string("\0\xFF\xFE\0", 4), "AP/+AA=="},
      {"utf-8", "脚本", "6ISa5pys"},
  };
  // Each row is checked in both directions, so the decoder has to accept exactly what the encoder
  // writes, zero bytes and padding included.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out) << c.name;
    std::string back;
    EXPECT_TRUE(Base64Decode(c.out, back)) << c.name;
    EXPECT_EQ(back, c.in) << c.name;
  }
}

TEST(IsUtf8, WellFormedOnly) {
  // A zero byte counts as well-formed here, whereas Utf8Text ends the text at it. The row
  // "abcdefgh\xE4\xB8" puts the cut sequence right after eight ASCII bytes, so a check that goes
  // eight bytes at a time must still examine the tail.
  const struct {
    std::string bytes;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough to take the eight-byte road", true},
      {"\xE4\xB8\xAD\xE6\x96\x87 and \xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xD6\xD0\xCE\xC4", false},  // GBK
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"abcdefgh\xE4\xB8", false},  // cut short at the end
      {"\xE4\xB8x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << c.bytes;
}

TEST(GbkToUtf8, WholeGbkTextOnly) {
  const struct {
    std::string bytes;
    bool gbk;
    std::string utf8;
  } cases[] = {
      {"\xD6\xD0\xCE\xC4 ok", true, "\u4E2D\u6587 ok"},
      {"plain", true, "plain"},
      {"\xD6", false, ""},      // a lead byte with nothing after it
      {"\xD6\x20", false, ""},  // a trail byte below 0x40
      {"\xD6\x7F", false, ""},  // 0x7F is no trail byte
      {"\x80", false, ""},      // alone above 0x7F
      {std::string("\xD6\xD0\0x", 4), false, ""},
      {"\xE4\xB8\xAD", false, ""},  // UTF-8 "中": its last byte lacks a trail
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(GbkToUtf8(c.bytes, out), c.gbk) << c.bytes;
    EXPECT_EQ(out, c.gbk ? c.utf8 : "untouched") << c.bytes;
  }
}

TEST(Base64, DecoderRefusesMalformedText) {
  // "YR==" and "YWJ=" carry bits that their padding leaves unused: not the text of any bytes.
  for (const char* bad :
       {"YQ=", "Y===", "YQ==YQ==", "YQ!=", "YW I=", "=YWI", "YWJj\n", "YR==", "YWJ="}) {
    // In "YR==", R is 17, binary 010001. One byte needs just the top two of those six bits, so the
    // low four must be zero, and here they are 0001. "YQ==", with Q as 010000, is the accepted
    // spelling.
    std::string out = "old";
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
  }
}

TEST(FormatDateTime, Pictures) {
  // With "hh" hour 0 prints as 12 and hour 15 as 03, while "HH" keeps 15. The pictures "hh" alone
  // and "yy" contribute nothing, yet "yy" does not stop the time part from being written. An
  // impossible date empties the result even when only the time is asked for: 2021 has no 29
  // February.
  struct Case {
    DateTime value;
    const char* date;
    const char* time;
    const char* out;
  } cases[] = {
      {{2021, 6, 9, 0, 30, 5}, "", "hh:mm:ss", "12:30:05"},
      {{2021, 6, 9, 12, 30, 5}, "", "hh:mm:ss", "12:30:05"},
      {{2021, 6, 9, 15, 7, 9}, "", "hh:mm:ss", "03:07:09"},
      {{2021, 6, 9, 15, 7, 9}, "", "HH:mm:ss", "15:07:09"},
      {{2021, 6, 9, 9, 7, 9}, "", "h:m:s", "9:7:9"},
      {{2021, 6, 9, 15, 7, 9}, "", "hh", ""},
      {{2021, 6, 9, 15, 7, 9}, "yyyy-MM-dd ", "HH:mm:ss", "2021-06-09 15:07:09"},
      {{2021, 6, 9, 15, 7, 9}, "yy", "HH:mm:ss", "15:07:09"},
      {{2021, 6, 9, 15, 7, 9}, "yyyy-MM-dd", "", "2021-06-09"},
      {{2021, 6, 9, 15, 7, 9}, "", "hh'h'mm", "03h07"},
      {{2021, 13, 9, 15, 7, 9}, "", "hh:mm:ss", ""},
      {{2021, 2, 29, 15, 7, 9}, "", "hh:mm:ss", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTime(c.value, c.date, c.time), c.out) << c.date << "|" << c.time;
}

TEST(HttpDate, Rfc1123WithComputedWeekday) {
  // The input carries no weekday, so it must be worked out from the date. 1 January of year 1 is a
  // Monday in the Gregorian calendar carried backwards; 99 years with 24 leap days move it by 123
  // days, 4 past whole weeks, which makes 1 January 100 a Friday.
  struct Case {
    DateTime value;
    const char* out;
  } cases[] = {
      {{2021, 6, 9, 10, 18, 14}, "Wed, 09 Jun 2021 10:18:14 GMT"},
      {{1970, 1, 1, 0, 0, 0}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {{2000, 2, 29, 23, 59, 59}, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {{9999, 12, 31, 1, 2, 3}, "Fri, 31 Dec 9999 01:02:03 GMT"},
      {{100, 1, 1, 0, 0, 0}, "Fri, 01 Jan 0100 00:00:00 GMT"},
      {{2021, 2, 30, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.value), c.out);
}

TEST(UnixTimestamp, DigitsAndLocalClockEpoch) {
  const std::string full = UnixTimestamp(false);
  const std::string seconds = UnixTimestamp(true);
  // These checks are ASSERTs because the substr and stod calls below rely on the lengths and on
  // digits alone.
  ASSERT_EQ(full.size(), 13u);
  ASSERT_EQ(seconds.size(), 10u);
  for (char c : full + seconds) ASSERT_TRUE(c >= '0' && c <= '9') << full;

  // The seconds are Unix time shifted by the local clock's offset from UTC+8.
  const DateTime local = LocalNow(), utc = UtcNow();
  // Turns a DateTime into a std::tm, whose years count from 1900 and months from 0: June 2021
  // becomes 121 and 5. tm_isdst stays 0 for both clocks, so daylight saving cannot shift one of
  // them and not the other.
  auto days = [](const DateTime& d) {
    std::tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_sec = d.second;
    return t;
  };
  // mktime reads both as local time, so the error it makes for the UTC fields cancels out and the
  // difference is the local offset. At UTC+8 that is 28800 and the expected value is plain Unix
  // time; on a UTC clock it is 28800 seconds less. The copies are not const because mktime
  // normalises its argument in place.
  std::tm lt = days(local), ut = days(utc);
  const double offset = std::difftime(std::mktime(&lt), std::mktime(&ut));
  const double expected = static_cast<double>(std::time(nullptr)) + offset - 8 * 3600;
  EXPECT_NEAR(std::stod(seconds), expected, 5.0);
  EXPECT_NEAR(std::stod(full.substr(0, 10)), std::stod(seconds), 2.0);
}

namespace {

// The result is passed in again as the hash for the next piece, so the digest depends on the order
// of the pieces. The multiplication is meant to wrap modulo 2^64, which unsigned arithmetic
// guarantees.
std::uint64_t Fnv1a(std::uint64_t hash, const std::string& bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return (hash ^ 0xFF) * 1099511628211ull;  // a separator, so that pieces cannot shift
}

// Has no four-byte form, so cp must stay below 0x10000, and the caller leaves out the surrogates.
// For U+20AC the last branch gives E2, 82, AC: 2 from the top four bits, then 02 and 2C from the
// two groups of six.
std::string Utf8Of(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

// Every byte and double-byte code decoded, and every character of the Basic Multilingual
// Plane encoded, folded into one digest. Both builds must reach the same number: the Windows
// build gets it from the system's tables, the POSIX build from iconv and its additions.
TEST(CodePage936, WholeTableIsTheSameInBothBuilds) {
  std::uint64_t decode = 14695981039346656037ull;
  // Starts at 1 because a zero byte would end the text. Lead bytes are included on their own,
  // which covers the case of a missing trail byte.
  for (int b = 1; b < 0x100; ++b) decode = Fnv1a(decode, AnsiToUtf8(std::string(1, char(b))));
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail)
      decode = Fnv1a(decode, AnsiToUtf8(std::string{char(lead), char(trail)}));
  std::uint64_t encode = 14695981039346656037ull;
  // Surrogates are skipped because they have no valid UTF-8 form.
  for (char32_t cp = 1; cp < 0x10000; ++cp)
    if (cp < 0xD800 || cp > 0xDFFF) encode = Fnv1a(encode, Utf8ToAnsi(Utf8Of(cp)));
  // A mismatch tells that some code changed but not which one; the tables above are the place to
  // narrow it down.
  EXPECT_EQ(decode, 774995925514984799ull);
  EXPECT_EQ(encode, 17979089156942283509ull);
}

TEST(Utf16, BothWaysWithIllFormedPartsReplaced) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } roundTrips[] = {
      {"", u""},
      {"abc", u"abc"},
      {"脚本", u"脚本"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // a pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : roundTrips) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(WideToUtf8(Utf8ToWide(c.utf8)), c.utf8) << c.utf8;
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << c.utf8;
  }
  EXPECT_EQ(Utf8ToUtf16("a\xFF\xE4\xB8"
                        "b"),
            u"a\xFFFD\xFFFD"
            u"b");  // as Utf8Text counts
  EXPECT_EQ(Utf16Length("a\xFF\xE4\xB8"
                        "b"),
            4u);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD800x")), "\xEF\xBF\xBDx");   // lone high
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");  // lone low
}

TEST(TerminalText, ControlsAreShownNotObeyed) {
  // Control characters are shown in caret form, the code with bit 0x40 flipped: 1B becomes "^[",
  // 07 "^G", 7F "^?". A carriage return stays when a newline follows it and is shown as "^M" in
  // the middle of a line. A zero byte is shown as "^@" and does not end the text.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文\tTab", "plain 中文\tTab"},
      {"two\nlines\r\nkept", "two\nlines\r\nkept"},
      {"\x1b[2J\x1b]0;title\x07", "^[[2J^[]0;title^G"},
      {"over\rwrite", "over^Mwrite"},
      {std::string("nul\0bell\x7f", 9), "nul^@bell^?"},
      {"\xC2\x9B"
       "31m",
       "\xEF\xBF\xBD"
       "31m"},  // C1 CSI
      {"a\xE2\x80\xAE"
       "cba",
       "a\xEF\xBF\xBD"
       "cba"},  // right-to-left override
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalText(c.in), c.out) << c.in;
}
