#include "app/log_lines.h"

namespace zorulua {
namespace {

// "[hh:mm:ss]" at the start: the stamp every entry begins with.
constexpr std::size_t kStampLength = 10;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool StartsWithStamp(std::wstring_view line) {
  if (line.size() < kStampLength || line[0] != L'[' || line[9] != L']' || line[3] != L':' ||
      line[6] != L':')
    return false;
  for (std::size_t i : {1, 2, 4, 5, 7, 8})
    if (!IsDigit(line[i])) return false;
  return true;
}

wchar_t Fold(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// A phone's tag is short; a longer bracket is the script's own text.
constexpr std::size_t kLongestTag = 96;

}  // namespace

LogLineLook LookOfLogLine(std::wstring_view line, LogLineKind previous) {
  LogLineLook look;
  if (!StartsWithStamp(line)) {
    look.continues = true;
    look.kind = line.starts_with(L"stack traceback:") ? LogLineKind::kError : previous;
    return look;
  }
  std::wstring_view text = line.substr(kStampLength);
  if (text.starts_with(L"[")) {
    const std::size_t close = text.substr(0, kLongestTag).find(L"] ");
    if (close != std::wstring_view::npos) {
      look.tagBegin = kStampLength;
      look.tagLength = close + 2;
      text.remove_prefix(close + 2);
    }
  }
  if (text.starts_with(L"运行错误") || text.starts_with(L"语法错误") ||
      text.starts_with(L"stack traceback:"))
    look.kind = LogLineKind::kError;
  return look;
}

std::size_t FindInLine(std::wstring_view line, std::wstring_view needle, bool caseSensitive,
                       std::size_t from) {
  if (needle.empty() || needle.size() > line.size()) return std::wstring_view::npos;
  for (std::size_t i = from; i + needle.size() <= line.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() &&
           (caseSensitive ? line[i + k] == needle[k] : Fold(line[i + k]) == Fold(needle[k])))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::wstring_view::npos;
}

unsigned TagColourIndex(std::wstring_view tag, unsigned colours) {
  if (colours == 0) return 0;
  // FNV-1a over the characters: steady across runs and builds.
  std::uint32_t hash = 2166136261u;
  for (wchar_t c : tag) {
    hash ^= static_cast<std::uint32_t>(c);
    hash *= 16777619u;
  }
  return hash % colours;
}

}  // namespace zorulua
