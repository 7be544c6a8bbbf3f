#include "device/packaging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/codecs.h"

namespace zorulua {
namespace {

// The upload exactly as the document has it: "错误回传=0".
const PackageOptions kPlain{.reportErrors = false, .scriptName = "x.lua", .runToken = ""};

TEST(LogPrelude, HeadIsExact) {
  std::string_view head = LogPreludeHead();
  EXPECT_EQ(head.size(), 861u);
  EXPECT_TRUE(head.starts_with("pcall(function()local ip _G.setNLogIP="));
  EXPECT_TRUE(head.ends_with("end)end)('"));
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
  auto path = std::filesystem::temp_directory_path() / "zorulua_packaging_test.lua";
  { std::ofstream(path, std::ios::binary) << bytes; }
  std::string read;
  EXPECT_TRUE(ReadScriptFile(path.string(), read));
  EXPECT_EQ(read, bytes);
  std::filesystem::remove(path);
  EXPECT_FALSE(ReadScriptFile(path.string(), read));
}

}  // namespace
}  // namespace zorulua
