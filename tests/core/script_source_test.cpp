#include "phone/script_source.h"

#include <gtest/gtest.h>

#include "app/editor_jump.h"

namespace zorulua {
namespace {

// The offset is subtracted from the reported line, so 5 with offset 1 becomes 4, while 1 would
// become 0 and is left alone. The chunk name may hold colons of its own: in [string "a = 'x:1:
// y'"]:3: the line is 3, not 1.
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

// A result of 0 means that no line was found. The name must match whole, in either case, and an
// eleven-digit number gives 0 instead of overflowing.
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

// A template that is not empty wins over the form chosen by the editor's file name.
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
  // A second pass over the result would turn the path into D:\3.lua.
  EXPECT_TRUE(EditorJumpArguments("x", "{file}", "D:\\{line}.lua", 3, arguments));
  EXPECT_EQ(arguments, "D:\\{line}.lua");
  // A quote or a line break in the path would carry arguments of its own.
  for (const char* bad : {"D:\\a\" -x \".lua", "D:\\a\r\n.lua", ""})
    EXPECT_FALSE(EditorJumpArguments("code.exe", "", bad, 3, arguments)) << bad;
  // Lines start at 1, so FindScriptLine's 0 is refused.
  EXPECT_FALSE(EditorJumpArguments("code.exe", "", file, 0, arguments));
}

}  // namespace
}  // namespace zorulua

namespace zorulua {
namespace {

TEST(ReadEditorTitle, PathNameOnlyUnsavedMarksAndNoTitle) {
  const std::string saved = "D:\\s\\log10.lua";
  const struct {
    bool found;
    const char* title;
    const char* path;
    bool fromTitle;
    const char* titleName;
    bool unsaved;
    std::vector<std::string> notes;
  } cases[] = {
      {true, "D:\\work\\main.lua - Sublime Text", "D:\\work\\main.lua", true, "", false, {}},
      // Sublime Text marks unsaved changes after the name, Notepad++ with "*" before the
      // path, VS Code with "● " before whatever its title shows.
      {true,
       "D:\\work\\main.lua \u2022 - Sublime Text",
       "D:\\work\\main.lua",
       true,
       "",
       true,
       {"编辑器中的脚本有未保存的修改,上传的是磁盘上的版本"}},
      {true,
       "*Z:\\x\\chinese.lua - Notepad++",
       "Z:\\x\\chinese.lua",
       true,
       "",
       true,
       {"编辑器中的脚本有未保存的修改,上传的是磁盘上的版本"}},
      {true,
       "\u25CF D:\\w\\rt11.lua - lua - Visual Studio Code",
       "D:\\w\\rt11.lua",
       true,
       "",
       true,
       {"编辑器中的脚本有未保存的修改,上传的是磁盘上的版本"}},
      // VS Code's own title shows the name only: the saved script stands in, and says so.
      {true,
       "rt11.lua - lua - Visual Studio Code",
       "D:\\s\\log10.lua",
       false,
       "rt11.lua",
       false,
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 D:\\s\\log10.lua",
        "编辑器显示的是 rt11.lua,与上次选择的脚本 log10.lua 名字不同"}},
      {true,
       "\u25CF my script.lua - lua - Visual Studio Code",
       "D:\\s\\log10.lua",
       false,
       "my script.lua",
       true,
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 D:\\s\\log10.lua",
        "编辑器显示的是 my script.lua,与上次选择的脚本 log10.lua 名字不同",
        "编辑器中的脚本有未保存的修改,上传的是磁盘上的版本"}},
      // The same name as the saved script: no second line.
      {true,
       "LOG10.lua - Notepad++",
       "D:\\s\\log10.lua",
       false,
       "LOG10.lua",
       false,
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 D:\\s\\log10.lua"}},
      // A title that shows no ".lua" name at all, or only a longer one.
      {true,
       "untitled - Sublime Text",
       "D:\\s\\log10.lua",
       false,
       "",
       false,
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 D:\\s\\log10.lua"}},
      {true,
       "x.luac - lua - Visual Studio Code",
       "D:\\s\\log10.lua",
       false,
       "",
       false,
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 D:\\s\\log10.lua"}},
      // No editor window: the piece of title searched for is named.
      {false,
       "",
       "D:\\s\\log10.lua",
       false,
       "",
       false,
       {"没有找到标题含\"Sublime Text\"的编辑器窗口(设置\"编辑器名称\"),运行的是上次选择的脚本 "
        "D:\\s\\log10.lua"}},
  };
  for (const auto& c : cases) {
    const EditorScript script = ReadEditorTitle(c.found, c.title, saved);
    EXPECT_EQ(script.path, c.path) << c.title;
    EXPECT_EQ(script.fromTitle, c.fromTitle) << c.title;
    EXPECT_EQ(script.titleName, c.titleName) << c.title;
    EXPECT_EQ(script.unsaved, c.unsaved) << c.title;
    EXPECT_EQ(EditorScriptNotes(script, "Sublime Text"), c.notes) << c.title;
  }
  // Nothing saved and nothing in the title: no path, and no notes (Run says it has none).
  const EditorScript none = ReadEditorTitle(true, "*new 1 - Notepad++", "");
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(EditorScriptNotes(none, "Notepad++").empty());
}

}  // namespace
}  // namespace zorulua
