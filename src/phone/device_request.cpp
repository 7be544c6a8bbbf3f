#include "phone/device_request.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "base/codecs.h"
#include "http/http_fetch.h"

namespace zorulua {

bool IsDottedIpv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    // "010" would be octal to some URL parsers: only the plain spelling of a number counts.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::string DeviceRequest(const SharedText& deviceIp, const std::string& command,
                          const std::string& body, const DeviceChannel& channel) {
  using Clock = std::chrono::steady_clock;
  const long long megabytes = static_cast<long long>(body.size() >> 20) + 1;
  const long long attemptMs =
      std::min<long long>(channel.attemptLimitMs + (megabytes - 1) * 1000, INT_MAX);
  // The whole command: every attempt at its limit and every wait, nothing more.
  const auto deadline = Clock::now() + std::chrono::milliseconds((attemptMs + channel.retryWaitMs) *
                                                                 channel.attempts);
  for (int attempt = 1; attempt <= channel.attempts; ++attempt) {
    std::string ip = deviceIp.Get();
    // The address comes from a datagram or a text box and goes into the URL: a host name, a
    // port, a path or credentials in it would send the command somewhere else.
    if (!ip.empty() && !IsDottedIpv4(ip)) return kBadAddressReply;

    HttpFetchArgs args;
    args.url = "http://" + ip + ":" + std::to_string(channel.port) + "/" + command;
    args.method = HttpMethod::kPost;
    args.body = body;
    args.timeoutSeconds = channel.timeoutSeconds;
    args.totalTimeoutMs = static_cast<int>(attemptMs);
    args.maxResponseBytes = channel.maxReplyBytes;
    std::string reply = HttpFetch(args);
    if (args.status == 200) return Utf8Text(reply);
    // The phone did answer, with more than any reply of its holds: asking again would only
    // fetch as much once more.
    if (args.tooLarge) return kTimeoutReply;

    const auto wait = std::chrono::milliseconds(channel.retryWaitMs);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(wait, left));
  }
  return kTimeoutReply;
}

}  // namespace zorulua
