// How the output box reads its lines: which are errors, which phone of a group a line is
// about, where a searched text occurs. Box lines are UTF-8 as the log keeps them; an entry
// ("[hh:mm:ss]" and its text) may span several box lines, and the later ones take their kind
// and phone from it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

enum class LogLineKind : unsigned char { kPlain, kError };

struct LogLineLook {
  LogLineKind kind = LogLineKind::kPlain;
  // No stamp of its own: a later line of the entry before, whose phone it shares.
  bool continues = false;
  std::size_t tagBegin = 0, tagLength = 0;  // the "[name] " in this line, bytes; length 0: none
};

// The look of a box line, given the kind of the line before it. Errors: a text that starts
// with "运行错误" or "语法错误" (behind the stamp and any tag), Lua's "stack traceback:",
// and the lines after those that carry no stamp of their own (the traceback).
LogLineLook LookOfLogLine(std::string_view line, LogLineKind previous);

// The first match of needle in line at or after byte `from` (npos: none). Without
// caseSensitive the ASCII letters match either case (Chinese has no case). An empty needle
// occurs nowhere. Matches counted from one end to the next do not overlap.
std::size_t FindInLine(std::string_view line, std::string_view needle, bool caseSensitive,
                       std::size_t from = 0);

// A steady colour for a phone's tag: the same tag gets the same one of `colours` in every
// run, whatever other phones the group has.
unsigned TagColourIndex(std::string_view tag, unsigned colours);

}  // namespace zorulua
