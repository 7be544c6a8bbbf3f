// The PC's addresses listed ahead: under Wine the list takes a few ms (iphlpapi's loading
// and its calls), which the making of the toolbar's window, meanwhile on the UI thread, hides.
#pragma once
#include <string>
#include <vector>

namespace zorulua {

// Starts LocalIpList on a thread of its own; once per process, before the toolbar's window.
void ListLocalIpsAhead();
// The list from ListLocalIpsAhead, waited for (its thread joined); LocalIpList now when none
// was started or it was taken already.
std::vector<std::string> TakeLocalIps();

}  // namespace zorulua
