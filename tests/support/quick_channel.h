// The device channel of the tests: the phone's port and short waits, so that a retry, a poll
// or a Stop tried again costs tens of milliseconds instead of the toolbar's seconds. A
// fixture that tests one of these waits sets that one on top.
#pragma once
#include "phone/device_request.h"

namespace testsupport {

inline zorulua::DeviceChannel QuickChannel(int port = 46952) {
  zorulua::DeviceChannel channel;
  channel.port = port;
  channel.retryWaitMs = 50;
  channel.pollIntervalMs = 50;
  channel.silentPauseMs = {50, 100, 200};
  channel.stopRetryPauseMs = 50;
  return channel;
}

}  // namespace testsupport
