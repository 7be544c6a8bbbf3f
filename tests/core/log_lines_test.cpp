#include "app/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorulua {
namespace {

// Box lines in order, as the output window shows a run: each line's kind and phone.
TEST(LookOfLogLine, ErrorsTracebacksAndPhoneTags) {
  const struct {
    const wchar_t* line;
    LogLineKind kind;
    bool continues;
    std::size_t tagLength;
  } lines[] = {
      {L"[03:04:05]脚本文件:D:\\a.lua", LogLineKind::kPlain, false, 0},
      {L"[03:04:05]运行错误 a.lua:3: attempt to call a nil value", LogLineKind::kError, false, 0},
      {L"stack traceback:", LogLineKind::kError, true, 0},
      {L"\ta.lua:3: in main chunk", LogLineKind::kError, true, 0},
      {L"[03:04:06][手机1] 语法错误 a.lua:4: '=' expected", LogLineKind::kError, false, 6},
      {L"[03:04:06][10.0.0.2] 正在发送脚本", LogLineKind::kPlain, false, 11},
      {L"second line of that entry", LogLineKind::kPlain, true, 0},
      // The script's own text that mentions an error, or brackets of its own.
      {L"[03:04:07]没有运行错误", LogLineKind::kPlain, false, 0},
      {L"[03:04:07][x]no space after it", LogLineKind::kPlain, false, 0},
      {L"[3:04:07]运行错误 not a stamp", LogLineKind::kPlain, true, 0},
      {L"[03:04:08][10.0.0.3] stack traceback:", LogLineKind::kError, false, 11},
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
}

TEST(FindInLine, MatchesWithAndWithoutCase) {
  const struct {
    const wchar_t* line;
    const wchar_t* needle;
    bool caseSensitive;
    std::vector<std::size_t> at;
  } cases[] = {
      {L"Error error ERROR", L"error", false, {0, 6, 12}},
      {L"Error error ERROR", L"error", true, {6}},
      {L"aaaa", L"aa", true, {0, 2}},  // not overlapping
      {L"运行错误 运行", L"运行", false, {0, 5}},
      {L"abc", L"", false, {}},
      {L"ab", L"abc", false, {}},
  };
  for (const auto& c : cases) {
    const std::wstring_view needle = c.needle;
    std::vector<std::size_t> at;
    for (std::size_t p = FindInLine(c.line, needle, c.caseSensitive); p != std::wstring_view::npos;
         p = FindInLine(c.line, needle, c.caseSensitive, p + needle.size()))
      at.push_back(p);
    EXPECT_EQ(at, c.at) << c.line << " " << c.needle;
  }
  EXPECT_EQ(FindInLine(L"abcabc", L"abc", true, 1), 3u);
}

TEST(TagColourIndex, SteadyAndSpread) {
  EXPECT_EQ(TagColourIndex(L"[10.0.0.2]", 8), TagColourIndex(L"[10.0.0.2]", 8));
  std::vector<unsigned> seen;
  for (int i = 2; i < 10; ++i) {
    const unsigned c = TagColourIndex(L"[10.0.0." + std::to_wstring(i) + L"]", 8);
    EXPECT_LT(c, 8u);
    seen.push_back(c);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 4) << "eight phones, few colours";
  EXPECT_EQ(TagColourIndex(L"x", 0), 0u);
}

}  // namespace
}  // namespace zorulua
