#include "phone/script_source.h"

#include "base/ascii_text.h"
#include "base/regex_object.h"

namespace zorulua {

namespace {

constexpr int kMaxLineDigits = 9;  // keeps the number inside an int

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "<digits>:" at pos; the number, or 0 when there is none there.
int LineAt(std::string_view text, std::size_t pos, std::size_t& after) {
  std::size_t end = pos;
  while (end < text.size() && IsDigit(text[end]) && end - pos < kMaxLineDigits + 1) ++end;
  if (end == pos || end - pos > kMaxLineDigits) return 0;
  int line = 0;
  for (std::size_t i = pos; i < end; ++i) line = line * 10 + (text[i] - '0');
  after = end;
  return line;
}

// A byte that may belong to a file name, so that a match must not start right after it.
bool IsNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') || c == '_' ||
         c == '-' || c == '.';
}

constexpr std::string_view kDirtyMarks[] = {"*", "\u25CF", "\u2022"};  // *, ●, •

// Bytes that end a file name shown in a title, going backwards: path separators and what
// Windows forbids in names.
bool EndsNameBackwards(char c) {
  return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view WithoutDirtyMarks(std::string_view s) {
  s = TrimSpaces(s);
  for (bool again = true; again;) {
    again = false;
    for (std::string_view mark : kDirtyMarks) {
      if (s.starts_with(mark)) {
        s = TrimSpaces(s.substr(mark.size()));
        again = true;
      }
    }
  }
  return s;
}

// The first "<name>.lua" of the title that ends there (not "x.luac", not "x.lua.bak"),
// back to a separator, without the dirty marks.
std::string ShownLuaName(std::string_view title) {
  const std::string lowered = AsciiLower(title);
  for (std::size_t at = lowered.find(".lua"); at != std::string::npos;
       at = lowered.find(".lua", at + 1)) {
    const std::size_t end = at + 4;
    if (end < title.size() && IsNameByte(title[end]) &&
        !(title[end] == '.' && (end + 1 == title.size() || !IsNameByte(title[end + 1]))))
      continue;
    std::size_t begin = at;
    while (begin > 0 && !EndsNameBackwards(title[begin - 1])) --begin;
    const std::string_view name = WithoutDirtyMarks(title.substr(begin, end - begin));
    if (name.size() > 4) return std::string(name);
  }
  return "";
}

// Notepad++ writes "*" before the name, VS Code "● ", Sublime Text " • " after it.
bool MarksUnsaved(std::string_view title) {
  const std::string_view head = TrimSpaces(title);
  for (std::string_view mark : kDirtyMarks)
    if (head.starts_with(mark)) return true;
  return title.find(" \u2022 ") != std::string_view::npos ||
         title.find(" \u25CF ") != std::string_view::npos;
}

}  // namespace

std::string ScriptBaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string MapChunkMessage(std::string_view message, std::string_view scriptName, int lineOffset) {
  const std::string_view first = message.substr(0, message.find('\n'));
  // Lua writes a chunk loaded from a string as [string "its first line..."], which may hold
  // colons and digits of its own; other chunk ids end at the first ":<line>:".
  std::size_t colon = std::string_view::npos;
  if (first.starts_with("[string \"")) {
    const std::size_t close = first.find("\"]:");
    if (close != std::string_view::npos) colon = close + 2;
  } else {
    for (std::size_t i = first.find(':'); i != std::string_view::npos; i = first.find(':', i + 1)) {
      std::size_t after = 0;
      if (i > 0 && LineAt(first, i + 1, after) > 0 && after < first.size() && first[after] == ':') {
        colon = i;
        break;
      }
    }
  }
  if (colon == std::string_view::npos || colon == 0) return std::string(message);
  std::size_t after = 0;
  const int line = LineAt(first, colon + 1, after);
  if (line == 0 || after >= first.size() || first[after] != ':') return std::string(message);
  const int fileLine = line - lineOffset;
  if (fileLine < 1) return std::string(message);
  std::string out(scriptName);
  out += ':';
  out += std::to_string(fileLine);
  out += message.substr(after);
  return out;
}

namespace {

// The line of "<name>:<line>" at i, 0 when it is not there. A bare name may follow a folder
// ("D:\\work\\hello.lua"); a path with folders of its own must not follow another one.
int NameLineAt(std::string_view text, std::size_t i, std::string_view name) {
  if (name.empty() || i + name.size() >= text.size()) return 0;
  if (i > 0) {
    const char before = text[i - 1];
    const bool hasFolder = name.find('/') != std::string_view::npos;
    if (IsNameByte(before) || (hasFolder && (before == '/' || before == '\\'))) return 0;
  }
  std::size_t k = 0;
  while (k < name.size() && AsciiLower(text[i + k]) == AsciiLower(name[k])) ++k;
  if (k < name.size() || text[i + k] != ':') return 0;
  std::size_t after = 0;
  return LineAt(text, i + k + 1, after);
}

}  // namespace

int FindScriptLine(std::string_view text, std::string_view scriptName) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (const int line = NameLineAt(text, i, scriptName)) return line;
  return 0;
}

EditorScript ReadEditorTitle(bool editorFound, const std::string& title,
                             const std::string& savedScript) {
  EditorScript out;
  out.editorFound = editorFound;
  out.unsaved = editorFound && MarksUnsaved(title);
  RegexObject regex;
  if (!regex.Search("[a-z]:.+\\.lua", title, /*caseSensitive=*/false, /*multiline=*/false,
                    /*global=*/true))
    return out;
  out.path = regex.MatchText(1);
  out.fromTitle = !out.path.empty();
  if (!out.fromTitle) {
    out.path = savedScript;
    out.titleName = ShownLuaName(title);
  }
  return out;
}

std::vector<std::string> EditorScriptNotes(const EditorScript& script,
                                           const std::string& editorTitle) {
  std::vector<std::string> notes;
  if (!script.fromTitle && !script.path.empty()) {
    if (!script.editorFound) {
      notes.push_back("没有找到标题含\"" + editorTitle +
                      "\"的编辑器窗口(设置\"编辑器名称\"),运行的是上次选择的脚本 " + script.path);
    } else {
      notes.push_back("编辑器标题中没有完整路径,运行的是上次选择的脚本 " + script.path);
      if (!script.titleName.empty() && !EqualsNoCase(script.titleName, ScriptBaseName(script.path)))
        notes.push_back("编辑器显示的是 " + script.titleName + ",与上次选择的脚本 " +
                        ScriptBaseName(script.path) + " 名字不同");
    }
  }
  if (script.unsaved && !script.path.empty())
    notes.push_back("编辑器中的脚本有未保存的修改,上传的是磁盘上的版本");
  return notes;
}

SourcePlace FindSourcePlace(std::string_view text, std::string_view scriptName,
                            const std::vector<std::string>& modules) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At one place a module's path is the longer, and so the truer, name: "ui/hello.lua"
    // ends in the script's "hello.lua" only when the module sits at i before it.
    for (const std::string& module : modules)
      if (const int line = NameLineAt(text, i, module)) return {module, line};
    if (const int line = NameLineAt(text, i, scriptName)) return {std::string(scriptName), line};
  }
  return {};
}

std::vector<std::string> SplitModuleList(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    if (!line.empty()) lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace zorulua
