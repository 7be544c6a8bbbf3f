#include "app/log_lines.h"

#include "base/codecs.h"

namespace zorulua {
namespace {

// "[hh:mm:ss]" at the start: the stamp every entry begins with.
constexpr std::size_t kStampLength = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithStamp(std::string_view line) {
  if (line.size() < kStampLength || line[0] != '[' || line[9] != ']' || line[3] != ':' ||
      line[6] != ':')
    return false;
  for (std::size_t i : {1, 2, 4, 5, 7, 8})
    if (!IsDigit(line[i])) return false;
  return true;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A phone's tag is short (in UTF-16 units, as a Win32 control counts it); a longer bracket
// is the script's own text.
constexpr std::size_t kLongestTag = 96;

}  // namespace

LogLineLook LookOfLogLine(std::string_view line, LogLineKind previous) {
  LogLineLook look;
  if (!StartsWithStamp(line)) {
    look.continues = true;
    look.kind = line.starts_with("stack traceback:") ? LogLineKind::kError : previous;
    return look;
  }
  std::string_view text = line.substr(kStampLength);
  if (text.starts_with("[")) {
    // Each unit takes at most three bytes.
    const std::size_t close = text.substr(0, 3 * kLongestTag).find("] ");
    if (close != std::string_view::npos && Utf16Length(text.substr(0, close)) + 2 <= kLongestTag) {
      look.tagBegin = kStampLength;
      look.tagLength = close + 2;
      text.remove_prefix(close + 2);
    }
  }
  if (text.starts_with("运行错误") || text.starts_with("语法错误") ||
      text.starts_with("stack traceback:"))
    look.kind = LogLineKind::kError;
  return look;
}

std::size_t FindInLine(std::string_view line, std::string_view needle, bool caseSensitive,
                       std::size_t from) {
  if (needle.empty() || needle.size() > line.size()) return std::string_view::npos;
  if (caseSensitive) return line.find(needle, from);
  for (std::size_t i = from; i + needle.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Fold(line[i + k]) == Fold(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

unsigned TagColourIndex(std::string_view tag, unsigned colours) {
  if (colours == 0) return 0;
  // FNV-1a over the UTF-16 units: steady across runs and builds, and the colours tags had
  // when the box held UTF-16.
  std::uint32_t hash = 2166136261u;
  for (char16_t c : Utf8ToUtf16(tag)) {
    hash ^= static_cast<std::uint32_t>(c);
    hash *= 16777619u;
  }
  return hash % colours;
}

}  // namespace zorulua
