// What the editor is given to open the script at a line: the arguments for its command line.
#pragma once
#include <string>
#include <string_view>

namespace zorulua {

// The arguments that make the editor (path or program name, key "编辑器") open file at line.
// A non-empty jumpTemplate (key "编辑器跳转") is used with "{file}" and "{line}" filled in;
// otherwise the editor's program name decides: Sublime Text takes "path:line", VS Code
// -g "path:line", Notepad++ -n<line> "path"; any other editor gets "path" alone. False, and
// nothing to start, when file holds a quote or a control character, which could carry
// further arguments into the command line.
bool EditorJumpArguments(std::string_view editorPath, std::string_view jumpTemplate,
                         std::string_view file, int line, std::string& arguments);

}  // namespace zorulua
