// The one way the toolbar talks to the phone's command service.
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "app/app_state.h"

namespace zorulua {

// What a phone that cannot be reached "answers", in the same form as any reply.
inline constexpr const char* kTimeoutReply = "{\"code\":1,\"message\":\"操作超时\"}";
// What an address that is not dotted-decimal IPv4 gets, without anything sent.
inline constexpr const char* kBadAddressReply = "{\"code\":1,\"message\":\"设备地址无效\"}";

// The fixed channel figures; tests may shorten the wait or move the port.
struct DeviceChannel {
  int port = 46952;
  int timeoutSeconds = 2;
  int attempts = 2;
  int retryWaitMs = 1000;
  int pollIntervalMs = 1000;  // between two run-state polls of the monitor
  // A phone that keeps sending a byte now and then never lets a per-phase time-out expire:
  // one attempt as a whole lasts at most this long (plus a second for every started
  // megabyte of body, so a large script still uploads over a slow link), and the command
  // as a whole at most its attempts and their waits.
  int attemptLimitMs = 4000;
  // A reply beyond this is a failed command, neither kept nor fetched again.
  std::size_t maxReplyBytes = 16u << 20;
  // The monitor's pauses after the first, second and every further unanswered poll in a row.
  std::array<int, 3> silentPauseMs{1000, 2000, 5000};
  // A Stop that timed out tries again in the background: this long at most (0: not at
  // all), pausing this long between two tries.
  int stopRetryMs = 60000;
  int stopRetryPauseMs = 2000;
};

// True for a dotted-decimal IPv4 address ("192.168.1.5"), nothing else.
bool IsDottedIpv4(const std::string& text);

// POST "http://" + deviceIp + ":46952/" + command with body (UTF-8); deviceIp is read afresh
// for each attempt. Returns the reply body as UTF-8 text (invalid sequences replaced), the
// time-out reply, or the bad-address reply. Never takes longer than the attempts, their
// limits and their waits; a reply past maxReplyBytes gives the time-out reply at once.
std::string DeviceRequest(const SharedText& deviceIp, const std::string& command,
                          const std::string& body, const DeviceChannel& channel = {});

}  // namespace zorulua
