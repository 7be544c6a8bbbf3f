// The settings file "脚本编辑工具条.ini" beside the executable, section "设置": a profile
// file in code page 936 (UTF-8 kept when a user saved it so), read and written with the
// results of GetPrivateProfileStringA / WritePrivateProfileStringA.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"

namespace zorulua {

inline constexpr const char* kSettingsFileName = "脚本编辑工具条.ini";
inline constexpr const char* kSettingsSection = "设置";

// One key of a profile file; names and values are UTF-8. The default when the file, the
// section or the key is missing; at most 10,239 bytes of a value are seen.
std::string ReadIniString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& defaultValue);
// Replaces the key's value in place, keeping every other line; creates file and section when
// missing. Writes are serialised across threads and go through a temporary file.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

// The settings part of start-up: iniPath from programDir, the five keys in order with their
// defaults, and the first-run write of all five when no file exists. The later, optional keys
// ("错误回传", "编辑器跳转", "运行热键", "停止热键") are read too, never written by it.
void LoadSettings(AppState& state, const std::string& programDir);
// Writes one key of section "设置" to state.settings.iniPath at once.
bool SaveSetting(AppState& state, const std::string& key, const std::string& value);

// The time picture of a log line's stamp: "HH:mm:ss" with "时间格式=24", else the 12-hour
// "hh:mm:ss" with no AM/PM marker.
inline const char* LogTimePicture(bool clock24) { return clock24 ? "HH:mm:ss" : "hh:mm:ss"; }
// "时间格式" read as LoadSettings reads it: only "24" turns the 24-hour clock on.
inline bool Clock24Value(const std::string& value) { return value == "24"; }

// A key of section "设置" as the settings window edits it: its value when the window
// opened and at OK.
struct SettingChange {
  std::string key, before, after;
};
// The settings window's OK: each key whose value the user changed is written at once (in
// the file's own encoding, as WriteIniString keeps it) and takes effect in state; the others
// are not touched, so a key absent from the file stays absent. Returns the keys written, in
// order; a key the file refused is not among them and keeps its old value.
std::vector<std::string> SaveChangedSettings(AppState& state,
                                             const std::vector<SettingChange>& changes);
// A key's value taking effect in state (the fields that hold the keys; other keys are read
// where they are used).
void ApplySetting(AppState& state, const std::string& key, const std::string& value);

// A window's outer rectangle as a key keeps it ("输出窗口位置"): "left,top,width,height" in
// screen pixels. nullopt for any other text, or a size not between 1 and 100,000.
struct WindowPlace {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const WindowPlace&) const = default;
};
std::optional<WindowPlace> ParseWindowPlace(std::string_view text);
std::string WindowPlaceText(const WindowPlace& place);

// The log port drawn from a seed: 1000 + r mod 9000.
int DrawLogPort(std::uint32_t seed);
// The seed of the first draw: UnixTimestamp(true) read as a number, truncated to 32 bits.
std::uint32_t LogPortSeed();

}  // namespace zorulua
