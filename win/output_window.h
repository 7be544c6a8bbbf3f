// The output window "输出窗口": every progress line and every log line, time-stamped.
#pragma once
#include <windows.h>

#include <string>

namespace zorulua {

// Makes sure the window exists; showAlways true shows it, false toggles it.
void ShowOutputWindow(bool showAlways);
// Appends "[hh:mm:ss]" + line + CR LF at the end of the box. Any thread; never blocks on the
// UI thread. Dropped while the window does not exist.
void OutputLog(const std::string& line);
void ClearLog();
// "输出窗口" + 32 spaces + label + deviceIp; label "当前IP:" or "设备IP:".
void SetOutputCaption(const std::string& label, const std::string& deviceIp);
HWND OutputWindowHandle();   // nullptr when it does not exist

}  // namespace zorulua
