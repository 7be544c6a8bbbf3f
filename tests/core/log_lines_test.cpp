#include "app/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorulua {
namespace {

// Box lines in order, as the output window shows a run: each line's kind and phone.
TEST(LookOfLogLine, ErrorsTracebacksAndPhoneTags) {
  const struct {
    const char* line;
    LogLineKind kind;
    bool continues;
    std::size_t tagLength;
  } lines[] = {
      {"[03:04:05]脚本文件:D:\\a.lua", LogLineKind::kPlain, false, 0},
      {"[03:04:05]运行错误 a.lua:3: attempt to call a nil value", LogLineKind::kError, false, 0},
      {"stack traceback:", LogLineKind::kError, true, 0},
      {"\ta.lua:3: in main chunk", LogLineKind::kError, true, 0},
      {"[03:04:06][手机1] 语法错误 a.lua:4: '=' expected", LogLineKind::kError, false, 10},
      {"[03:04:06][10.0.0.2] 正在发送脚本", LogLineKind::kPlain, false, 11},
      {"second line of that entry", LogLineKind::kPlain, true, 0},
      // The script's own text that mentions an error, or brackets of its own.
      {"[03:04:07]没有运行错误", LogLineKind::kPlain, false, 0},
      {"[03:04:07][x]no space after it", LogLineKind::kPlain, false, 0},
      {"[3:04:07]运行错误 not a stamp", LogLineKind::kPlain, true, 0},
      {"[03:04:08][10.0.0.3] stack traceback:", LogLineKind::kError, false, 11},
  };
  LogLineKind previous = LogLineKind::kPlain;
  for (const auto& l : lines) {
    const LogLineLook look = LookOfLogLine(l.line, previous);
    EXPECT_EQ(look.kind, l.kind) << l.line;
    EXPECT_EQ(look.continues, l.continues) << l.line;
    EXPECT_EQ(look.tagLength, l.tagLength) << l.line;
    if (l.tagLength) {
      EXPECT_EQ(look.tagBegin, 10u) << l.line;
    }
    previous = look.kind;
  }
  // A tag is as long as a Win32 control counts it, in UTF-16 units (96 with "] "), not in
  // bytes: 93 Chinese characters make a tag, 94 do not.
  std::string name;
  for (int i = 0; i < 93; ++i) name += "机";
  EXPECT_EQ(LookOfLogLine("[03:04:09][" + name + "] x", LogLineKind::kPlain).tagLength,
            name.size() + 3);
  EXPECT_EQ(LookOfLogLine("[03:04:09][" + name + "机] x", LogLineKind::kPlain).tagLength, 0u);
}

TEST(FindInLine, MatchesWithAndWithoutCase) {
  const struct {
    const char* line;
    const char* needle;
    bool caseSensitive;
    std::vector<std::size_t> at;
  } cases[] = {
      {"Error error ERROR", "error", false, {0, 6, 12}},
      {"Error error ERROR", "error", true, {6}},
      {"aaaa", "aa", true, {0, 2}},               // not overlapping
      {"运行错误 运行", "运行", false, {0, 13}},  // bytes
      {"abc", "", false, {}},
      {"ab", "abc", false, {}},
  };
  for (const auto& c : cases) {
    const std::string_view needle = c.needle;
    std::vector<std::size_t> at;
    for (std::size_t p = FindInLine(c.line, needle, c.caseSensitive); p != std::string_view::npos;
         p = FindInLine(c.line, needle, c.caseSensitive, p + needle.size()))
      at.push_back(p);
    EXPECT_EQ(at, c.at) << c.line << " " << c.needle;
  }
  EXPECT_EQ(FindInLine("abcabc", "abc", true, 1), 3u);
}

TEST(TagColourIndex, SteadyAndSpread) {
  EXPECT_EQ(TagColourIndex("[10.0.0.2]", 8), TagColourIndex("[10.0.0.2]", 8));
  std::vector<unsigned> seen;
  for (int i = 2; i < 10; ++i) {
    const unsigned c = TagColourIndex("[10.0.0." + std::to_string(i) + "]", 8);
    EXPECT_LT(c, 8u);
    seen.push_back(c);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 4) << "eight phones, few colours";
  EXPECT_EQ(TagColourIndex("x", 0), 0u);
}

}  // namespace
}  // namespace zorulua
