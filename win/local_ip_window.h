// The window "请选择本机IP": the user picks the PC's address when it has two or more.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "net/local_ip.h"

namespace zorulua {

// Shows the window modally; returns the chosen address, or "" when closed without "确定".
std::string RunLocalIpWindowModal(HWND owner);
// The same with the addresses given (each shown with its adapter's name where known), and
// the one equal to `preselected` selected at the start, so that Enter takes it ("" or an
// address not in the list: the prompt, nothing selected).
std::string RunLocalIpWindowModal(HWND owner, const std::vector<LocalAddress>& addresses,
                                  const std::string& preselected = "");

}  // namespace zorulua
