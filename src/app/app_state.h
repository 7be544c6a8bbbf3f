// The one process-wide record of state, and the settings read from the settings file.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace zorulua {

// A text that one thread replaces whole while others read it: every read yields the old or
// the new value whole.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string v) : value_(std::move(v)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(v);
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// Values of the settings file, all UTF-8 inside the program.
struct AppSettings {
  std::string iniPath;     // program directory + separator + "脚本编辑工具条.ini"
  SharedText editorPath;   // "编辑器"
  SharedText savedScript;  // "脚本"
  SharedText deviceIp;     // "设备"
  SharedText scriptDir;    // "脚本目录"
  SharedText editorTitle;  // "编辑器名称"
  // Later keys: read with their default when absent, never part of the first-run file.
  // The settings window may change any of these while workers read them.
  std::atomic<bool> reportErrors{true};  // "错误回传": 0 uploads the prelude and file unchanged
  SharedText editorJump;    // "编辑器跳转": the editor's arguments, {file} and {line}
  std::string runHotkey;    // "运行热键": a global hotkey such as "Ctrl+Alt+R"; empty: none
  std::string stopHotkey;   // "停止热键"
  std::string rerunHotkey;  // "重新运行热键": Stop, then Run once the phone answered
  SharedText deviceGroup;   // "设备组": the phones Run goes to besides "设备", comma-separated
  bool deviceGroupCut = false;       // "设备组" went on past what is read of the file
  std::atomic<bool> clock24{false};  // "时间格式": "24" stamps lines on the 24-hour clock
};

struct AppState {
  AppSettings settings;
  std::string programDir;  // folder of the executable, no trailing separator
  SharedText localIp;      // the PC's address that the phone posts its log lines to
  int logPort = 0;         // 1000..9999, the port the log listener actually bound
  SharedText scriptPath;   // the path the last Run took from the editor
  // The modules that went with the last Run: paths beside the script, one per line.
  SharedText projectModules;
  // How a run on the phone is followed is not kept here: see RunSession, one per phone.
};

}  // namespace zorulua
