#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "app/settings.h"
#include "phone/phone_group.h"
#include "support/temp_dir.h"
#include "base/codecs.h"
#include "base/file_io.h"

using namespace zorulua;
using namespace testsupport;

namespace {

// Settings files are written here as UTF-8 source text and stored in code page 936.
void WriteAnsi(const std::string& path, const std::string& utf8) {
  WriteRaw(path, Utf8ToAnsi(utf8));
}

std::string ReadAnsi(const std::string& path) { return AnsiToUtf8(ReadRaw(path)); }

}  // namespace

TEST(LoadSettings, FirstRunInAnEmptyChineseFolderWritesAllFiveKeys) {
  TempDir dir("工具 目录");
  AppState state;
  LoadSettings(state, dir.Path());

  EXPECT_EQ(state.programDir, dir.Path());
  EXPECT_EQ(state.settings.iniPath, dir.Path() + PathSeparator() + "脚本编辑工具条.ini");
  EXPECT_EQ(state.settings.editorPath.Get(), "sublime_text.exe");
  EXPECT_EQ(state.settings.savedScript.Get(), "");
  EXPECT_EQ(state.settings.deviceIp.Get(), "");
  EXPECT_EQ(state.settings.scriptDir.Get(), dir.Path());
  EXPECT_EQ(state.settings.editorTitle.Get(), "Sublime Text");

  // The whole file, in order, in code page 936.
  const std::string expected =
      "[设置]\r\n编辑器=sublime_text.exe\r\n脚本=\r\n设备=\r\n脚本目录=" + dir.Path() +
      "\r\n编辑器名称=Sublime Text\r\n";
  const std::string raw = ReadRaw(state.settings.iniPath);
  EXPECT_EQ(raw, Utf8ToAnsi(expected));
  EXPECT_EQ(dir.EntryCount(), 1u);

  // A second start reads back what the first one wrote.
  AppState again;
  LoadSettings(again, dir.Path());
  EXPECT_EQ(again.settings.scriptDir.Get(), dir.Path());
  EXPECT_EQ(ReadRaw(state.settings.iniPath), raw);
}

TEST(LoadSettings, MissingKeysGetDefaultsAndTheFileIsNotCompleted) {
  TempDir dir;
  const std::string ini = dir.File("脚本编辑工具条.ini");
  const std::string content = "[设置]\r\n设备=192.168.1.20\r\n脚本目录=\r\n运行热键=Ctrl+Alt+R\r\n";
  WriteAnsi(ini, content);
  AppState state;
  LoadSettings(state, dir.Path());
  EXPECT_EQ(state.settings.deviceIp.Get(), "192.168.1.20");
  EXPECT_EQ(state.settings.runHotkey, "Ctrl+Alt+R");
  EXPECT_EQ(state.settings.stopHotkey, "") << "an absent hotkey is none";
  EXPECT_EQ(state.settings.editorPath.Get(), "sublime_text.exe");
  EXPECT_EQ(state.settings.editorTitle.Get(), "Sublime Text");
  EXPECT_EQ(state.settings.scriptDir.Get(), "") << "a present empty value is not the default";
  EXPECT_TRUE(state.settings.reportErrors.load());
  EXPECT_EQ(state.settings.editorJump.Get(), "");
  EXPECT_EQ(ReadAnsi(ini), content);
}

// Keys that came later than the first-run five: read when present, never written.
TEST(LoadSettings, ErrorReportAndEditorJumpAreRead) {
  const struct {
    const char* lines;
    bool reportErrors;
    const char* editorJump;
  } cases[] = {
      {"错误回传=0\r\n编辑器跳转=-g \"{file}:{line}\"\r\n", false, "-g \"{file}:{line}\""},
      {"错误回传=1\r\n", true, ""},
      {"错误回传= 0 \r\n", false, ""},
      {"错误回传=no\r\n", true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string ini = dir.File("脚本编辑工具条.ini");
    const std::string content = std::string("[设置]\r\n设备=10.0.0.9\r\n") + c.lines;
    WriteAnsi(ini, content);
    AppState state;
    LoadSettings(state, dir.Path());
    EXPECT_EQ(state.settings.reportErrors.load(), c.reportErrors) << c.lines;
    EXPECT_EQ(state.settings.editorJump.Get(), c.editorJump) << c.lines;
    EXPECT_EQ(ReadAnsi(ini), content);
  }
}

TEST(SaveSetting, WritesOneKeyOfTheSettingsSection) {
  TempDir dir;
  AppState state;
  LoadSettings(state, dir.Path());
  ASSERT_TRUE(SaveSetting(state, SettingKey::kDevice, "10.0.0.7"));
  ASSERT_TRUE(SaveSetting(state, SettingKey::kScript, "D:\\脚本\\主程序.lua"));
  AppState again;
  LoadSettings(again, dir.Path());
  EXPECT_EQ(again.settings.deviceIp.Get(), "10.0.0.7");
  EXPECT_EQ(again.settings.savedScript.Get(), "D:\\脚本\\主程序.lua");
  EXPECT_EQ(again.settings.editorPath.Get(), "sublime_text.exe");
}

TEST(ReadIniString, ReadsLikeThePlatformProfileReader) {
  TempDir dir;
  const std::string ini = dir.File("a.ini");
  // Blanks and tabs around names and values are dropped. One matching pair of quotes is removed
  // with the blanks inside it kept, but a mismatched pair such as "abc' stays as it is.
  WriteAnsi(ini,
            "; 注释=不是键\r\n"
            "[其他]\r\n"
            "脚本=别的节\r\n"
            "[  设置  ]\r\n"
            "  编辑器  =  C:\\Program Files\\编辑器.exe  \r\n"
            "空=\r\n"
            "双引号=\"  带空格  \"\r\n"
            "单引号=' x '\r\n"
            "不配对=\"abc'\r\n"
            "Editor Name=Sublime\r\n"
            "网址=http://a/?b=c\r\n"
            "重复=第一个\r\n"
            "重复=第二个\r\n"
            "\tTab\t=\tvalue\t\r\n"
            "无等号的行\r\n"
            "[乚]\r\n"  // its second byte in code page 936 is "]"
            "键=值\r\n"
            "[Mixed Case]\r\n"
            "Key=mixed\n");
  // The first of two equal keys wins, and a value starts after the first "=", so the URL keeps its
  // own. 脚本 exists only under 其他, so asking for it under 设置 must give the default. Looking for "]"
  // byte by byte would cut the section name 乚 in half.
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"设置", "编辑器", "C:\\Program Files\\编辑器.exe"},
      {"设置", "空", ""},
      {"设置", "双引号", "  带空格  "},
      {"设置", "单引号", " x "},
      {"设置", "不配对", "\"abc'"},
      {"设置", "editor name", "Sublime"},
      {"设置", "EDITOR NAME", "Sublime"},
      {"设置", "网址", "http://a/?b=c"},
      {"设置", "重复", "第一个"},
      {"设置", "tab", "value"},
      {"设置", "脚本", "<default>"},
      {"设置", "无等号的行", "<default>"},
      {"其他", "脚本", "别的节"},
      {"mixed case", "KEY", "mixed"},
      {"乚", "键", "值"},
      {"不存在", "键", "<default>"},
      {"; 注释", "不是键", "<default>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadIniString(ini, c.section, c.key, "<default>"), c.expected)
        << c.section << "/" << c.key;
  EXPECT_EQ(ReadIniString(dir.File("missing.ini"), "设置", "编辑器", "d"), "d");
}

TEST(ReadIniString, SeesAtMost10239BytesOfAValue) {
  TempDir dir;
  const std::string ini = dir.File("a.ini");
  // The rest of the long line must be skipped, not taken for a new line, or 短 after it would not
  // be found.
  WriteAnsi(ini, "[设置]\r\n长=" + std::string(20000, 'x') + "\r\n短=ok\r\n");
  EXPECT_EQ(ReadIniString(ini, "设置", "长", ""), std::string(10239, 'x'));
  EXPECT_EQ(ReadIniString(ini, "设置", "短", ""), "ok");
  // A double-byte character that would cross the limit is left out whole.
  WriteAnsi(ini, "[设置]\r\n长=" + std::string(10238, 'x') + "脚本\r\n");
  // The limit counts code page bytes: 10238 plus the two bytes of 脚 make 10240, one more than
  // 10239, so the value ends before 脚.
  EXPECT_EQ(ReadIniString(ini, "设置", "长", ""), std::string(10238, 'x'));
}

// Only the changed line is written anew. It loses the blanks around its key and value, but the key
// keeps the file's spelling, so DEVICE updates "Device". A new key goes before the blank lines
// that end its section, and added lines use the file's own kind of line break.
TEST(WriteIniString, ReplacesInPlaceAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      {"value replaced, other lines kept",
       "; 注释\r\n[其他]\r\n脚本=别的\r\n\r\n[设置]\r\n设备 = 1.2.3.4\r\n  脚本  =  old  "
       "\r\n\r\n[尾]\r\nx=1\r\n",
       "设置", "脚本", "新的.lua",
       "; 注释\r\n[其他]\r\n脚本=别的\r\n\r\n[设置]\r\n设备 = "
       "1.2.3.4\r\n脚本=新的.lua\r\n\r\n[尾]\r\nx=1\r\n"},
      {"key spelled as in the file", "[设置]\r\nDevice=a\r\n", "设置", "DEVICE", "b",
       "[设置]\r\nDevice=b\r\n"},
      {"empty value keeps key and sign", "[设置]\r\n设备=1.2.3.4\r\n", "设置", "设备", "",
       "[设置]\r\n设备=\r\n"},
      {"missing key after the section's last entry", "[设置]\r\n编辑器=a\r\n\r\n[尾]\r\nx=1\r\n",
       "设置", "设备", "1.2.3.4", "[设置]\r\n编辑器=a\r\n设备=1.2.3.4\r\n\r\n[尾]\r\nx=1\r\n"},
      {"missing key in a last section without a final line break", "[设置]\r\n编辑器=a", "设置",
       "设备", "b", "[设置]\r\n编辑器=a\r\n设备=b\r\n"},
      {"missing key in an empty section", "[设置]\r\n[尾]\r\n", "设置", "设备", "b",
       "[设置]\r\n设备=b\r\n[尾]\r\n"},
      {"missing section appended", "[其他]\r\nx=1\r\n", "设置", "设备", "b",
       "[其他]\r\nx=1\r\n[设置]\r\n设备=b\r\n"},
      {"missing section after a last line without break", "; only a comment", "设置", "设备", "b",
       "; only a comment\r\n[设置]\r\n设备=b\r\n"},
      {"line feeds kept", "[设置]\n编辑器=a\n", "设置", "设备", "b", "[设置]\n编辑器=a\n设备=b\n"},
      {"section name case-insensitive", "[Settings]\r\nK=1\r\n", "settings", "k", "2",
       "[Settings]\r\nK=2\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string ini = dir.File("a.ini");
    WriteAnsi(ini, c.before);
    const std::string section = c.section;
    ASSERT_TRUE(WriteIniString(ini, section, c.key, c.value)) << c.name;
    EXPECT_EQ(ReadAnsi(ini), c.after) << c.name;
    // For the empty value this must return "" and not the default, since the key is still present.
    EXPECT_EQ(ReadIniString(ini, section, c.key, "<default>"), c.value) << c.name;
    EXPECT_EQ(dir.EntryCount(), 1u) << c.name;
  }
}

TEST(WriteIniString, CreatesTheFileInCodePage936) {
  TempDir dir("新 文件夹");
  const std::string ini = dir.File("脚本编辑工具条.ini");
  ASSERT_TRUE(WriteIniString(ini, "设置", "脚本", "测试.lua"));
  EXPECT_EQ(ReadRaw(ini), Utf8ToAnsi("[设置]\r\n脚本=测试.lua\r\n"));
  // The file is created when absent, but a missing parent folder is not, so the write fails.
  EXPECT_FALSE(WriteIniString(dir.File("没有") + PathSeparator() + "a.ini", "设置", "k", "v"));
}

// A line break in the section, key or value would split the entry into several lines. An "=" in
// the key would shift the split: "k=x=v" reads back as key k with the value x=v.
TEST(WriteIniString, RefusesTextsThatWouldAddLines) {
  TempDir dir;
  const std::string ini = dir.File("a.ini");
  WriteAnsi(ini, "[设置]\r\n编辑器=a.exe\r\n");
  EXPECT_FALSE(WriteIniString(ini, "设置", "设备", "1.2.3.4\r\n编辑器=evil.exe"));
  EXPECT_FALSE(WriteIniString(ini, "设置", "a\nb", "v"));
  EXPECT_FALSE(WriteIniString(ini, "设置]\n[x", "k", "v"));
  EXPECT_FALSE(WriteIniString(ini, "设置", "k=x", "v"));
  EXPECT_EQ(ReadAnsi(ini), "[设置]\r\n编辑器=a.exe\r\n");
}

TEST(WriteIniString, UserSavedUtf8StaysUtf8) {
  // Without the mark, the encoding has to be recognised from the bytes alone.
  for (const bool bom : {false, true}) {
    TempDir dir;
    const std::string ini = dir.File("a.ini");
    const std::string prefix = bom ? "\xEF\xBB\xBF" : "";
    WriteRaw(ini, prefix + "[设置]\r\n编辑器=D:\\编辑器\\subl.exe\r\n设备=\r\n");
    EXPECT_EQ(ReadIniString(ini, "设置", "编辑器", ""), "D:\\编辑器\\subl.exe") << bom;
    // One write replaces a value and the next adds a line. Both must be UTF-8, because a single
    // code page 936 line would leave the file in two encodings.
    ASSERT_TRUE(WriteIniString(ini, "设置", "设备", "手机"));
    ASSERT_TRUE(WriteIniString(ini, "设置", "脚本", "脚本.lua"));
    EXPECT_EQ(ReadRaw(ini),
              prefix + "[设置]\r\n编辑器=D:\\编辑器\\subl.exe\r\n设备=手机\r\n脚本=脚本.lua\r\n")
        << bom;
  }
}

// Notepad's "Unicode": UTF-16LE with its mark. Read as the profile functions read it, and
// written back in UTF-16 (a code page 936 line appended to it once made the file unreadable).
TEST(WriteIniString, UnicodeFileIsReadAndStaysUtf16) {
  // Each unit is stored low byte first. 😀 takes two units, D83D and DE00, and so becomes the bytes
  // 3D D8 00 DE.
  const auto utf16le = [](const std::string& utf8) {
    std::string bytes = "\xFF\xFE";
    for (char16_t u : Utf8ToUtf16(utf8)) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  };
  TempDir dir;
  const std::string ini = dir.File("u.ini");
  WriteRaw(ini, utf16le("[设置]\r\n编辑器=D:\\编辑器\\subl.exe\r\n设备=\r\n名字=😀\r\n"));
  EXPECT_EQ(ReadIniString(ini, "设置", "编辑器", ""), "D:\\编辑器\\subl.exe");
  EXPECT_EQ(ReadIniString(ini, "设置", "名字", ""), "😀");
  // The three writes take different routes: a replaced value, a new key at the end of its section,
  // and a new section. The pair of units for 😀 must come through all of them.
  ASSERT_TRUE(WriteIniString(ini, "设置", "设备", "手机"));
  ASSERT_TRUE(WriteIniString(ini, "设置", "脚本", "脚本.lua"));
  ASSERT_TRUE(WriteIniString(ini, "新节", "键", "值"));
  const std::string expected =
      "[设置]\r\n编辑器=D:\\编辑器\\subl.exe\r\n设备=手机\r\n名字=😀\r\n脚本=脚本.lua\r\n"
      "[新节]\r\n键=值\r\n";
  EXPECT_EQ(ReadRaw(ini), utf16le(expected));
#ifdef _WIN32
  // The platform's own reader agrees on what was written.
  wchar_t value[64] = {};
  GetPrivateProfileStringW(L"设置", L"设备", L"", value, 64, Utf8ToWide(ini).c_str());
  EXPECT_EQ(WideToUtf8(value), "手机");
#endif
  // The text ends at the \x00, as a C string does, so the file holds three bytes: FF FE 5B.
  WriteRaw(ini, "\xFF\xFE[\x00");  // a mark, half a character: nothing to read, no crash
  EXPECT_EQ(ReadIniString(ini, "设置", "设备", "d"), "d");
}

// Files a user or another program may leave: each is read as far as it can be and written
// back whole in its own encoding, or not written at all.
TEST(SettingsFile, OtherEncodingsAndSizesAreReadOrLeftAlone) {
  const auto utf16be = [](const std::string& utf8) {
    std::string bytes = "\xFE\xFF";
    for (char16_t u : Utf8ToUtf16(utf8)) {
      bytes += static_cast<char>(u >> 8);
      bytes += static_cast<char>(u & 0xFF);
    }
    return bytes;
  };
  // A section at the start, then more than the bound, then a key no read reaches.
  std::string big = Utf8ToAnsi("[设置]\r\n编辑器=near.exe\r\n");
  while (big.size() <= kMaxSettingsFileBytes) big += "填充=" + std::string(100, 'x') + "\r\n";
  big += Utf8ToAnsi("设备=far\r\n");
  struct Case {
    const char* name;
    std::string bytes;
    std::string editor, device;  // what a read gives, "d" for the default
    bool writes;                 // a write of "设备" succeeds
    std::string written;         // the whole file after it ("": unchanged)
  };
  const Case cases[] = {
      {"UTF-16BE", utf16be("[设置]\r\n编辑器=D:\\编辑器\\😀.exe\r\n设备=\r\n"), "D:\\编辑器\\😀.exe",
       "", true, utf16be("[设置]\r\n编辑器=D:\\编辑器\\😀.exe\r\n设备=手机\r\n")},
      {"UTF-16BE, half a character", "\xFE\xFF\x00", "d", "d", true,
       utf16be("[设置]\r\n设备=手机\r\n")},
      {"past the bound", big, "near.exe", "d", false, ""},
      {"a write would pass the bound", big.substr(0, kMaxSettingsFileBytes), "near.exe", "d", false,
       ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ini = dir.File("s.ini");
    WriteRaw(ini, c.bytes);
    EXPECT_EQ(ReadIniString(ini, "设置", "编辑器", "d"), c.editor) << c.name;
    EXPECT_EQ(ReadIniString(ini, "设置", "设备", "d"), c.device) << c.name;
    AppState state;
    WriteRaw(dir.File(kSettingsFileName), c.bytes);
    LoadSettings(state, dir.Path());
    EXPECT_EQ(state.settings.editorPath.Get(), c.editor == "d" ? "sublime_text.exe" : c.editor)
        << c.name;
    EXPECT_EQ(WriteIniString(ini, "设置", "设备", "手机"), c.writes) << c.name;
    if (!c.written.empty()) {
      EXPECT_EQ(ReadRaw(ini), c.written) << c.name;
    }
    if (c.writes) {
      EXPECT_EQ(ReadIniString(ini, "设置", "设备", "d"), "手机") << c.name;
    } else {
      EXPECT_EQ(ReadRaw(ini), c.bytes) << c.name;
    }
  }
}

// "设备组" is not cut where other values are, so its warning counts what the user wrote; a
// value longer than what is read of the file says so.
TEST(LoadSettings, ALongDeviceGroupIsReadWholeOrSaysItWasCut) {
  struct Case {
    int addresses;
    std::string warning;
  };
  const Case cases[] = {
      {80000, "设备组中超过64台的79936个地址,已忽略"},
      {120000, "设备组中超过64台的*个地址,已忽略;设备组过长,其后部分未读"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string group;
    for (int i = 0; i < c.addresses; ++i)
      group += (i ? "," : "") + ("10." + std::to_string(i >> 16) + "." +
                                 std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
    WriteAnsi(dir.File(kSettingsFileName), "[设置]\r\n设备=10.9.9.9\r\n设备组=" + group + "\r\n");
    AppState state;
    LoadSettings(state, dir.Path());
    EXPECT_EQ(state.settings.deviceIp.Get(), "10.9.9.9");
    const DeviceGroupText parsed =
        ParseDeviceGroup(state.settings.deviceGroup.Get(), state.settings.deviceGroupCut);
    EXPECT_EQ(parsed.addresses.size(), 64u) << c.addresses;
    const std::size_t star = c.warning.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(parsed.warning, c.warning) << c.addresses;
    } else {
      EXPECT_TRUE(parsed.warning.starts_with(c.warning.substr(0, star))) << parsed.warning;
      EXPECT_TRUE(parsed.warning.ends_with(c.warning.substr(star + 1))) << parsed.warning;
      EXPECT_EQ(parsed.warning.find("不是IPv4"), std::string::npos) << "the cut piece is no item";
    }
  }
}

// A write carries over the rest of the file, so reading the old text and storing the new one must
// be a single step across threads. Otherwise one thread would put back a text without the other's
// latest value.
TEST(WriteIniString, TwoThreadsWritingDifferentKeysBothSurvive) {
  TempDir dir;
  const std::string ini = dir.File("a.ini");
  auto writer = [&](const char* key) {
    // ASSERT_TRUE returns from the lambda only. A failure ends this thread's writes, and the final
    // values then fall short of 39.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(WriteIniString(ini, "设置", key, std::string(key) + std::to_string(i)));
  };
  std::thread a(writer, "脚本"), b(writer, "设备");
  a.join();
  b.join();
  EXPECT_EQ(ReadIniString(ini, "设置", "脚本", ""), "脚本39");
  EXPECT_EQ(ReadIniString(ini, "设置", "设备", ""), "设备39");
  EXPECT_EQ(dir.EntryCount(), 1u);
}

TEST(SettingsFile, BadFilesGiveDefaultsOrAFailedWriteNeverACrash) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.ini");
  std::mt19937 random(7);
  std::string bytes(64 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  WriteRaw(garbage, bytes);
  EXPECT_EQ(ReadIniString(garbage, "设置", "设备", "d"), "d");
  ASSERT_TRUE(WriteIniString(garbage, "设置", "设备", "1.2.3.4"));
  EXPECT_EQ(ReadIniString(garbage, "设置", "设备", "d"), "1.2.3.4");
  EXPECT_EQ(ReadRaw(garbage).substr(0, bytes.size()), bytes) << "the garbage itself is kept";

  const std::string huge = dir.File("huge.ini");
  std::string line = "键=" + std::string(90, 'v') + "\r\n";
  std::string big;
  big.reserve(50u << 20);
  while (big.size() < (50u << 20)) big += line;
  WriteRaw(huge, big);
  EXPECT_EQ(ReadIniString(huge, "设置", "设备", "d"), "d");
  // Past the bound of what is read the file is never replaced: that would cut it.
  EXPECT_FALSE(WriteIniString(huge, "设置", "设备", "1.2.3.4"));
  EXPECT_EQ(ReadRaw(huge), big);

  const std::string readOnly = dir.File("ro.ini");
  WriteAnsi(readOnly, "[设置]\r\n设备=1.1.1.1\r\n");
  MakeReadOnly(readOnly);
  EXPECT_FALSE(WriteIniString(readOnly, "设置", "设备", "2.2.2.2"));
  EXPECT_EQ(ReadIniString(readOnly, "设置", "设备", "d"), "1.1.1.1");

  EXPECT_FALSE(WriteIniString(dir.Path(), "设置", "设备", "x")) << "a folder is no file";
  EXPECT_EQ(ReadIniString(dir.Path(), "设置", "设备", "d"), "d");
}

#ifdef _WIN32
TEST(SettingsFile, LockedFileGivesDefaultsAndAFailedWrite) {
  TempDir dir;
  AppState state;
  const std::string ini = dir.File("脚本编辑工具条.ini");
  WriteAnsi(ini, "[设置]\r\n设备=1.1.1.1\r\n");
  HANDLE lock = CreateFileW(PathOf(ini).wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  LoadSettings(state, dir.Path());
  EXPECT_EQ(state.settings.deviceIp.Get(), "");
  EXPECT_EQ(state.settings.editorPath.Get(), "sublime_text.exe");
  EXPECT_FALSE(SaveSetting(state, SettingKey::kDevice, "2.2.2.2"));
  CloseHandle(lock);
  EXPECT_EQ(ReadAnsi(ini), "[设置]\r\n设备=1.1.1.1\r\n");
}
#endif

// The start-up reads and a worker's write may meet; on Windows a file that is open for a
// read cannot be replaced, so the write must not fail for it.
TEST(WriteIniString, ReadsOnOtherThreadsDoNotMakeWritesFail) {
  TempDir dir;
  const std::string ini = dir.File("a.ini");
  ASSERT_TRUE(WriteIniString(ini, "设置", "编辑器", "a.exe"));
  std::atomic<bool> stop{false};
  // The loop reads without a pause so that reads overlap the writes. Each read must find a.exe;
  // the empty default would mean that it met a missing or half-written file.
  std::thread reader([&] {
    while (!stop) EXPECT_EQ(ReadIniString(ini, "设置", "编辑器", ""), "a.exe");
  });
  // Failures are counted, not asserted: leaving the test early would destroy a thread that is
  // still joinable, which ends the whole process.
  int failed = 0;
  for (int i = 0; i < 100; ++i)
    if (!WriteIniString(ini, "设置", "设备", std::to_string(i))) ++failed;
  // This must come before the join, which would otherwise wait forever.
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ReadIniString(ini, "设置", "设备", ""), "99");
}

// The settings window's OK: only what the user changed is written, each file keeps its own
// encoding, a key left as it was stays absent, and the new values take effect.
TEST(SaveChangedSettings, WritesOnlyChangedKeysInTheFilesEncoding) {
  const auto utf16le = [](const std::string& utf8) {
    std::string bytes = "\xFF\xFE";
    for (char16_t u : Utf8ToUtf16(utf8)) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  };
  const std::string before =
      "[设置]\r\n编辑器=sublime_text.exe\r\n脚本=\r\n设备=10.0.0.9\r\n脚本目录=D:\\脚本\r\n"
      "编辑器名称=Sublime Text\r\n";
  const std::string after =
      "[设置]\r\n编辑器=sublime_text.exe\r\n脚本=\r\n设备=10.0.0.9\r\n脚本目录=D:\\脚本\r\n"
      "编辑器名称=Notepad++\r\n时间格式=24\r\n";
  const struct {
    const char* what;
    std::string (*encode)(const std::string&);
  } files[] = {
      {"code page 936", [](const std::string& t) { return Utf8ToAnsi(t); }},
      {"UTF-8", [](const std::string& t) { return t; }},
      {"UTF-8 with its mark", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
      {"UTF-16", nullptr},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    auto encode = [&](const std::string& t) { return f.encode ? f.encode(t) : utf16le(t); };
    TempDir dir;
    AppState state;
    WriteRaw(dir.File(kSettingsFileName), encode(before));
    LoadSettings(state, dir.Path());
    const std::vector<SettingChange> changes = {
        {SettingKey::kEditor, "sublime_text.exe", "sublime_text.exe"},
        {SettingKey::kEditorTitle, "Sublime Text", "Notepad++"},
        {SettingKey::kReportErrors, "1", "1"},  // shown with its default, left alone: absent
        {SettingKey::kRerunHotkey, "", ""},
        {SettingKey::kTimeFormat, "", "24"},
    };
    EXPECT_EQ(SaveChangedSettings(state, changes),
              (std::vector<SettingKey>{SettingKey::kEditorTitle, SettingKey::kTimeFormat}));
    EXPECT_EQ(ReadRaw(state.settings.iniPath), encode(after));
    EXPECT_EQ(state.settings.editorTitle.Get(), "Notepad++");
    EXPECT_TRUE(state.settings.clock24.load());
  }
}

TEST(LoadSettings, TimeFormatKeyGivesThe24HourClock) {
  const struct {
    const char* lines;
    bool clock24;
  } cases[] = {{"时间格式=24\r\n", true},
               {"时间格式=12\r\n", false},
               {"", false},
               {"时间格式=24h\r\n", false}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteAnsi(dir.File(kSettingsFileName), std::string("[设置]\r\n") + c.lines);
    AppState state;
    LoadSettings(state, dir.Path());
    EXPECT_EQ(state.settings.clock24.load(), c.clock24) << c.lines;
    const DateTime t{2026, 12, 30, 23, 28, 46};
    EXPECT_EQ(FormatDateTime(t, "", LogTimePicture(state.settings.clock24)),
              c.clock24 ? "23:28:46" : "11:28:46");
  }
}

TEST(WindowPlace, ReadsFourIntegersAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<WindowPlace> place;
  } cases[] = {
      {"100,200,1233,631", WindowPlace{100, 200, 1233, 631}},
      {" -1920 , 0 ,800, 400 ", WindowPlace{-1920, 0, 800, 400}},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"1,2,0,4", std::nullopt},
      {"1,2,-5,4", std::nullopt},
      {"1,2,99999999999,4", std::nullopt},
      {"a,b,c,d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWindowPlace(c.text), c.place) << c.text;
  EXPECT_EQ(WindowPlaceText({-8, 10, 980, 250}), "-8,10,980,250");
  EXPECT_EQ(ParseWindowPlace(WindowPlaceText({-8, 10, 980, 250})), (WindowPlace{-8, 10, 980, 250}));
}
