// Which modules travel with a script: the require calls a Lua text makes with a literal
// name, and the files they find beside the script, within the bounds.
#include "phone/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "phone/script_source.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

using Strings = std::vector<std::string>;
using testsupport::TempDir;
using testsupport::WriteRaw;

// Names are expected in order of first appearance, each once, with Lua's escapes already resolved.
TEST(FindRequires, LiteralCallsOnlyOutsideCommentsAndStrings) {
  // The sources pass through C++ escapes first, then Lua's: \x2e is a dot, \104\105 is decimal for
  // "hi", \z skips the white space after it. A long bracket closes only at the same number of
  // equals signs, and a newline right after its opening is dropped. In a..require the two dots
  // join strings, so that call counts, unlike obj.require.
  const struct {
    const char* source;
    Strings names;
  } cases[] = {
      {"local a = require 'a' local b = require\"b.c\"", {"a", "b.c"}},
      {"require [[long]] require [==[lev]]el]==] require[=[\nnl]=]", {"long", "lev]]el", "nl"}},
      {"require ( 'p' ) require(\"q\", 2) function f() return require('in.fn') end",
       {"p", "q", "in.fn"}},
      {"require --[[ between ]] 'c1' require -- to the line's end\n 'c2'", {"c1", "c2"}},
      {"require 'dup' require \"dup\" require [[dup]]", {"dup"}},
      {"require 'a\\x2eb' require '\\104\\105' require 'z\\z\n   z' require 'u\\u{41}'",
       {"a.b", "hi", "zz", "uA"}},
      // Text that only looks like a call.
      {"-- require 'c'\n--[==[ require 'lc' ]==] x = \"require 'str'\" y = [[require 'ls']]", {}},
      {"obj.require 'f' obj:require 'm' x = a..require 'cat'", {"cat"}},
      // Computed names, and strings this reader does not vouch for, are left alone.
      {"require(name) require('a' .. b) require 'bad\\q' require('x'..'y') require 'open\n'", {}},
      {"local require = 1 require = nil", {}},
      {"", {}},
      {"require", {}},
      {"require(", {}},
      {"require('unfinished", {}},
      {"x = 1e-5 require 'after.number' y = 0x1p+4 z = .5", {"after.number"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindRequires(c.source), c.names) << c.source;
}

// googletest makes a new fixture object for each test, so every test starts with a TempDir of its
// own.
class ProjectFiles : public ::testing::Test {
 protected:
  // Creates the parent folders first, so "b/c.lua" can be written directly. The full path returned
  // can go straight to ReadProject, which takes the script's text separately.
  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(testsupport::PathOf(dir_.File(name)).parent_path());
    WriteRaw(dir_.File(name), text);
    return dir_.File(name);
  }
  Strings Paths(const Project& p) {
    Strings paths;
    for (const auto& m : p.modules) paths.push_back(m.path);
    return paths;
  }
  TempDir dir_{"中文 项目"};  // a folder name that the ANSI code page would lose
};

TEST_F(ProjectFiles, ModulesAreFoundToAnyDepthEachOnce) {
  // Modules come breadth first: the three that main names and that have files, then b/c.lua, which
  // only a.lua names. a.lua requires itself and ui/button.lua requires a.lua, so the walk ends
  // only because a file already found is not taken again. 'string' has no file here and is passed
  // over without an error.
  const std::string main =
      "#!/usr/bin/lua require 'shebang'\nrequire 'a' require 'ui' "
      "require 'ui.button' require 'string' require(name)";
  Write("main.lua", main);
  Write("shebang.lua", "");  // named on the "#" first line, which Lua skips
  Write("a.lua", "require 'b.c' require 'a'");
  Write("b/c.lua", "require 'ui.button'; return 1");
  Write("ui/init.lua", "return {}");
  Write("ui/button.lua", "require 'a'");
  const Project p = ReadProject(dir_.File("main.lua"), main);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(Paths(p), (Strings{"a.lua", "ui/init.lua", "ui/button.lua", "b/c.lua"}));
  ASSERT_EQ(p.modules.size(), 4u);
  EXPECT_EQ(p.modules[0].text, "require 'b.c' require 'a'");
  // Both main.lua and b/c.lua ask for this module by the same name, which is recorded once.
  EXPECT_EQ(p.modules[2].names, Strings{"ui.button"});
  EXPECT_EQ(ModulesLine(p.modules), "模块: a.lua, ui/init.lua, ui/button.lua, b/c.lua");
  // The path list must survive being joined and split again, order included.
  EXPECT_EQ(SplitModuleList(ModulePathList(p.modules)), Paths(p));
}

TEST_F(ProjectFiles, AFileFoundByTwoNamesTravelsOnceUnderBoth) {
  Write("x/y.lua", "return 1");
  // The dot stands for a folder separator, so both spellings lead to x/y.lua.
  const std::string main = "require 'x.y' require 'x/y'";
  const Project p = ReadProject(Write("main.lua", main), main);
  ASSERT_EQ(p.modules.size(), 1u);
  EXPECT_EQ(p.modules[0].names, (Strings{"x.y", "x/y"}));
}

TEST_F(ProjectFiles, NamesThatCannotNameAFileInsideAreThePhones) {
  // These two files exist so that a careless mapping would find them: 'sub..a' read as sub//a.lua
  // would open sub/a.lua. 'sub' is a folder without init.lua. None of the names is an error; they
  // are simply not uploaded.
  Write("a.lua", "");
  Write("sub/a.lua", "");
  const std::string main =
      "require '.a' require 'a.' require 'sub..a' require 'sub\\\\a' require 'C:a' "
      "require '/sub/a' require 'missing' require 'sub'";
  const Project p = ReadProject(Write("main.lua", main), main);
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.modules.empty()) << ModulesLine(p.modules);
}

TEST_F(ProjectFiles, ALinkThatLeavesTheFolderIsRefused) {
  TempDir outside;
  WriteRaw(outside.File("secret.lua"), "return 'secret'");
  Write("real.lua", "return 1");
  std::error_code ec;
  namespace fs = std::filesystem;
  fs::create_symlink(testsupport::PathOf(outside.File("secret.lua")),
                     testsupport::PathOf(dir_.File("link.lua")), ec);
  // Creating links can need a privilege, notably on Windows, so the first link decides whether the
  // test can run.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // Here the folder is the link and secret.lua is an ordinary file, so looking at the file alone
  // would not show that it lies outside.
  fs::create_directory_symlink(testsupport::PathOf(outside.Path()),
                               testsupport::PathOf(dir_.File("far")), ec);
  fs::create_symlink(testsupport::PathOf(dir_.File("real.lua")),
                     testsupport::PathOf(dir_.File("near.lua")), ec);
  // The second case shows that one refused module empties the whole list, even though real.lua was
  // acceptable. The third shows that a link staying inside is allowed and travels under the link's
  // own name.
  const struct {
    std::string main, error;
    Strings paths;
  } cases[] = {
      {"require 'link'", "模块文件在脚本目录之外,未上传: link.lua", {}},
      {"require 'real' require 'far.secret'", "模块文件在脚本目录之外,未上传: far/secret.lua", {}},
      {"require 'near'", "", {"near.lua"}},
  };
  for (const auto& c : cases) {
    const Project p = ReadProject(Write("main.lua", c.main), c.main);
    EXPECT_EQ(p.error, c.error) << c.main;
    EXPECT_EQ(Paths(p), c.paths) << c.main;
  }
}

TEST_F(ProjectFiles, BoundsOfSizeAndCount) {
  std::string many;
  // The <= makes one module more than the limit: m0 to m256 are 257 files against 256.
  for (std::size_t i = 0; i <= kMaxProjectModules; ++i) {
    Write("m" + std::to_string(i) + ".lua", "");
    many += "require 'm" + std::to_string(i) + "'\n";
  }
  Project p = ReadProject(Write("main.lua", many), many);
  EXPECT_EQ(p.error, "模块超过 256 个,未上传");
  EXPECT_TRUE(p.modules.empty());

  // A sparse file: its size counts before a byte of it is read.
  Write("big.lua", "");
  // The module alone fills the limit, so the script's own text takes the total over it.
  std::filesystem::resize_file(testsupport::PathOf(dir_.File("big.lua")), kMaxProjectBytes);
  const std::string main = "require 'm1' require 'big'";
  p = ReadProject(Write("main.lua", main), main);
  EXPECT_EQ(p.error, "脚本与模块合计超过 16 MB,未上传");
  // Now big.lua and the script add up to exactly kMaxProjectBytes, m1.lua being empty. That total
  // is accepted, so the bound is inclusive.
  std::filesystem::resize_file(testsupport::PathOf(dir_.File("big.lua")),
                               kMaxProjectBytes - main.size());
  p = ReadProject(Write("main.lua", main), main);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(Paths(p), (Strings{"m1.lua", "big.lua"}));
}

// A module must match by its whole relative path, letter case aside, and is returned in the
// spelling of the list. The script is also recognised at the end of a full path such as
// D:\proj\main.lua.
TEST(FindSourcePlace, TheScriptOrAModuleOfTheLastRun) {
  const Strings modules = {"helper.lua", "ui/button.lua", "ui/hello.lua"};
  const struct {
    const char* text;
    const char* file;
    int line;
  } cases[] = {
      {"运行错误 ui/button.lua:7: attempt to index a nil value", "ui/button.lua", 7},
      {"\tUI/Button.lua:7: in function 'press'", "ui/button.lua", 7},
      {"\tmain.lua:3: in main chunk", "main.lua", 3},
      {"ui/hello.lua:2: the module, not a script of that name", "ui/hello.lua", 2},
      {"D:\\proj\\main.lua:4: x", "main.lua", 4},
      {"lib/ui/button.lua:9: another file", "", 0},
      {"myhelper.lua:9: another file", "", 0},
      {"helper.lua: no line", "", 0},
  };
  for (const auto& c : cases) {
    const SourcePlace place = FindSourcePlace(c.text, "main.lua", modules);
    EXPECT_EQ(place.file, c.file) << c.text;
    EXPECT_EQ(place.line, c.line) << c.text;
  }
}

}  // namespace
}  // namespace zorulua
