#include "phone/packaging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/codecs.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

// The plain upload, prelude line and file and nothing more: "错误回传=0".
const PackageOptions kPlain{.reportErrors = false, .scriptName = "x.lua", .runToken = ""};

TEST(LogPrelude, HeadIsExact) {
  std::string_view head = LogPreludeHead();
  EXPECT_EQ(head.size(), 861u);
  EXPECT_TRUE(head.starts_with("pcall(function()local ip _G.setNLogIP="));
  EXPECT_TRUE(head.ends_with("end)end)('"));
  // The head ends inside an open single-quoted Lua string, which LogPrelude completes with the
  // address. A line break here would shift the script's line numbers further.
  EXPECT_EQ(head.find_first_of("\r\n\"\\"), std::string_view::npos);
}

TEST(LogPrelude, CarriesAddressAndPort) {
  std::string line = LogPrelude("192.168.1.5", 4321);
  EXPECT_EQ(line, std::string(LogPreludeHead()) + "192.168.1.5',4321)end) sys.msleep(100)\r\n");
  EXPECT_TRUE(line.ends_with("('192.168.1.5',4321)end) sys.msleep(100)\r\n"));
  // One line: the script's own line k becomes line k+1 on the phone.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(LogPrelude("", 1000).ends_with("('',1000)end) sys.msleep(100)\r\n"));
}

TEST(PackageScript, BodiesAreExact) {
  const std::string file = "nLog('hi')\n";
  ScriptPackage p = PackageScript(file, "10.0.0.2", 5555, kPlain);
  const std::string combined = LogPrelude("10.0.0.2", 5555) + file;
  EXPECT_EQ(p.combined, combined);
  EXPECT_EQ(p.CheckSyntaxBody(), combined);
  EXPECT_EQ(p.writeScriptBody,
            "{\"filename\":\"Zoru_test.lua\",\"data\":\"" + Base64Encode(combined) + "\"}");
  EXPECT_EQ(p.writeScriptBody.find('\n'), std::string::npos);
}

// A truncated script that still uploads is a failure reported as success, so every byte
// of the file goes: zero bytes, byte 26, a byte-order mark, bare LF and CR LF alike.
TEST(PackageScript, FileBytesGoUnchanged) {
  // Explicit lengths carry the text past a zero byte, where a plain C string would stop. The
  // literal with \x1A is split because a following "b" would be read as another hexadecimal digit.
  const std::string cases[] = {
      std::string("\xEF\xBB\xBFprint(1)\r\n", 12),
      std::string("a=1\0b=2\n", 8),
      std::string("a=1\x1A"
                  "b=2\n",
                  8),
      std::string("s='\xE4\xB8\xAD\xF0\x9F\x98\x80'\n"),
  };
  for (const std::string& file : cases) {
    ScriptPackage p = PackageScript(file, "127.0.0.1", 1234, kPlain);
    const std::string prelude = LogPrelude("127.0.0.1", 1234);
    ASSERT_EQ(p.combined.size(), prelude.size() + file.size());
    EXPECT_EQ(p.combined.substr(prelude.size()), file);
    EXPECT_EQ(p.CheckSyntaxBody(), p.combined);
  }
}

TEST(PackageScript, SameInputSameBodies) {
  ScriptPackage a = PackageScript("x=1\n", "192.168.1.5", 4321, kPlain);
  ScriptPackage b = PackageScript("x=1\n", "192.168.1.5", 4321, kPlain);
  EXPECT_EQ(a.CheckSyntaxBody(), b.CheckSyntaxBody());
  EXPECT_EQ(a.writeScriptBody, b.writeScriptBody);
}

TEST(ReadScriptFile, ReadsWholeFile) {
  const std::string bytes(
      "\xEF\xBB\xBF"
      "a=1\0\x1A"
      "b=2\r\nc=3",
      16);
  const testsupport::TempDir temp;
  const auto path = temp.FsPath() / "packaging.lua";
  { std::ofstream(path, std::ios::binary) << bytes; }
  std::string read;
  EXPECT_TRUE(ReadScriptFile(path.string(), read));
  EXPECT_EQ(read, bytes);
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadScriptFile(path.string(), read));
}

TEST(PackageScript, ReportingKeepsThePreludeLineAndChecksTheFilesOwnText) {
  const std::string file = "\xEF\xBB\xBF#!lua\r\nprint(1)\n";
  // reportErrors is left at its default, which wraps the file. The apostrophe in the name would
  // end a single-quoted literal early, so it is expected as \039, Lua's decimal escape for it.
  const ScriptPackage p =
      PackageScript(file, "10.0.0.2", 5555, {.scriptName = "a'b.lua", .runToken = "tok"});
  const std::string prelude = LogPrelude("10.0.0.2", 5555);
  // The prelude stays the first line, byte for byte; the file's text follows as the phone
  // compiles it, the byte-order mark and the "#" line's text gone, its line break kept.
  EXPECT_TRUE(p.combined.starts_with(prelude));
  EXPECT_EQ(p.CheckSyntaxBody(), "\nprint(1)\n");
  EXPECT_EQ(p.checkLineOffset, 0);
  EXPECT_NE(p.combined.find("[=[\n\nprint(1)\n]=],...)"), std::string::npos);
  // The chunk name is a Lua literal whatever the file is called.
  EXPECT_NE(p.combined.find("'@a\\039b.lua'"), std::string::npos);
  EXPECT_NE(p.combined.find("'tok'"), std::string::npos);
  std::string decoded;
  // The JSON before the data is 36 characters long and the closing quote and brace are 2, hence
  // size - 38.
  const std::string data = p.writeScriptBody.substr(36, p.writeScriptBody.size() - 38);
  ASSERT_TRUE(Base64Decode(data, decoded));
  EXPECT_EQ(decoded, p.combined);
  EXPECT_TRUE(p.validUtf8);
  // GBK text: warned about, sent unchanged.
  const std::string gbk = "nLog('\xD6\xD0\xCE\xC4')\n";
  const ScriptPackage g =
      PackageScript(gbk, "10.0.0.2", 5555, {.scriptName = "g.lua", .runToken = ""});
  EXPECT_FALSE(g.validUtf8);
  EXPECT_EQ(g.CheckSyntaxBody(), gbk);
  EXPECT_FALSE(PackageScript(gbk, "", 1, kPlain).validUtf8);
}

TEST(PackageScript, SourceStartAndBracketLevel) {
  // The start is the offset of the first byte kept. After a mark of 3 bytes, "#x\r\n" gives 6, the
  // \n itself, so the \r goes too. A "#" after a space is ordinary text and gives 0.
  const struct {
    const char* text;
    std::size_t start;
  } starts[] = {
      {"print(1)", 0},        {"\xEF\xBB\xBFprint(1)", 3},
      {"#!lua\nprint(1)", 5}, {"\xEF\xBB\xBF#x\r\n", 6},
      {"#only", 5},           {" #x\n", 0},
  };
  for (const auto& c : starts) EXPECT_EQ(SourceStart(c.text), c.start) << c.text;
  // The level is the smallest count of "=", from 1 up, whose closing bracket cannot appear too
  // early. The end of the text matters as well: "x --]=" followed by "]=]" would already close at
  // its own "]=", so it needs level 2.
  const struct {
    const char* text;
    std::size_t level;
  } levels[] = {
      {"", 1},       {"]]", 1},    {"]=]", 2},     {"]=]]==]", 3},     {"a]=]=]b", 2},
      {"x --]=", 2}, {"x --]", 1}, {"]==]x]=", 3}, {"]=]]==]]===", 4},
  };
  for (const auto& c : levels) EXPECT_EQ(LongBracketLevel(c.text), c.level) << c.text;
}

TEST(RunEnd, OnlyThisRunsTokenEndsIt) {
  const std::string token = NewRunToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, NewRunToken());
  const struct {
    std::string path, body;
    RunEnd end;
  } cases[] = {
      {"/nEnd", token + " ok", RunEnd::kOk},
      {"/nEnd", token + " error", RunEnd::kError},
      {"/nLog", token + " error", RunEnd::kNone},
      {"/nEnd", "0123456789abcdef0123456789abcdef error", RunEnd::kNone},
      {"/nEnd", token + "x error", RunEnd::kNone},
      {"/nEnd", token + " error\r\n", RunEnd::kNone},
      {"/nEnd", token, RunEnd::kNone},
      {"/nEnd", "", RunEnd::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRunEnd(c.path, c.body, token), c.end) << c.body;
  // An empty token must match nothing, although " ok" is exactly what an empty token followed by "
  // ok" would give.
  EXPECT_EQ(ReadRunEnd("/nEnd", " ok", ""), RunEnd::kNone);
}

// The end message may name the run's last line number; a malformed one is no end at all.
TEST(RunEnd, TheLastLinesNumber) {
  const std::string token = NewRunToken();
  const struct {
    std::string body;
    RunEnd end;
    std::optional<std::uint64_t> last;
  } cases[] = {
      {token + " ok 12", RunEnd::kOk, 12},
      {token + " error 0", RunEnd::kError, 0},
      {token + " ok 999999999999999999", RunEnd::kOk, 999999999999999999u},
      {token + " ok", RunEnd::kOk, std::nullopt},
      {token + " ok 1000000000000000000", RunEnd::kNone, std::nullopt},
      {token + " ok 012", RunEnd::kNone, std::nullopt},
      {token + " ok -1", RunEnd::kNone, std::nullopt},
      {token + " ok ", RunEnd::kNone, std::nullopt},
      {token + " ok 1 2", RunEnd::kNone, std::nullopt},
      {token + " fine 3", RunEnd::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RunEndMessage m = ReadRunEndMessage("/nEnd", c.body, token);
    EXPECT_EQ(m.outcome, c.end);
    EXPECT_EQ(m.lastLine, c.last);
  }
}

}  // namespace
}  // namespace zorulua
