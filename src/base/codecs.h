// Text and time conversions shared by every subsystem. Text inside the system is UTF-8;
// code page 936 (Windows' GBK) appears only at the settings-file edge.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zorulua {

// A calendar date and time of day, to the millisecond. Local or UTC as the caller says.
struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

DateTime LocalNow();
DateTime UtcNow();

// UTF-8 bytes to code-page-936 text: invalid UTF-8 replaced (never rejected), characters
// that 936 lacks become "?", and the result ends at its first zero byte.
std::string Utf8ToAnsi(std::string_view utf8);
// Code-page-936 text to UTF-8 bytes, no byte-order mark added. Ends at the first zero byte.
std::string AnsiToUtf8(std::string_view ansi);
// Bytes read as UTF-8 with every invalid sequence replaced by U+FFFD, the way the platform
// decoder does it, ending at the first zero byte: how received bytes become internal text.
std::string Utf8Text(std::string_view bytes);
// The longest beginning of UTF-8 text that has at most maxBytes bytes and ends between two
// characters: where a long text is cut for showing.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// One scalar value of UTF-8 at bytes[at]: how many bytes it takes, with the value in cp, or
// with kIllFormedUtf8 in cp for a maximal ill-formed subpart (the part Utf8Text replaces by
// one U+FFFD). at must be inside bytes.
inline constexpr char32_t kIllFormedUtf8 = 0xFFFFFFFF;
std::size_t DecodeUtf8At(std::string_view bytes, std::size_t at, char32_t& cp);

// UTF-8 and UTF-16 both ways, for every place that meets a UTF-16 interface (Win32 calls,
// UTF-16 files). Ill-formed input (broken UTF-8, lone surrogates) becomes U+FFFD as Utf8Text
// replaces it; zeros pass through like any other character.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The same for the platform's wide text: UTF-16 where wchar_t has 16 bits (Windows), UTF-32
// where it has 32.
std::wstring Utf8ToWide(std::string_view utf8);
// The same into `out`, whose storage is reused: a flood of lines need not allocate each.
void Utf8ToWide(std::string_view utf8, std::wstring& out);
std::string WideToUtf8(std::wstring_view wide);
// How many UTF-16 units Utf8ToUtf16 makes of utf8, without making them.
std::size_t Utf16Length(std::string_view utf8);

// Text from a peer made safe to print on a terminal: control characters that a terminal
// would obey (ESC and every other C0 control, DEL, the C1 controls, a CR not followed by LF)
// are shown in caret form ("^[", "^?") or, for C1, as U+FFFD, and so are the bidirectional
// overrides that reorder what is shown; tabs and line breaks stay. Broken UTF-8 is replaced.
std::string TerminalText(std::string_view utf8);

// Text from a peer made safe to show in a list or a line of the output window: characters
// that are invisible or reorder what follows (C0 and C1 controls but the tab, DEL, the
// bidirectional marks, embeddings, overrides and isolates, zero-width spaces and joiners, the
// word joiner, the byte-order mark) are written out as "<U+XXXX>", so that "\u202E1hp" cannot
// pass for "ph1" nor "ph\u200B1" for "ph1", and a zero byte no longer ends the line. Broken
// UTF-8 is replaced. Text that holds none of them comes back unchanged.
std::string VisibleText(std::string_view utf8);
// Whether VisibleText would change anything: most lines hold no such character, and the
// caller keeps its own copy then.
bool NeedsVisibleText(std::string_view utf8);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

// Whether the bytes are well-formed UTF-8 throughout (no overlong forms, no surrogates,
// nothing past U+10FFFF). Zero bytes count as well-formed.
bool IsUtf8(std::string_view bytes);
// Bytes that read whole as code page 936 (GBK) text: each byte below 0x80, or a lead byte
// 0x81-0xFE with a trail byte 0x40-0xFE other than 0x7F; no zero byte; and the UTF-8 text
// goes back to the same bytes. That text in utf8; false (utf8 untouched) otherwise. Pure
// ASCII passes, so callers ask IsUtf8 first.
bool GbkToUtf8(std::string_view bytes, std::string& utf8);

// RFC 4648 section 4, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// The same, appended to out.
void AppendBase64(std::string_view bytes, std::string& out);
// Strict decoder (for the phone side): false on any character outside the alphabet or bad
// padding.
bool Base64Decode(std::string_view text, std::string& out);

// Date picture formats only when 3 characters or more; time picture likewise. Pictures
// understand at least "hh" (12-hour, leading zero), "HH", "mm", "ss" and "yyyy", "MM", "dd".
std::string FormatDateTime(const DateTime& value, std::string_view datePicture,
                           std::string_view timePicture);
// RFC 1123: "Wed, 09 Jun 2021 10:18:14 GMT"; the fields are used as given.
std::string HttpDate(const DateTime& value);
// Seconds since the local-clock moment 1970-01-01 08:00:00 plus three millisecond digits;
// with secondsOnly the first 10 characters.
std::string UnixTimestamp(bool secondsOnly);

}  // namespace zorulua
