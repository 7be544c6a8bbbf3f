// Where a message from the phone points in the author's file: Lua's "chunk:line:" form
// mapped back to the file's base name and line, and the "<file>.lua:<line>" that an output
// line names.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

// The part of a path after its last "\" or "/".
std::string ScriptBaseName(std::string_view path);

// A message in Lua's standard "chunk:line: text" form (chunk ids such as [string "..."],
// a file name, or a bare name) with the chunk replaced by scriptName and the line moved back
// by lineOffset. Any other form, or a line that would not be in the file, comes back as it
// came.
std::string MapChunkMessage(std::string_view message, std::string_view scriptName, int lineOffset);

// The line of the first "<scriptName>:<line>" in text, the name matched without regard to
// ASCII letter case and not as the tail of a longer name ("myhello.lua" is not
// "hello.lua"); 0 when there is none.
int FindScriptLine(std::string_view text, std::string_view scriptName);

// What Run learns from the editor's window title: the script it takes and why.
struct EditorScript {
  std::string path;          // the script Run takes; "" when there is none
  bool editorFound = false;  // a window's title held "编辑器名称"
  bool fromTitle = false;    // path was read out of the title; otherwise the saved script
  std::string titleName;     // the ".lua" name the title shows without a path, or ""
  bool unsaved = false;      // the title marks changes that are not saved yet
};

// Reads a window title (UTF-8; "" when no editor window was found): the ".lua" path in
// it, matched from the first drive letter to the last ".lua", else savedScript; path ""
// when the search itself failed. Also the bare file name a title shows instead of a path
// and the marks editors put on a file with unsaved changes ("*" or "●" before the name,
// " •" after it).
EditorScript ReadEditorTitle(bool editorFound, const std::string& title,
                             const std::string& savedScript);

// The lines Run shows before the upload, so that a wrong or stale script never goes up
// silently: the saved script standing in for a title without a path, a name in the
// title that differs from it, unsaved changes. editorTitle: the "编辑器名称" searched for.
std::vector<std::string> EditorScriptNotes(const EditorScript& script,
                                           const std::string& editorTitle);

// The first "<name>:<line>" in text that names the script (by its base name, as
// FindScriptLine) or one of the modules that went with it (paths beside the script, such as
// "ui/button.lua", matched whole: "x/ui/button.lua" is another file). file is the name as
// given, "" with line 0 when there is none.
struct SourcePlace {
  std::string file;
  int line = 0;
};
SourcePlace FindSourcePlace(std::string_view text, std::string_view scriptName,
                            const std::vector<std::string>& modules);
// The lines of text that are not empty: the last Run's modules as AppState keeps them.
std::vector<std::string> SplitModuleList(std::string_view text);

}  // namespace zorulua
