// The settings file "脚本编辑工具条.ini" beside the executable, section "设置": a profile
// file in code page 936 (UTF-8 kept when a user saved it so), read and written with the
// results of GetPrivateProfileStringA / WritePrivateProfileStringA.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"

namespace zorulua {

inline constexpr const char* kSettingsFileName = "脚本编辑工具条.ini";
inline constexpr const char* kSettingsSection = "设置";

// What is read of a settings file: its first MiB. A file that holds more is read as far as
// that (a key beyond it counts as missing), and is never written: a write would replace it
// with the part that was read.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t(1) << 20;

// One key of a profile file; names and values are UTF-8. The default when the file, the
// section or the key is missing; at most 10,239 bytes of a value are seen.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue);
// Replaces the key's value in place, keeping every other line; creates file and section when
// missing. Writes are serialised across threads and go through a temporary file. False, and
// nothing written, for a file that cannot be read or replaced, a folder in its place, or a
// file past kMaxSettingsFileBytes, before or after the write.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

// Every key of section "设置". The program names a key only by this enumeration; its text,
// default and rules stand in kSettingKeys below.
enum class SettingKey {
  kEditor,
  kScript,
  kDevice,
  kScriptDir,
  kEditorTitle,
  kReportErrors,
  kEditorJump,
  kOutputLines,
  kDeviceGroup,
  kRunHotkey,
  kStopHotkey,
  kRerunHotkey,  // Stop, then Run once the phone answered
  kTimeFormat,   // "24": the 24-hour clock in the stamps
  kOutputPlace,  // the output window's place, as the user left it
};

struct SettingRule {
  SettingKey id;
  const char* key;
  // Read when the file, the section or the key is missing; nullptr: the program directory.
  const char* defaultValue;
  // One of the first-run file's keys (written then, in table order, with what was read);
  // every other key is written only when the user changes it.
  bool firstRun;
};

// In the order start-up reads them; the first-run keys first, in the file's order.
inline constexpr std::array<SettingRule, 14> kSettingKeys = {{
    {SettingKey::kEditor, "编辑器", "sublime_text.exe", true},
    {SettingKey::kScript, "脚本", "", true},
    {SettingKey::kDevice, "设备", "", true},
    {SettingKey::kScriptDir, "脚本目录", nullptr, true},
    {SettingKey::kEditorTitle, "编辑器名称", "Sublime Text", true},
    {SettingKey::kReportErrors, "错误回传", "1", false},
    {SettingKey::kEditorJump, "编辑器跳转", "", false},
    {SettingKey::kOutputLines, "输出窗口行数", "", false},
    {SettingKey::kDeviceGroup, "设备组", "", false},
    {SettingKey::kRunHotkey, "运行热键", "", false},
    {SettingKey::kStopHotkey, "停止热键", "", false},
    {SettingKey::kRerunHotkey, "重新运行热键", "", false},
    {SettingKey::kTimeFormat, "时间格式", "", false},
    {SettingKey::kOutputPlace, "输出窗口位置", "", false},
}};

const SettingRule& RuleOf(SettingKey id);
// The key's text as the file holds it, e.g. "设备".
inline const char* SettingName(SettingKey id) { return RuleOf(id).key; }

// One key of the settings file at iniPath, or its default (programDir for "脚本目录").
std::string ReadSetting(const std::string& iniPath, const std::string& programDir, SettingKey id);
// One key as the state's file holds it, or its default.
std::string ReadSetting(const AppState& state, SettingKey id);

// The settings part of start-up: iniPath from programDir, every key of the table in order
// with its default, from one read of the file, and (firstRunWrite) the first-run write of
// the first-run keys when no file exists. A reader that must never leave a file behind
// passes false. "设备组" is read past the 10,239 bytes of the other keys, as far as the file
// is read (deviceGroupCut tells when it went on beyond that).
void LoadSettings(AppState& state, const std::string& programDir, bool firstRunWrite = true);
// Writes one key of section "设置" to state.settings.iniPath at once.
bool SaveSetting(AppState& state, SettingKey id, const std::string& value);
// The output window's line when SaveSetting failed: the file and the key.
std::string SettingWriteFailure(const AppState& state, SettingKey id);

// The time picture of a log line's stamp: "HH:mm:ss" with "时间格式=24", else the 12-hour
// "hh:mm:ss" with no AM/PM marker.
inline const char* LogTimePicture(bool clock24) { return clock24 ? "HH:mm:ss" : "hh:mm:ss"; }
// "时间格式" read as LoadSettings reads it: only "24" turns the 24-hour clock on.
inline bool Clock24Value(const std::string& value) { return value == "24"; }

// A key of section "设置" as the settings window edits it: its value when the window
// opened and at OK.
struct SettingChange {
  SettingKey id;
  std::string before, after;
};
// The settings window's OK: each key whose value the user changed is written at once (in
// the file's own encoding, as WriteIniString keeps it) and takes effect in state; the others
// are not touched, so a key absent from the file stays absent. Returns the keys written, in
// order; a key the file refused is not among them and keeps its old value.
std::vector<SettingKey> SaveChangedSettings(AppState& state,
                                            const std::vector<SettingChange>& changes);
// A key's value taking effect in state (the fields that hold the keys; other keys are read
// where they are used).
void ApplySetting(AppState& state, SettingKey id, const std::string& value);

// A window's outer rectangle as a key keeps it ("输出窗口位置"): "left,top,width,height" in
// screen pixels. nullopt for any other text, or a size not between 1 and 100,000.
struct WindowPlace {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const WindowPlace&) const = default;
};
std::optional<WindowPlace> ParseWindowPlace(std::string_view text);
std::string WindowPlaceText(const WindowPlace& place);

}  // namespace zorulua
