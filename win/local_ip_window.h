// The window "请选择本机IP": the user picks the PC's address when it has two or more.
#pragma once
#include <windows.h>

#include <string>

namespace zorulua {

// Shows the window modally; returns the chosen address, or "" when closed without "确定".
std::string RunLocalIpWindowModal(HWND owner);

}  // namespace zorulua
