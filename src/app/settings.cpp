#include "app/settings.h"

#include <mutex>
#include <string_view>

#include "base/ascii_text.h"
#include "base/codecs.h"
#include "base/file_io.h"

namespace zorulua {

namespace {

// The longest value a read sees: what a 10,240-byte buffer holds before its zero.
constexpr size_t kMaxValueBytes = 10239;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// Writers on the UI thread and on workers go through one lock, so that neither rewrites
// the file from a copy that misses the other's key.
std::mutex& ProfileMutex() {
  static std::mutex mutex;
  return mutex;
}

// Files this program creates are in code page 936. A file counts as UTF-8 when it starts
// with the UTF-8 byte-order mark, or when it is well-formed UTF-8 throughout, holds no zero
// byte and at least one byte above 0x7F: code page 936 text with Chinese in it practically
// never reads as well-formed UTF-8 (its lead bytes 0xB0-0xF7 would have to be followed by
// the right number of 0x80-0xBF bytes at every character), while an editor's UTF-8 save
// always does. A pure ASCII file is the same in both and is treated as code page 936.
//
// A file that starts with the UTF-16LE byte-order mark (Notepad's "Unicode") is read as
// the profile functions read it, as UTF-16, and written back in UTF-16 with its mark; inside
// it is handled as UTF-8 text. The big-endian mark (Notepad's "Unicode big endian") is read
// and written the same way, in its own byte order.
struct ProfileText {
  bool utf8 = false;
  bool bom = false;
  bool utf16 = false;
  bool bigEndian = false;  // of a UTF-16 file
  std::string body;        // the file without its byte-order mark; UTF-8 for a UTF-16 file

  std::string ToUtf8(std::string_view bytes) const {
    return utf8 ? Utf8Text(bytes) : AnsiToUtf8(bytes);
  }
  std::string FromUtf8(const std::string& text) const {
    return utf8 ? Utf8Text(text) : Utf8ToAnsi(text);
  }
};

ProfileText Decode(std::string bytes) {
  ProfileText text;
  const bool big = bytes.compare(0, kUtf16BeBom.size(), kUtf16BeBom) == 0;
  if (big || bytes.compare(0, kUtf16LeBom.size(), kUtf16LeBom) == 0) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    const size_t low = big ? 1 : 0;
    for (size_t i = kUtf16LeBom.size(); i + 1 < bytes.size(); i += 2)  // an odd last byte: none
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i + low]) |
                                     static_cast<unsigned char>(bytes[i + 1 - low]) << 8);
    text.utf8 = text.utf16 = true;
    text.bigEndian = big;
    text.body = Utf16ToUtf8(units);
    return text;
  }
  if (bytes.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) {
    text.utf8 = text.bom = true;
    bytes.erase(0, kUtf8Bom.size());
  } else {
    bool high = false;
    for (unsigned char c : bytes) {
      if (c >= 0x80) {
        high = true;
        break;
      }
    }
    text.utf8 = high && bytes.find('\0') == std::string::npos && Utf8Text(bytes) == bytes;
  }
  text.body = std::move(bytes);
  return text;
}

// The file's bytes again, in the encoding it was read in.
std::string Encode(const ProfileText& text) {
  if (!text.utf16) return (text.bom ? std::string(kUtf8Bom) : std::string()) + text.body;
  const std::u16string units = Utf8ToUtf16(text.body);
  std::string bytes(text.bigEndian ? kUtf16BeBom : kUtf16LeBom);
  bytes.reserve(bytes.size() + units.size() * 2);
  for (char16_t u : units) {
    const char low = static_cast<char>(u & 0xFF), high = static_cast<char>(u >> 8);
    bytes += text.bigEndian ? high : low;
    bytes += text.bigEndian ? low : high;
  }
  return bytes;
}

struct Line {
  size_t begin = 0;  // first byte
  size_t end = 0;    // end of the content, before "\r\n" or "\n"
  size_t next = 0;   // first byte of the next line
  std::string_view content;
};

// Calls visit(line) for each line until it returns false.
template <typename Visit>
void ForEachLine(const std::string& body, Visit visit) {
  size_t pos = 0;
  while (pos < body.size()) {
    Line line;
    line.begin = pos;
    const size_t nl = body.find('\n', pos);
    line.next = nl == std::string::npos ? body.size() : nl + 1;
    line.end = nl == std::string::npos ? body.size() : nl;
    if (line.end > line.begin && body[line.end - 1] == '\r') --line.end;
    line.content = std::string_view(body).substr(line.begin, line.end - line.begin);
    if (!visit(line)) return;
    pos = line.next;
  }
}

// The section name of a section line, or false when the line is none. In code page 936 the
// second byte of a character may be 0x5D, "]": such a byte does not close the name.
bool SectionName(std::string_view content, bool utf8, std::string_view& name) {
  std::string_view s = TrimAscii(content);
  if (s.empty() || s.front() != '[') return false;
  s.remove_prefix(1);
  size_t close = 0;
  while (close < s.size() && s[close] != ']') {
    const unsigned char c = static_cast<unsigned char>(s[close]);
    close += !utf8 && c >= 0x81 && c <= 0xFE && close + 1 < s.size() ? 2 : 1;
  }
  name = TrimAscii(s.substr(0, close));
  return true;
}

// The key and raw value of a key line, or false when the line has no "=".
bool KeyLine(std::string_view content, std::string_view& key, std::string_view& value) {
  const size_t eq = content.find('=');
  if (eq == std::string_view::npos) return false;
  key = TrimAscii(content.substr(0, eq));
  value = TrimAscii(content.substr(eq + 1));
  return !key.empty();
}

// Cuts a value to at most maxBytes without splitting a character.
std::string_view CutValue(std::string_view value, bool utf8, size_t maxBytes) {
  if (value.size() <= maxBytes) return value;
  size_t cut = maxBytes;
  if (utf8) {
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  } else {
    size_t i = 0;
    while (i < maxBytes) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      const size_t width = c >= 0x81 && c <= 0xFE ? 2 : 1;
      if (i + width > maxBytes) break;
      i += width;
    }
    cut = i;
  }
  return value.substr(0, cut);
}

struct Found {
  bool section = false;
  size_t sectionHeaderNext = 0;   // just after the section line
  size_t lastEntryNext = 0;       // just after the section's last non-blank line
  bool lastEntryHasBreak = true;  // whether that line ends with a line break
  bool key = false;
  Line keyLine;
  std::string_view keyText, value;
};

// Finds the first section of that name and the first key of that name in it.
Found Find(const ProfileText& text, const std::string& section, const std::string& key) {
  Found found;
  bool inside = false;
  ForEachLine(text.body, [&](const Line& line) {
    std::string_view name;
    if (SectionName(line.content, text.utf8, name)) {
      if (inside) return false;  // the section has ended
      if (EqualsNoCase(text.ToUtf8(name), section)) {
        inside = found.section = true;
        found.sectionHeaderNext = found.lastEntryNext = line.next;
        found.lastEntryHasBreak = line.next > line.end;
      }
      return true;
    }
    if (!inside) return true;
    if (!TrimAscii(line.content).empty()) {
      found.lastEntryNext = line.next;
      found.lastEntryHasBreak = line.next > line.end;
    }
    std::string_view k, v;
    if (!found.key && KeyLine(line.content, k, v) && EqualsNoCase(text.ToUtf8(k), key)) {
      found.key = true;
      found.keyLine = line;
      found.keyText = k;
      found.value = v;
    }
    return true;
  });
  return found;
}

std::string LineBreakOf(const std::string& body) {
  const size_t nl = body.find('\n');
  if (nl != std::string::npos && (nl == 0 || body[nl - 1] != '\r')) return "\n";
  return "\r\n";
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The file as one read sees it: at most kMaxSettingsFileBytes of its beginning.
struct ProfileRead {
  bool read = false;
  bool fileCut = false;  // the file holds more than was read
  ProfileText text;
};

ProfileRead ReadProfile(const std::string& path) {
  ProfileRead profile;
  std::string bytes;
  {
    // A file held open cannot be replaced on Windows: a read must not make a write fail.
    std::lock_guard<std::mutex> lock(ProfileMutex());
    profile.read = ReadFileBytes(path, bytes, kMaxSettingsFileBytes, &profile.fileCut);
  }
  if (profile.read) profile.text = Decode(std::move(bytes));
  return profile;
}

// One key of the read, at most maxBytes of its value; *cut: the value went on past what was
// read of the file, or past maxBytes.
std::string LookUp(const ProfileRead& profile, const std::string& section, const std::string& key,
                   const std::string& defaultValue, size_t maxBytes, bool* cut = nullptr) {
  if (cut) *cut = false;
  if (!profile.read) return defaultValue;
  const ProfileText& text = profile.text;
  const Found found = Find(text, section, key);
  if (!found.key) return defaultValue;
  std::string_view value = found.value;
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  const std::string_view kept = CutValue(value, text.utf8, maxBytes);
  if (cut)
    *cut =
        kept.size() < value.size() || (profile.fileCut && found.keyLine.next == text.body.size() &&
                                       found.keyLine.end == text.body.size());
  return text.ToUtf8(kept);
}

}  // namespace

std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue) {
  return LookUp(ReadProfile(path), section, key, defaultValue, kMaxValueBytes);
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
  // A line break cannot be stored in a profile line: written as it is, it would add lines
  // of its own (another key, another section) to the file.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string::npos || key.find('=') != std::string::npos ||
      TrimAscii(key).empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(ProfileMutex());
  std::string bytes;
  if (FileExists(path)) {
    // Locked: never replace what we cannot read. Past the bound: never replace a file with
    // the part of it that was read.
    bool cut = false;
    if (!ReadFileBytes(path, bytes, kMaxSettingsFileBytes, &cut) || cut) return false;
  } else if (DirectoryExists(path)) {
    return false;
  }
  ProfileText text = Decode(std::move(bytes));
  const std::string nl = LineBreakOf(text.body);
  const Found found = Find(text, section, key);
  std::string& body = text.body;
  const std::string encodedValue = text.FromUtf8(value);
  if (found.key) {
    // The key keeps its spelling from the file; the rest of the line is rewritten.
    const std::string line = std::string(found.keyText) + "=" + encodedValue;
    body.replace(found.keyLine.begin, found.keyLine.end - found.keyLine.begin, line);
  } else if (found.section) {
    std::string line = text.FromUtf8(key) + "=" + encodedValue + nl;
    if (!found.lastEntryHasBreak) line.insert(0, nl);
    body.insert(found.lastEntryNext, line);
  } else {
    std::string lines =
        "[" + text.FromUtf8(section) + "]" + nl + text.FromUtf8(key) + "=" + encodedValue + nl;
    if (!body.empty() && body.back() != '\n') lines.insert(0, nl);
    body += lines;
  }
  // A file that the next read would see only in part would lose the value just written.
  const std::string encoded = Encode(text);
  if (encoded.size() > kMaxSettingsFileBytes) return false;
  return WriteFileAtomic(path, encoded);
}

const SettingRule& RuleOf(SettingKey id) {
  for (const SettingRule& rule : kSettingKeys)
    if (rule.id == id) return rule;
  return kSettingKeys.front();  // unreachable: every key has its row
}

std::string ReadSetting(const std::string& iniPath, const std::string& programDir, SettingKey id) {
  const SettingRule& rule = RuleOf(id);
  return ReadIniString(iniPath, kSettingsSection, rule.key,
                       rule.defaultValue ? rule.defaultValue : programDir);
}

std::string ReadSetting(const AppState& state, SettingKey id) {
  return ReadSetting(state.settings.iniPath, state.programDir, id);
}

void LoadSettings(AppState& state, const std::string& programDir, bool firstRunWrite) {
  state.programDir = programDir;
  AppSettings& s = state.settings;
  s.iniPath = programDir + PathSeparator() + kSettingsFileName;
  // One read for every key: a big file costs its bound once, not once a key.
  const ProfileRead profile = ReadProfile(s.iniPath);
  std::array<std::string, kSettingKeys.size()> values;
  for (std::size_t i = 0; i < kSettingKeys.size(); ++i) {
    const SettingRule& rule = kSettingKeys[i];
    const std::string fallback = rule.defaultValue ? rule.defaultValue : programDir;
    // "设备组" may list 64 phones and more that its warning counts: it is read whole, as far
    // as the file is read.
    if (rule.id == SettingKey::kDeviceGroup)
      values[i] = LookUp(profile, kSettingsSection, rule.key, fallback, kMaxSettingsFileBytes,
                         &s.deviceGroupCut);
    else
      values[i] = LookUp(profile, kSettingsSection, rule.key, fallback, kMaxValueBytes);
  }
  auto value = [&](SettingKey id) -> const std::string& {
    for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
      if (kSettingKeys[i].id == id) return values[i];
    return values.front();
  };
  for (const SettingRule& rule : kSettingKeys) ApplySetting(state, rule.id, value(rule.id));
  // "输出窗口行数" and "输出窗口位置" are the output window's: it reads them when it opens.
  if (firstRunWrite && !FileExists(s.iniPath)) {
    for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
      if (kSettingKeys[i].firstRun) SaveSetting(state, kSettingKeys[i].id, values[i]);
  }
}

bool SaveSetting(AppState& state, SettingKey id, const std::string& value) {
  return WriteIniString(state.settings.iniPath, kSettingsSection, SettingName(id), value);
}

std::string SettingWriteFailure(const AppState& state, SettingKey id) {
  return "无法写入设置文件 " + state.settings.iniPath + " 的“" + SettingName(id) +
         "”(文件只读、被占用、超过 " + std::to_string(kMaxSettingsFileBytes >> 20) +
         " MB 或不是文件),本次的选择只在程序运行期间有效";
}

std::vector<SettingKey> SaveChangedSettings(AppState& state,
                                            const std::vector<SettingChange>& changes) {
  std::vector<SettingKey> written;
  for (const SettingChange& c : changes) {
    if (c.after == c.before || !SaveSetting(state, c.id, c.after)) continue;
    ApplySetting(state, c.id, c.after);
    written.push_back(c.id);
  }
  return written;
}

void ApplySetting(AppState& state, SettingKey id, const std::string& value) {
  AppSettings& s = state.settings;
  switch (id) {
    case SettingKey::kEditor:
      s.editorPath.Set(value);
      break;
    case SettingKey::kScript:
      s.savedScript.Set(value);
      break;
    case SettingKey::kDevice:
      s.deviceIp.Set(value);
      break;
    case SettingKey::kScriptDir:
      s.scriptDir.Set(value);
      break;
    case SettingKey::kEditorTitle:
      s.editorTitle.Set(value);
      break;
    case SettingKey::kReportErrors:
      s.reportErrors = value != "0";
      break;
    case SettingKey::kEditorJump:
      s.editorJump.Set(value);
      break;
    case SettingKey::kRunHotkey:
      s.runHotkey = value;
      break;
    case SettingKey::kStopHotkey:
      s.stopHotkey = value;
      break;
    case SettingKey::kRerunHotkey:
      s.rerunHotkey = value;
      break;
    case SettingKey::kDeviceGroup:
      s.deviceGroup.Set(value);
      break;
    case SettingKey::kTimeFormat:
      s.clock24 = Clock24Value(value);
      break;
    case SettingKey::kOutputLines:
    case SettingKey::kOutputPlace:
      break;  // read by the output window when it opens
  }
}

std::optional<WindowPlace> ParseWindowPlace(std::string_view text) {
  int values[4] = {};
  for (int k = 0; k < 4; ++k) {
    text = TrimAscii(text);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
      negative = true;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    long long v = 0;
    while (digits < text.size() && digits < 7 && text[digits] >= '0' && text[digits] <= '9')
      v = v * 10 + (text[digits++] - '0');
    if (digits == 0 || (digits < text.size() && text[digits] >= '0' && text[digits] <= '9'))
      return std::nullopt;
    values[k] = static_cast<int>(negative ? -v : v);
    text = TrimAscii(text.substr(digits));
    if (k < 3) {
      if (text.empty() || text.front() != ',') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  const WindowPlace place{values[0], values[1], values[2], values[3]};
  if (place.width < 1 || place.height < 1 || place.width > 100000 || place.height > 100000)
    return std::nullopt;
  return place;
}

std::string WindowPlaceText(const WindowPlace& p) {
  return std::to_string(p.left) + "," + std::to_string(p.top) + "," + std::to_string(p.width) +
         "," + std::to_string(p.height);
}

}  // namespace zorulua
