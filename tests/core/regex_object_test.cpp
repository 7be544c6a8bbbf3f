/*
 * Checks RegexObject, which keeps the pattern, subject and matches of its last Search for
 * MatchText, SubmatchText and ReplaceAll to read. True from Search means that the search ran, not
 * that it found something; false means a refused pattern or a subject too long for the matcher it
 * needs. Matches and groups are numbered from 1, and an index out of range gives an empty string.
 * The tests go from options and replacement to copies, very long subjects and UTF-8 text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/regex_object.h"

using namespace zorulua;

namespace {

// The class holds lower-case letters only, so a drive such as "D:" is found only when case is
// ignored. The greedy .+ runs on to the last ".lua" of the line.
const char kPathPattern[] = "[a-z]:.+\\.lua";

// The bound is inclusive because match numbers start at 1.
std::vector<std::string> AllMatches(const RegexObject& r) {
  std::vector<std::string> out;
  for (int n = 1; n <= r.MatchCount(); ++n) out.push_back(r.MatchText(n));
  return out;
}

}  // namespace

TEST(RegexObject, ScriptPathFromEditorTitle) {
  RegexObject r;
  // The three flags are case sensitivity, multiline and global, in that order.
  ASSERT_TRUE(r.Search(kPathPattern, "D:\\x\\y.lua - Editor", false, false, true));
  EXPECT_EQ(r.MatchText(1), "D:\\x\\y.lua");
  EXPECT_EQ(r.MatchCount(), 1);
  // One past the last match and the number 0 both give an empty string rather than an error.
  EXPECT_EQ(r.MatchText(2), "");
  EXPECT_EQ(r.MatchText(0), "");

  // No script in the title: the search still ran.
  ASSERT_TRUE(r.Search(kPathPattern, "untitled - Editor", false, false, true));
  EXPECT_EQ(r.MatchCount(), 0);
  EXPECT_EQ(r.MatchText(1), "");

  ASSERT_TRUE(r.Search(kPathPattern, "E:\\脚本\\主程序.lua • 编辑器", false, false, true));
  EXPECT_EQ(r.MatchText(1), "E:\\脚本\\主程序.lua");
}

TEST(RegexObject, RefusedPatternsGiveFalseAndNoMatches) {
  const char* patterns[] = {"([a-z]:.+\\.lua", "a)", "[abc", "*a", "a{2,1}", "\\", "(?<x)"};
  for (const char* p : patterns) {
    RegexObject r;
    // Leaves three matches behind, so the checks below prove that a refused pattern clears the
    // earlier result instead of leaving it readable.
    ASSERT_TRUE(r.Search("a", "aaa"));
    EXPECT_FALSE(r.Search(p, "D:\\x\\y.lua")) << p;
    EXPECT_EQ(r.MatchCount(), 0) << p;
    EXPECT_EQ(r.MatchText(1), "") << p;
    EXPECT_EQ(r.SubmatchCount(), 0) << p;
    // After a refusal there is no subject to hand back, so the result is empty and not the
    // unchanged text.
    EXPECT_EQ(r.ReplaceAll("x"), "") << p;
    EXPECT_EQ(r.GetPattern(), p);  // the engine was made and given the pattern
  }
}

TEST(RegexObject, Options) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool caseSensitive, multiline, global;
    std::vector<std::string> matches;
  };
  // In multiline mode a lone \r ends a line just as \n does, which is why "two" matches before
  // "\rthree". For "a*" on "baa" the matches are an empty one at 0, "aa" at 1 and an empty one at
  // the end; without a forced step after an empty match the search would stay at 0 for ever.
  const Case cases[] = {
      {kPathPattern, "D:\\x.lua", false, false, true, {"D:\\x.lua"}},
      {kPathPattern, "D:\\x.lua", true, false, true, {}},
      {kPathPattern, "D:\\x.LUA", false, false, true, {"D:\\x.LUA"}},
      {"lua", "a.lua b.LUA", true, true, true, {"lua"}},
      {"lua", "a.lua b.LUA", false, true, true, {"lua", "LUA"}},
      {"lua", "a.lua b.LUA", false, true, false, {"lua"}},
      {"^\\w+", "one\ntwo\r\nthree", false, true, true, {"one", "two", "three"}},
      {"^\\w+", "one\ntwo\r\nthree", false, false, true, {"one"}},
      {"\\w+$", "one\ntwo\rthree", false, true, true, {"one", "two", "three"}},
      {"\\w+$", "one\ntwo\rthree", false, false, true, {"three"}},
      {"a*", "baa", true, true, true, {"", "aa", ""}},  // empty matches advance
      {"\\d+", "a1b22c333", true, true, true, {"1", "22", "333"}},
      {"(a|ab)c", "abc", true, true, true, {"abc"}},
      {"a|ab", "abc", true, true, true, {"a"}},  // first alternative, not longest
      {"<.+?>", "<a><b>", true, true, true, {"<a>", "<b>"}},
      {"设备\\d", "设备1 设备2", true, true, true, {"设备1", "设备2"}},
  };
  for (const auto& c : cases) {
    RegexObject r;
    ASSERT_TRUE(r.Search(c.pattern, c.subject, c.caseSensitive, c.multiline, c.global))
        << c.pattern;
    EXPECT_EQ(AllMatches(r), c.matches) << c.pattern << " on " << c.subject;
  }
}

TEST(RegexObject, QuoteMarkerStandsForADoubleQuote) {
  RegexObject r;
  // The last flag replaces each marker before the pattern is compiled. Inside the class it is
  // replaced as a whole too, so [^#引号] excludes the double quote and not the marker's three
  // characters. GetPattern returns the replaced form.
  ASSERT_TRUE(r.Search("#引号([^#引号]+)#引号", "title \"D:\\a.lua\" x", true, true, true, true));
  EXPECT_EQ(r.GetPattern(), "\"([^\"]+)\"");
  EXPECT_EQ(r.MatchText(1), "\"D:\\a.lua\"");
  EXPECT_EQ(r.SubmatchText(1, 1), "D:\\a.lua");
  // Without the option the marker is plain text.
  ASSERT_TRUE(r.Search("#引号", "\"#引号\"", true, true, true, false));
  // The subject begins with a real quote, so a marker replaced by mistake would have matched that
  // quote first.
  EXPECT_EQ(r.MatchText(1), "#引号");
  EXPECT_EQ(r.GetPattern(), "#引号");
}

TEST(RegexObject, SubmatchesNumberedFromOne) {
  RegexObject r;
  // The matches are "a:bc", "d:" and "e:". Group 3 never takes part but still counts, since the
  // number of groups comes from the pattern.
  ASSERT_TRUE(r.Search("(\\w):(\\w+)?(x)?", "a:bc d: e:", true, true, true));
  EXPECT_EQ(r.MatchCount(), 3);
  EXPECT_EQ(r.SubmatchCount(), 3);
  EXPECT_EQ(r.SubmatchText(1, 1), "a");
  EXPECT_EQ(r.SubmatchText(1, 2), "bc");
  EXPECT_EQ(r.SubmatchText(1, 3), "");  // took no part
  EXPECT_EQ(r.SubmatchText(2, 1), "d");
  EXPECT_EQ(r.SubmatchText(2, 2), "");
  EXPECT_EQ(r.SubmatchText(3, 1), "e");
  // Group 0, the whole match in many engines, is not served here; MatchText gives that.
  EXPECT_EQ(r.SubmatchText(1, 0), "");
  EXPECT_EQ(r.SubmatchText(1, 4), "");
  EXPECT_EQ(r.SubmatchText(4, 1), "");
  ASSERT_TRUE(r.Search("(\\w)", "", true, true, true));
  // The count is read from the first match, so without one it is 0 although the pattern has a
  // group.
  EXPECT_EQ(r.SubmatchCount(), 0);  // no match 1
}

TEST(RegexObject, ReplaceAllUsesTheGlobalOption) {
  struct Case {
    const char* pattern;
    bool global;
    const char* replacement;
    const char* result;
  };
  // $1 and $2 are groups, $& is the whole match and $$ is a plain dollar sign. "foo" splits into
  // "f" and "oo", so "$2$1" gives "oof". When nothing matches, the subject comes back unchanged.
  const Case cases[] = {
      {"o", true, "0", "f00 b00"},
      {"o", false, "0", "f0o boo"},
      {"(\\w)(\\w+)", true, "$2$1", "oof oob"},
      {"\\w+", true, "<$&>", "<foo> <boo>"},
      {"o", false, "$$", "f$o boo"},
      {"z", true, "x", "foo boo"},
  };
  for (const auto& c : cases) {
    RegexObject r;
    ASSERT_TRUE(r.Search(c.pattern, "foo boo", true, true, c.global));
    EXPECT_EQ(r.ReplaceAll(c.replacement), c.result) << c.pattern;
  }
  // An object that has never searched answers with empty values, and even ReplaceAll needs no
  // prior call.
  RegexObject none;
  EXPECT_EQ(none.ReplaceAll("x"), "");
  EXPECT_EQ(none.GetPattern(), "");
  EXPECT_EQ(none.MatchCount(), 0);
  EXPECT_EQ(none.MatchText(1), "");
}

TEST(RegexObject, SecondSearchReplacesTheFirstCopiesKeepTheirs) {
  RegexObject r;
  ASSERT_TRUE(r.Search("\\d", "1 2 3"));
  // Taken before the second search, so whatever the two objects still shared would show up as a
  // changed result below.
  std::unique_ptr<RegexObject> copy = r.Copy();
  ASSERT_TRUE(r.Search("[a-z]", "x"));
  EXPECT_EQ(AllMatches(r), std::vector<std::string>{"x"});
  EXPECT_EQ(r.GetPattern(), "[a-z]");
  // The copy holds the engine and matches it was made with, and its own subject.
  EXPECT_EQ(AllMatches(*copy), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(copy->GetPattern(), "\\d");
  EXPECT_EQ(copy->ReplaceAll("#"), "# # #");
  // A refused pattern clears the original's matches but must not reach those of the copy.
  r.Search("(", "x");
  EXPECT_EQ(copy->MatchText(3), "3");
}

TEST(RegexObject, LongSubjectsGiveTheAnswerNotACrash) {
  // The backtracking matcher would overflow an ordinary stack on all of these.
  const std::string filler(1 << 20, 'a');
  struct Case {
    std::string subject;
    std::string match;
  };
  // The first subject makes .+ run to the end and back off to ".lua". The second has no ".lua", so
  // the whole text is tried in vain, and that must still count as a search that ran.
  const Case cases[] = {
      {"C:\\scripts\\" + filler + "\\main.lua - Editor", "C:\\scripts\\" + filler + "\\main.lua"},
      {"C:\\" + filler, ""},
      {filler + " D:\\x.lua", "D:\\x.lua"},
      {"C:\\" + std::string(30000, 'b') + ".lua", "C:\\" + std::string(30000, 'b') + ".lua"},
      {"C:\\" + std::string(40000, 'b') + ".lua", "C:\\" + std::string(40000, 'b') + ".lua"},
  };
  for (const auto& c : cases) {
    RegexObject r;
    ASSERT_TRUE(r.Search(kPathPattern, c.subject, false, false, true)) << c.subject.size();
    EXPECT_EQ(r.MatchText(1), c.match) << c.subject.size();
    // An empty expected text can stand for "no match" because this pattern cannot match an empty
    // string.
    EXPECT_EQ(r.MatchCount(), c.match.empty() ? 0 : 1);
  }

  // Repeated groups cost the most stack per character.
  std::string ab;
  // Alternating letters make each round of the group take the other branch, so both inner captures
  // keep changing.
  for (int i = 0; i < 30000; ++i) ab += (i & 1) ? 'a' : 'b';
  RegexObject groups;
  ASSERT_TRUE(groups.Search("((a)|(b))*c", ab + "c", true, true, true));
  EXPECT_EQ(groups.MatchText(1).size(), ab.size() + 1);
  ASSERT_TRUE(groups.Search("(?:(a)|(b))+$", ab + ab + ab, true, true, true));
  EXPECT_EQ(groups.MatchText(1).size(), 3 * ab.size());

  // Short patterns and subjects run on the caller's stack: the costliest ones at that bound
  // (a repeated group over 256 characters, a pattern nested 127 deep) on an ordinary thread.
  std::string shortAb = ab.substr(0, 255) + "c";
  std::string nested = std::string(127, '(') + "a" + std::string(127, ')');
  bool shortGroups = false, shortNested = false;
  // The lambda only stores its results in two bools, and they are read after join, so they need no
  // locking.
  std::thread ordinary([&] {
    RegexObject r;
    shortGroups = r.Search("((a)|(b))*c", shortAb, true, true, true) && r.MatchText(1) == shortAb;
    shortNested = r.Search(nested, "xay") && r.MatchText(1) == "a" && r.SubmatchCount() == 127;
  });
  ordinary.join();
  EXPECT_TRUE(shortGroups);
  EXPECT_TRUE(shortNested);

  // Back-references need the backtracking matcher: a clean false when too long for it.
  RegexObject backref;
  // The subject starts with "aa", so false here means refused for its length, not unmatched. The
  // same object then works again on a short subject.
  EXPECT_FALSE(backref.Search("(a)\\1", filler));
  EXPECT_EQ(backref.MatchText(1), "");
  EXPECT_TRUE(backref.Search("(a)\\1", "xaay"));
  EXPECT_EQ(backref.MatchText(1), "aa");

  RegexObject replace;
  // The million letters are a single match and so become a single dash.
  ASSERT_TRUE(replace.Search("a+", "x" + filler + "y", true, true, true));
  EXPECT_EQ(replace.ReplaceAll("-"), "x-y");
}

// Patterns match characters, not the bytes of their UTF-8 form ("一" and "中" share two of
// their three bytes); match texts and what ReplaceAll leaves between matches are the
// subject's own bytes, ill-formed ones included.
TEST(RegexObject, MatchesCharactersNotBytes) {
  // Matching by bytes would find the first byte of "中" in "一" and would need three dots for one
  // character. The ill-formed strings are written in two pieces because "b" is a hex digit and
  // would otherwise join the \xFF escape.
  const struct {
    const char* what;
    std::string pattern, subject;
    std::vector<std::string> matches;
  } cases[] = {
      {"a class of one character", "[中]", "一", {}},
      {"the character itself", "[中]", "一中", {"中"}},
      {"a dot is one character", "^.$", "中", {"中"}},
      {"each character a match", ".", "中文", {"中", "文"}},
      {"a count of characters", "^.{3}$", "中文字", {"中文字"}},
      {"a script path with Chinese",
       kPathPattern,
       "D:\\脚本\\测试.lua - 编辑器",
       {"D:\\脚本\\测试.lua"}},
      {"an ill-formed byte is one character",
       "a.b",
       "a\xFF"
       "b",
       {"a\xFF"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegexObject r;
    ASSERT_TRUE(r.Search(c.pattern, c.subject, false, false, true));
    EXPECT_EQ(AllMatches(r), c.matches);
  }
  RegexObject r;
  // The stray bytes at both ends would come back changed if the result were built from a
  // re-encoded subject.
  ASSERT_TRUE(r.Search("(文)", "\xFE中文字\xFF", true, true, true));
  EXPECT_EQ(r.SubmatchText(1, 1), "文");
  EXPECT_EQ(r.ReplaceAll("<$1>"), "\xFE中<文>字\xFF");
}
