#include "phone/script_source.h"

#include "base/ascii_text.h"

namespace zorulua {

namespace {

constexpr int kMaxLineDigits = 9;  // keeps the number inside an int

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "<digits>:" at pos; the number, or 0 when there is none there.
int LineAt(std::string_view text, std::size_t pos, std::size_t& after) {
  std::size_t end = pos;
  while (end < text.size() && IsDigit(text[end]) && end - pos < kMaxLineDigits + 1) ++end;
  if (end == pos || end - pos > kMaxLineDigits) return 0;
  int line = 0;
  for (std::size_t i = pos; i < end; ++i) line = line * 10 + (text[i] - '0');
  after = end;
  return line;
}

// A byte that may belong to a file name, so that a match must not start right after it.
bool IsNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

std::string ScriptBaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string MapChunkMessage(std::string_view message, std::string_view scriptName, int lineOffset) {
  const std::string_view first = message.substr(0, message.find('\n'));
  // Lua writes a chunk loaded from a string as [string "its first line..."], which may hold
  // colons and digits of its own; other chunk ids end at the first ":<line>:".
  std::size_t colon = std::string_view::npos;
  if (first.starts_with("[string \"")) {
    const std::size_t close = first.find("\"]:");
    if (close != std::string_view::npos) colon = close + 2;
  } else {
    for (std::size_t i = first.find(':'); i != std::string_view::npos; i = first.find(':', i + 1)) {
      std::size_t after = 0;
      if (i > 0 && LineAt(first, i + 1, after) > 0 && after < first.size() && first[after] == ':') {
        colon = i;
        break;
      }
    }
  }
  if (colon == std::string_view::npos || colon == 0) return std::string(message);
  std::size_t after = 0;
  const int line = LineAt(first, colon + 1, after);
  if (line == 0 || after >= first.size() || first[after] != ':') return std::string(message);
  const int fileLine = line - lineOffset;
  if (fileLine < 1) return std::string(message);
  std::string out(scriptName);
  out += ':';
  out += std::to_string(fileLine);
  out += message.substr(after);
  return out;
}

int FindScriptLine(std::string_view text, std::string_view scriptName) {
  if (scriptName.empty() || text.size() <= scriptName.size()) return 0;
  for (std::size_t i = 0; i + scriptName.size() < text.size(); ++i) {
    if (i > 0 && IsNameByte(text[i - 1])) continue;
    std::size_t k = 0;
    while (k < scriptName.size() && AsciiLower(text[i + k]) == AsciiLower(scriptName[k])) ++k;
    if (k < scriptName.size() || text[i + k] != ':') continue;
    std::size_t after = 0;
    if (const int line = LineAt(text, i + k + 1, after)) return line;
  }
  return 0;
}

}  // namespace zorulua
