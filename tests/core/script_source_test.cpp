#include "phone/script_source.h"

#include <gtest/gtest.h>

#include "app/editor_jump.h"

namespace zorulua {
namespace {

TEST(MapChunkMessage, NamesTheFilesLine) {
  const struct {
    const char* detail;
    int offset;
    const char* shown;
  } cases[] = {
      {"script:5: unexpected symbol near '='", 1, "hello.lua:4: unexpected symbol near '='"},
      {"script:4: unexpected symbol near '='", 0, "hello.lua:4: unexpected symbol near '='"},
      {"[string \"pcall(function()local ip _G.setNLogIP=fun...\"]:5: '=' expected", 1,
       "hello.lua:4: '=' expected"},
      {"[string \"a = 'x:1: y'\"]:3: oops", 0, "hello.lua:3: oops"},
      {"C:\\dir\\Zoru_test.lua:12: near 'end'\nmore", 1, "hello.lua:11: near 'end'\nmore"},
      {"[string]:3: '=' expected", 0, "hello.lua:3: '=' expected"},
      // Not Lua's form, or a line outside the file: shown as it came.
      {"syntax error somewhere", 1, "syntax error somewhere"},
      {"script:1: error on the prelude's line", 1, "script:1: error on the prelude's line"},
      {"script:99999999999: huge", 0, "script:99999999999: huge"},
      {":5: no chunk", 0, ":5: no chunk"},
      {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapChunkMessage(c.detail, "hello.lua", c.offset), c.shown);
}

TEST(FindScriptLine, TheLineAnOutputLineNames) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"[03:07:09]运行错误 hello.lua:11: attempt to index a nil value", 11},
      {"\thello.lua:3: in function <hello.lua:2>", 3},
      {"语法错误 HELLO.LUA:4: unexpected symbol", 4},
      {"D:\\work\\hello.lua:7: x", 7},
      {"myhello.lua:5: another file", 0},
      {"hello.lua.bak:5: another file", 0},
      {"hello.lua: no line", 0},
      {"hello.lua:0: no such line", 0},
      {"hello.lua:12345678901: too long", 0},
      {"[C]: in ?", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FindScriptLine(c.text, "hello.lua"), c.line) << c.text;
  EXPECT_EQ(ScriptBaseName("D:\\work/sub\\hello.lua"), "hello.lua");
  EXPECT_EQ(ScriptBaseName("hello.lua"), "hello.lua");
}

TEST(EditorJumpArguments, ByEditorOrTemplate) {
  const std::string file = "D:\\my work\\hello.lua";
  const struct {
    const char* editor;
    const char* jump;
    const char* arguments;
  } cases[] = {
      {"sublime_text.exe", "", "\"D:\\my work\\hello.lua:11\""},
      {"C:\\Program Files\\Sublime Text\\SUBLIME_TEXT.EXE", "", "\"D:\\my work\\hello.lua:11\""},
      {"C:\\VS Code\\Code.exe", "", "-g \"D:\\my work\\hello.lua:11\""},
      {"notepad++.exe", "", "-n11 \"D:\\my work\\hello.lua\""},
      {"notepad.exe", "", "\"D:\\my work\\hello.lua\""},
      {"", "", "\"D:\\my work\\hello.lua\""},
      {"notepad.exe", "--line {line} \"{file}\" {line}", "--line 11 \"D:\\my work\\hello.lua\" 11"},
  };
  for (const auto& c : cases) {
    std::string arguments;
    EXPECT_TRUE(EditorJumpArguments(c.editor, c.jump, file, 11, arguments));
    EXPECT_EQ(arguments, c.arguments) << c.editor;
  }
  // A placeholder inside the path is not filled in again.
  std::string arguments;
  EXPECT_TRUE(EditorJumpArguments("x", "{file}", "D:\\{line}.lua", 3, arguments));
  EXPECT_EQ(arguments, "D:\\{line}.lua");
  // A quote or a line break in the path would carry arguments of its own.
  for (const char* bad : {"D:\\a\" -x \".lua", "D:\\a\r\n.lua", ""})
    EXPECT_FALSE(EditorJumpArguments("code.exe", "", bad, 3, arguments)) << bad;
  EXPECT_FALSE(EditorJumpArguments("code.exe", "", file, 0, arguments));
}

}  // namespace
}  // namespace zorulua
