#include "phone/device_request.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "base/codecs.h"
#include "http/http_fetch.h"
#include "http/http_road.h"

namespace zorulua {

namespace {

DeviceFailure FailureOf(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kNone:
      return DeviceFailure::kErrorStatus;
    case HttpFailure::kRefused:
      return DeviceFailure::kRefused;
    case HttpFailure::kTimedOut:
      return DeviceFailure::kTimedOut;
    case HttpFailure::kCutOff:
      return DeviceFailure::kCutOff;
    case HttpFailure::kBadReply:
      return DeviceFailure::kBadReply;
    case HttpFailure::kTooLarge:
      return DeviceFailure::kTooLarge;
    case HttpFailure::kBadUrl:
    case HttpFailure::kUnreachable:
      break;
  }
  return DeviceFailure::kUnreachable;
}

}  // namespace

bool IsDottedIpv4(const std::string& text) {
  std::uint32_t address = 0;
  return ParseDottedIpv4(text, address);
}

std::string DeviceReply::Message() const {
  if (Answered()) return {};
  return failure == DeviceFailure::kBadAddress ? "设备地址无效" : "操作超时";
}

std::string DeviceReply::Text() const {
  if (Answered()) return text;
  return "{\"code\":1,\"message\":\"" + Message() + "\"}";
}

namespace {

// No reply at all came: the request, or its reply, may have been lost on the way.
bool Silent(DeviceFailure failure) {
  return failure == DeviceFailure::kTimedOut || failure == DeviceFailure::kCutOff ||
         failure == DeviceFailure::kUnreachable;
}

// A body of many segments on a lossy link: one of them lost, and TCP's resend of it lost
// again, costs its retransmission time-out twice (1 s and more, doubling) before the phone
// has the whole request, so a 2 s wait for the reply expires while nothing is wrong but the
// link. A new attempt would send the whole body again on a new connection, with the same
// odds; the one under way is given the time instead.
long long BodyAllowanceMs(std::size_t bodyBytes, const DeviceChannel& channel) {
  if (channel.bodyAllowanceBytes == 0) return 0;
  const std::size_t most = static_cast<std::size_t>(std::max(channel.bodyAllowanceSteps, 0));
  const std::size_t steps = std::min(bodyBytes / channel.bodyAllowanceBytes, most);
  return static_cast<long long>(steps) * channel.bodyAllowanceStepMs;
}

DeviceReply Request(const SharedText& deviceIp, const std::string& command, const std::string& body,
                    const DeviceChannel& channel, int silentAttempts) {
  using Clock = std::chrono::steady_clock;
  const long long megabytes = static_cast<long long>(body.size() >> 20) + 1;
  const long long bodyMs = BodyAllowanceMs(body.size(), channel);
  const long long attemptMs =
      std::min<long long>(channel.attemptLimitMs + bodyMs + (megabytes - 1) * 1000, INT_MAX);
  const int most = std::max(channel.attempts, silentAttempts);
  // The whole command: every attempt at its limit and every wait, nothing more.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds((attemptMs + channel.retryWaitMs) * most);
  DeviceReply reply;
  reply.failure = DeviceFailure::kUnreachable;
  bool heard = false;  // some attempt got a reply, if not a 200
  for (int attempt = 1; attempt <= most; ++attempt) {
    // Past the channel's own attempts only while nothing at all came back.
    if (attempt > channel.attempts && heard) break;
    std::string ip = deviceIp.Get();
    // The address comes from a datagram or a text box and goes into the URL: a host name, a
    // port, a path or credentials in it would send the command somewhere else.
    if (!ip.empty() && !IsDottedIpv4(ip)) return {DeviceFailure::kBadAddress, {}};

    HttpFetchArgs args;
    args.url = "http://" + ip + ":" + std::to_string(channel.port) + "/" + command;
    args.method = HttpMethod::kPost;
    args.body = body;
    args.timeoutSeconds = channel.timeoutSeconds;
    args.noRedirect = true;
    args.replyTimeoutMs =
        static_cast<int>(std::min<long long>(channel.timeoutSeconds * 1000LL + bodyMs, INT_MAX));
    args.totalTimeoutMs = static_cast<int>(attemptMs);
    args.maxResponseBytes = channel.maxReplyBytes;
    std::string text = HttpFetch(args);
    if (args.status == 200) return {DeviceFailure::kNone, Utf8Text(text)};
    reply.failure = FailureOf(args.failure);
    heard = heard || !Silent(reply.failure);
    // The phone did answer, with more than any reply of its holds: asking again would only
    // fetch as much once more.
    if (reply.failure == DeviceFailure::kTooLarge) return reply;

    const auto wait = std::chrono::milliseconds(channel.retryWaitMs);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(wait, left));
  }
  return reply;
}

}  // namespace

DeviceReply DeviceRequest(const SharedText& deviceIp, const std::string& command,
                          const std::string& body, const DeviceChannel& channel) {
  return Request(deviceIp, command, body, channel, 0);
}

DeviceReply RepeatableDeviceRequest(const SharedText& deviceIp, const std::string& command,
                                    const std::string& body, const DeviceChannel& channel) {
  return Request(deviceIp, command, body, channel, channel.silentAttempts);
}

}  // namespace zorulua
