// The one way the toolbar talks to the phone's command service.
#pragma once
#include <array>
#include <cstddef>
#include <string>

#include "app/app_state.h"

namespace zorulua {

// Why a command got no answer from the phone.
enum class DeviceFailure {
  kNone,        // the phone answered with status 200
  kBadAddress,  // deviceIp is not a dotted-decimal IPv4 address: nothing was sent
  kRefused,     // the exchange failed (the last attempt's reason) ...
  kUnreachable,
  kTimedOut,
  kCutOff,
  kBadReply,
  kTooLarge,     // ... the phone sent more than any reply of its holds (not asked again)
  kErrorStatus,  // the phone answered with a status other than 200
};

// One command's outcome: the phone's reply, or why none came. A phone's own reply, whatever
// it says (its code "1" included), is an answer; only a failed exchange is none.
struct DeviceReply {
  DeviceFailure failure = DeviceFailure::kNone;
  std::string text;  // the reply body as UTF-8 text (invalid sequences replaced); answers only

  bool Answered() const { return failure == DeviceFailure::kNone; }
  // What the output window shows for a command without an answer: "操作超时", or
  // "设备地址无效" for an address that is not one; empty for an answer.
  std::string Message() const;
  // The reply in the one form every reader of replies knows: the phone's own text, or the
  // channel's reply made from the failure, {"code":1,"message":"操作超时"} (the time-out
  // reply) or {"code":1,"message":"设备地址无效"}.
  std::string Text() const;
};

// The fixed channel figures; tests may shorten the wait or move the port.
struct DeviceChannel {
  int port = 46952;
  int timeoutSeconds = 2;
  int attempts = 2;
  int retryWaitMs = 1000;
  // A command safe to send twice (RepeatableDeviceRequest) whose attempts got no reply at
  // all (timed out, cut off, no route: a lossy Wi-Fi, where a lost SYN alone costs 1 s and
  // then 3 s) is tried on a fresh connection up to this many times in all.
  int silentAttempts = 4;
  int pollIntervalMs = 1000;  // between two run-state polls of the monitor
  // A phone that keeps sending a byte now and then never lets a per-phase time-out expire:
  // one attempt as a whole lasts at most this long (plus a second for every started
  // megabyte of body, so a large script still uploads over a slow link), and the command
  // as a whole at most its attempts and their waits.
  int attemptLimitMs = 4000;
  // A command with a body waits this much longer for its reply, and its attempt's limit grows
  // as much, for every bodyAllowanceBytes of body, at most bodyAllowanceSteps times: the
  // body's segments may still be on their way, resent (a script of 15 KB: 7 s more).
  // Connecting keeps timeoutSeconds, so a phone that is off costs no more.
  std::size_t bodyAllowanceBytes = 2048;
  int bodyAllowanceStepMs = 1000;
  int bodyAllowanceSteps = 7;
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
// for each attempt, and an attempt that gets no status 200 is made once more after the wait.
// Never takes longer than the attempts, their limits and their waits; a reply past
// maxReplyBytes ends the command at once (kTooLarge). Redirects are not followed: they
// would take the command, the script among them, wherever the reply names.
DeviceReply DeviceRequest(const SharedText& deviceIp, const std::string& command,
                          const std::string& body, const DeviceChannel& channel = {});
// DeviceRequest for a command that does the same however often the phone gets it
// (check_syntax, write_script_file, select_script_file, is_running, recycle): while no
// attempt got any reply, it goes on up to channel.silentAttempts times, each with the
// attempt's own limit and wait. Never for launch_script_file.
DeviceReply RepeatableDeviceRequest(const SharedText& deviceIp, const std::string& command,
                                    const std::string& body, const DeviceChannel& channel = {});

}  // namespace zorulua
