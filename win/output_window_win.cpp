// Placeholder until the output window lands.
#include "output_window.h"

namespace zorulua {
void ShowOutputWindow(bool) {}
void OutputLog(const std::string&) {}
void ClearLog() {}
void SetOutputCaption(const std::string&, const std::string&) {}
HWND OutputWindowHandle() { return nullptr; }
}  // namespace zorulua
