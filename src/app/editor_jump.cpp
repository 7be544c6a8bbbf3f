#include "app/editor_jump.h"

#include "base/ascii_text.h"

namespace zorulua {

namespace {

std::string ProgramName(std::string_view editorPath) {
  const std::size_t slash = editorPath.find_last_of("\\/");
  std::string name =
      AsciiLower(slash == std::string_view::npos ? editorPath : editorPath.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// One pass over the template, so that a path holding "{line}" stays as it is.
std::string Fill(std::string_view pattern, std::string_view file, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with("{file}")) {
      out += file;
      i += 6;
    } else if (pattern.substr(i).starts_with("{line}")) {
      out += line;
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

bool EditorJumpArguments(std::string_view editorPath, std::string_view jumpTemplate,
                         std::string_view file, int line, std::string& arguments) {
  arguments.clear();
  if (file.empty() || line < 1) return false;
  for (unsigned char c : file)
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  const std::string number = std::to_string(line);
  if (!jumpTemplate.empty()) {
    // The value is the user's own command line; only the two placeholders are ours.
    arguments = Fill(jumpTemplate, file, number);
    return true;
  }
  // Built by appending: "literal" + std::string makes GCC 12 warn falsely (-Wrestrict).
  const std::string name = ProgramName(editorPath);
  const bool vsCode = name == "code" || name == "code-insiders" || name == "codium";
  const bool withLine = vsCode || name == "sublime_text" || name == "subl";
  if (vsCode) arguments.append("-g ");
  if (name == "notepad++") arguments.append("-n").append(number).append(" ");
  arguments.append("\"").append(file);
  if (withLine) arguments.append(":").append(number);
  arguments.append("\"");
  return true;
}

}  // namespace zorulua
