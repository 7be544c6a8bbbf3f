// The output window "输出窗口": every progress line and every log line, time-stamped.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace zorulua {

class OutputWindow;

// Owns the output window: the functions below act on the newest owner's while it lives (with
// none, they change nothing and lines are dropped). The toolbar holds one for its whole life;
// its end destroys the window and the log. Made and destroyed on the UI thread, once no
// worker that may log runs any more.
class OutputWindowOwner {
 public:
  explicit OutputWindowOwner(AppState* state = nullptr);
  ~OutputWindowOwner();
  OutputWindowOwner(const OutputWindowOwner&) = delete;
  OutputWindowOwner& operator=(const OutputWindowOwner&) = delete;

 private:
  std::unique_ptr<OutputWindow> window_;
  OutputWindow* previous_;
};

// Once, before the window is first shown: where the caption reads deviceIp from.
void SetOutputWindowState(AppState* state);
// Makes sure the window exists; showAlways true shows it, false toggles it.
void ShowOutputWindow(bool showAlways);
// Appends "[hh:mm:ss]" + line + CR LF at the end of the box. Any thread; never blocks on the
// UI thread. Dropped while the window does not exist.
void OutputLog(const std::string& line);
// The same for a log post that did not carry the run's token: a double-click on it opens
// nothing in the editor.
void OutputPeerLog(const std::string& line);
void ClearLog();
// "输出窗口" + 32 spaces + label + deviceIp; label "当前IP:" or "设备IP:".
void SetOutputCaption(const std::string& label, const std::string& deviceIp);
// The tags ("[name]") of a group run's phones: their lines get their colours, and the find
// bar offers each phone's lines alone. Empty (a group of one): no phone choice.
void SetOutputPhoneTags(const std::vector<std::string>& tags);
HWND OutputWindowHandle();  // nullptr when it does not exist
// The box "输出框" (nullptr when the window does not exist). It shows the newest lines (up to
// the settings key "输出窗口行数", default 100,000), each cut to a few thousand characters.
HWND OutputBoxHandle();
// The whole log since the window opened or was last cleared, UTF-8: what "保存日志…" saves
// and "复制全部" copies, long lines whole. The bound (SetOutputLogLimit) is for all the
// window keeps of the session's lines: the box's lines and those on their way to it get an
// eighth each (the oldest go first), the log the rest; past that the log's oldest lines are
// dropped, and the text begins with a note that counts them.
std::string OutputLogText();
inline constexpr size_t kDefaultOutputLogBytes = size_t(256) << 20;
void SetOutputLogLimit(size_t bytes);
// The handler of "复制全部": the whole log on the clipboard as Unicode text.
void CopyLogToClipboard();

}  // namespace zorulua
