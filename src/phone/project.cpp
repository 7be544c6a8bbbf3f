#include "phone/project.h"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/codecs.h"
#include "base/file_io.h"
#include "phone/packaging.h"

namespace zorulua {

namespace {

namespace fs = std::filesystem;

// ---- A small Lua lexer: just enough to tell a call of require from text in comments and
// strings. It reads Lua 5.1 to 5.4 alike and never fails: what it cannot read ends a token.

enum class Kind { kName, kString, kOddString, kPunct, kEnd };

struct Token {
  Kind kind = Kind::kEnd;
  std::string text;  // a name, a string's value, or the punctuation
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || IsDigit(c); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  const Token& Peek(std::size_t k) {
    while (ahead_.size() <= k) ahead_.push_back(Read());
    return ahead_[k];
  }
  Token Next() {
    Peek(0);
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    return t;
  }

 private:
  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // At "[": true for "[" "="* "[", with its level and the position after it.
  bool LongOpen(std::size_t at, std::size_t& level, std::size_t& after) const {
    std::size_t q = at + 1;
    while (q < s_.size() && s_[q] == '=') ++q;
    if (q >= s_.size() || s_[q] != '[') return false;
    level = q - at - 1;
    after = q + 1;
    return true;
  }
  // The text up to the closing bracket of that level; p_ moves past it (or to the end).
  std::string_view LongBody(std::size_t from, std::size_t level) {
    std::string close = "]" + std::string(level, '=') + "]";
    const std::size_t end = s_.find(close, from);
    const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
    p_ = end == std::string_view::npos ? s_.size() : end + close.size();
    return s_.substr(from, stop - from);
  }

  Token ShortString(char quote) {
    Token t{Kind::kString, {}};
    ++p_;
    while (true) {
      if (p_ >= s_.size()) return {Kind::kOddString, {}};
      const char c = s_[p_];
      if (c == quote) {
        ++p_;
        return t;
      }
      if (c == '\n' || c == '\r') return {Kind::kOddString, {}};  // unfinished
      if (c != '\\') {
        t.text += c;
        ++p_;
        continue;
      }
      const char e = At(p_ + 1);
      p_ += 2;
      switch (e) {
        case 'a':
          t.text += '\a';
          break;
        case 'b':
          t.text += '\b';
          break;
        case 'f':
          t.text += '\f';
          break;
        case 'n':
          t.text += '\n';
          break;
        case 'r':
          t.text += '\r';
          break;
        case 't':
          t.text += '\t';
          break;
        case 'v':
          t.text += '\v';
          break;
        case '\\':
          t.text += '\\';
          break;
        case '"':
          t.text += '"';
          break;
        case '\'':
          t.text += '\'';
          break;
        case '\n':
        case '\r':
          t.text += '\n';
          if ((At(p_) == '\n' || At(p_) == '\r') && At(p_) != e) ++p_;
          break;
        case 'z':
          while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
          break;
        case 'x':
          if (!IsHex(At(p_)) || !IsHex(At(p_ + 1))) return Odd(quote);
          t.text += static_cast<char>(HexValue(At(p_)) * 16 + HexValue(At(p_ + 1)));
          p_ += 2;
          break;
        case 'u': {
          if (At(p_) != '{') return Odd(quote);
          unsigned long cp = 0;
          std::size_t q = p_ + 1;
          while (IsHex(At(q)) && cp <= 0x10FFFF) cp = cp * 16 + HexValue(At(q++));
          if (q == p_ + 1 || At(q) != '}' || cp > 0x10FFFF) return Odd(quote);
          AppendUtf8(static_cast<char32_t>(cp), t.text);
          p_ = q + 1;
          break;
        }
        default: {
          if (!IsDigit(e)) return Odd(quote);
          int v = e - '0';
          for (int k = 0; k < 2 && IsDigit(At(p_)); ++k) v = v * 10 + (s_[p_++] - '0');
          if (v > 255) return Odd(quote);
          t.text += static_cast<char>(v);
        }
      }
    }
  }
  // A string this lexer will not vouch for: skipped to its end, its value unused.
  Token Odd(char quote) {
    while (p_ < s_.size() && s_[p_] != quote && s_[p_] != '\n') p_ += s_[p_] == '\\' ? 2 : 1;
    if (p_ < s_.size() && s_[p_] == quote) ++p_;
    return {Kind::kOddString, {}};
  }

  Token Read() {
    while (true) {
      while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
      if (p_ >= s_.size()) return {};
      const char c = s_[p_];
      std::size_t level = 0, after = 0;
      if (c == '-' && At(p_ + 1) == '-') {
        p_ += 2;
        if (At(p_) == '[' && LongOpen(p_, level, after)) {
          LongBody(after, level);
        } else {
          while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
        }
        continue;
      }
      if (IsNameStart(c)) {
        const std::size_t from = p_;
        while (p_ < s_.size() && IsNameByte(s_[p_])) ++p_;
        return {Kind::kName, std::string(s_.substr(from, p_ - from))};
      }
      if (IsDigit(c) || (c == '.' && IsDigit(At(p_ + 1)))) {
        char last = 0;
        while (p_ < s_.size()) {
          const char d = s_[p_];
          const bool sign =
              (d == '+' || d == '-') && (last == 'e' || last == 'E' || last == 'p' || last == 'P');
          if (!IsNameByte(d) && d != '.' && !sign) break;
          last = d;
          ++p_;
        }
        return {Kind::kPunct, "0"};
      }
      if (c == '"' || c == '\'') return ShortString(c);
      if (c == '[' && LongOpen(p_, level, after)) {
        // A line break right after the opening bracket is not part of the string.
        if (At(after) == '\n' || At(after) == '\r') {
          const char first = At(after);
          ++after;
          if ((At(after) == '\n' || At(after) == '\r') && At(after) != first) ++after;
        }
        return {Kind::kString, std::string(LongBody(after, level))};
      }
      const std::size_t from = p_;
      if ((c == '.' && At(p_ + 1) == '.') || (c == ':' && At(p_ + 1) == ':')) {
        p_ += 2;
        if (c == '.' && At(p_) == '.') ++p_;
      } else {
        ++p_;
      }
      return {Kind::kPunct, std::string(s_.substr(from, p_ - from))};
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::deque<Token> ahead_;
};

// ---- Files.

fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}
std::string ToUtf8(const fs::path& path) {
  const std::u8string u = path.generic_u8string();
  return std::string(u.begin(), u.end());
}

// The "/"-separated path that a require name maps to, or "" when the name cannot name a file
// inside the folder: no empty part (a leading, doubled or trailing dot), no separator or
// drive mark of the platform's own, no control byte.
std::string ModuleStem(std::string_view name) {
  std::string stem(name);
  for (char& c : stem)
    if (c == '.') c = '/';
  std::size_t partStart = 0;
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == '/') {
      if (i == partStart) return "";
      partStart = i + 1;
      continue;
    }
    const auto b = static_cast<unsigned char>(stem[i]);
    if (b < 0x20 || b == 0x7F || b == '\\' || b == ':') return "";
  }
  return stem;
}

bool Inside(const fs::path& file, const fs::path& folder) {
  const fs::path rel = file.lexically_relative(folder);
  if (rel.empty()) return false;
  const fs::path first = *rel.begin();
  return first != ".." && first != "." && !rel.is_absolute();
}

std::string FolderOf(const std::string& scriptPath) {
  const std::size_t slash = scriptPath.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return scriptPath.substr(0, 1);
  return scriptPath.substr(0, slash);
}

std::string Joined(const std::vector<ProjectModule>& modules, std::string_view between) {
  std::string out;
  for (const ProjectModule& m : modules) {
    if (!out.empty()) out += between;
    out += m.path;
  }
  return out;
}

// A Lua long string holding exactly text, which has no line break of its own at its start.
std::string LongString(std::string_view text) {
  const std::string eq(LongBracketLevel(text), '=');
  return "[" + eq + "[" + std::string(text) + "]" + eq + "]";
}

// Registration of the modules. Each chunk is compiled once, at the start, and put into
// package.preload itself, so that require calls the module's own main chunk as it calls a
// file's: the traceback of an error while loading reads as on the desk. A module that does
// not compile (only an engine that disagrees with the syntax check) raises its error when it
// is required, as a file would. No package table or no compiler: nothing is registered, and
// require says what the phone's own says.
constexpr std::string_view kPreloadHead = R"lua(;(function(list)
local pre=type(package)=='table' and package.preload
if type(pre)~='table' then return end
local compile
if _VERSION=='Lua 5.1' and type(loadstring)=='function' then compile=loadstring
elseif type(load)=='function' then compile=function(s,n) return load(s,n,'t') end end
if not compile then return end
for i=1,#list do
local m=list[i]
local f,e=compile(m[1],'@'..m[2])
if not f then
local path,why=m[2],tostring(e)
f=function(name) error("error loading module '"..tostring(name).."' from file '"..path.."':\n\t"..why,0) end
end
for k=3,#m do pre[m[k]]=f end
end
end)({
)lua";
constexpr std::string_view kPreloadTail = "})\n";

}  // namespace

std::vector<std::string> FindRequires(std::string_view source) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  Lexer lexer(source);
  Token previous;
  while (true) {
    Token t = lexer.Next();
    if (t.kind == Kind::kEnd) break;
    const bool field =
        previous.kind == Kind::kPunct && (previous.text == "." || previous.text == ":");
    if (t.kind == Kind::kName && t.text == "require" && !field) {
      const Token& a = lexer.Peek(0);
      const std::string* name = nullptr;
      if (a.kind == Kind::kString) {
        name = &a.text;
      } else if (a.kind == Kind::kPunct && a.text == "(") {
        const Token& b = lexer.Peek(1);
        const Token& c = lexer.Peek(2);
        if (b.kind == Kind::kString && c.kind == Kind::kPunct && (c.text == ")" || c.text == ","))
          name = &b.text;
      }
      if (name && seen.insert(*name).second) names.push_back(*name);
    }
    previous = std::move(t);
  }
  return names;
}

Project ReadProject(const std::string& scriptPath, std::string_view scriptBytes) {
  Project project;
  const std::string folder = FolderOf(scriptPath);
  std::error_code ec;
  const fs::path root = fs::canonical(FromUtf8(folder), ec);
  if (ec) return project;  // no folder to look in: every module is the phone's
  const fs::path script = fs::canonical(FromUtf8(scriptPath), ec);

  std::size_t total = scriptBytes.size();
  std::map<fs::path, std::size_t> byFile;  // canonical file -> index in modules
  std::set<std::string> names;
  std::deque<std::vector<std::string>> pending;  // the requires of texts not yet followed
  pending.push_back(FindRequires(scriptBytes.substr(SourceStart(scriptBytes))));
  auto fail = [&project](std::string line) {
    project.modules.clear();
    project.error = std::move(line);
    return project;
  };
  while (!pending.empty()) {
    const std::vector<std::string> required = std::move(pending.front());
    pending.pop_front();
    for (const std::string& name : required) {
      if (!names.insert(name).second) continue;
      const std::string stem = ModuleStem(name);
      if (stem.empty()) continue;
      for (const std::string& relative : {stem + ".lua", stem + "/init.lua"}) {
        const std::string candidate = folder + "/" + relative;
        if (!fs::is_regular_file(FromUtf8(candidate), ec)) continue;
        const fs::path file = fs::canonical(FromUtf8(candidate), ec);
        if (ec) return fail("无法读取模块: " + relative);
        if (!Inside(file, root)) return fail("模块文件在脚本目录之外,未上传: " + relative);
        if (const auto known = byFile.find(file); known != byFile.end()) {
          project.modules[known->second].names.push_back(name);
          break;
        }
        if (project.modules.size() >= kMaxProjectModules)
          return fail("模块超过 " + std::to_string(kMaxProjectModules) + " 个,未上传");
        const std::string tooBig =
            "脚本与模块合计超过 " + std::to_string(kMaxProjectBytes >> 20) + " MB,未上传";
        const auto size = fs::file_size(file, ec);
        if (ec) return fail("无法读取模块: " + relative);
        if (size > kMaxProjectBytes - total) return fail(tooBig);
        ProjectModule module{relative, {name}, {}};
        // The script itself may be required as a module; it is read already.
        if (file == script) {
          module.text = std::string(scriptBytes);
        } else if (!ReadFileBytes(ToUtf8(file), module.text)) {
          return fail("无法读取模块: " + relative);
        }
        if (module.text.size() > kMaxProjectBytes - total) return fail(tooBig);
        total += module.text.size();
        const std::string_view text(module.text);
        pending.push_back(FindRequires(text.substr(SourceStart(text))));
        byFile.emplace(file, project.modules.size());
        project.modules.push_back(std::move(module));
        break;
      }
    }
  }
  return project;
}

std::string ModulesLine(const std::vector<ProjectModule>& modules) {
  return "模块: " + Joined(modules, ", ");
}

std::string ModulesStayLine(const std::vector<ProjectModule>& modules) {
  return "错误回传=0 时模块不随脚本上传,手机上的 require 找不到它们: " + Joined(modules, ", ");
}

std::string ModulePathList(const std::vector<ProjectModule>& modules) {
  return Joined(modules, "\n");
}

std::string PreloadSection(const std::vector<ProjectModule>& modules) {
  if (modules.empty()) return "";
  std::size_t size = kPreloadHead.size() + kPreloadTail.size();
  for (const ProjectModule& m : modules) size += m.text.size() + m.path.size() + 64;
  std::string out;
  out.reserve(size);
  out += kPreloadHead;
  for (const ProjectModule& m : modules) {
    // What the compiler sees is what Lua's own file loader would: no byte-order mark and
    // no "#" first line, whose line feed stays so that line 1 stays line 1.
    const std::string_view code = std::string_view(m.text).substr(SourceStart(m.text));
    const std::string eq(LongBracketLevel(code), '=');
    // The line break right after the opening bracket is not part of a long string.
    out += "{[" + eq + "[\n";
    out += code;
    out += "]" + eq + "]," + LongString(m.path);
    for (const std::string& name : m.names) out += "," + LongString(name);
    out += "},\n";
  }
  out += kPreloadTail;
  return out;
}

}  // namespace zorulua
