#include "http/http_road.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "base/ascii_text.h"
#include "http/http_response_reader.h"
#include "http/idle_connections.h"
#include "http/road_socket.h"

namespace zorulua {

bool ParseDottedIpv4(std::string_view text, std::uint32_t& address) {
  unsigned char bytes[4];
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (i != text.size()) return false;
  std::memcpy(&address, bytes, sizeof address);
  return true;
}

}  // namespace zorulua

namespace zorulua::http_detail {

namespace {

// Without a time-out of the caller's, the bounds that the platforms' stacks keep of their own.
constexpr int kStackConnectMs = 60000;
constexpr int kStackIdleMs = 30000;
constexpr int kMostRedirects = 10;

// Connections to phones kept for the next command (see idle_connections.h).
IdleConnections<RoadSocket>& KeptConnections() {
  static auto* kept = new IdleConnections<RoadSocket>;  // never torn down: threads may use it
  return *kept;                                         // until the process ends
}

int PhaseMs(const Exchange& ex, int stackMs) { return ex.timeoutMs >= 0 ? ex.timeoutMs : stackMs; }

SocketWait WaitBounded(RoadSocket& socket, bool write, const Exchange& ex, int phaseMs) {
  if (PastDeadline(ex)) return SocketWait::kTimedOut;
  return socket.Wait(write, BoundedMs(ex, phaseMs));
}

HttpFailure Connect(RoadSocket& socket, const RoadTarget& target, const Exchange& ex) {
  SocketStatus status = socket.StartConnect(target.address, target.port);
  if (status == SocketStatus::kWouldBlock) {
    switch (WaitBounded(socket, true, ex, PhaseMs(ex, kStackConnectMs))) {
      case SocketWait::kTimedOut:
        return HttpFailure::kTimedOut;
      case SocketWait::kFailed:
        return HttpFailure::kUnreachable;
      case SocketWait::kReady:
        status = socket.FinishConnect();
        break;
    }
  }
  if (status == SocketStatus::kDone) return HttpFailure::kNone;
  return status == SocketStatus::kRefused ? HttpFailure::kRefused : HttpFailure::kUnreachable;
}

// The request as one block, so that one send carries it whole (WinHTTP sends head and body
// apart, which Nagle's algorithm and delayed acknowledgements can hold apart by 40 ms). The
// road frames the body itself: a caller's own length or transfer coding would contradict it,
// and a caller's Host line replaces the road's.
std::string RequestBytes(const Exchange& ex, const RoadTarget& target) {
  const bool head = ex.method == "HEAD";
  std::string request = ex.method + " " + target.path + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : ex.headers) {
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding")) continue;
    host = host || EqualsNoCase(name, "Host");
    request.append(name).append(": ").append(value).append("\r\n");
  }
  if (!host) request.append("Host: ").append(target.host).append("\r\n");
  if (!head && (ex.method == "POST" || !ex.body.empty()))
    request.append("Content-Length: ").append(std::to_string(ex.body.size())).append("\r\n");
  request.append("\r\n");
  if (!head) request.append(ex.body);
  return request;
}

enum class Carried { kReply, kFailed, kNothingCame };

// One request out, its reply read into the reader. kNothingCame: the connection broke before
// any byte of a reply.
Carried Carry(RoadSocket& socket, const std::string& request, const Exchange& ex,
              HttpResponseReader& reader, HttpFailure& failure) {
  const int phaseMs = PhaseMs(ex, kStackIdleMs);
  const int idleMs = ex.replyTimeoutMs > phaseMs ? ex.replyTimeoutMs : phaseMs;
  for (std::size_t sent = 0; sent < request.size();) {
    std::size_t n = 0;
    const SocketStatus status = socket.Send(request.data() + sent, request.size() - sent, n);
    if (status == SocketStatus::kDone) {
      sent += n;
      continue;
    }
    if (status == SocketStatus::kWouldBlock) {
      const SocketWait wait = WaitBounded(socket, true, ex, idleMs);
      if (wait == SocketWait::kReady) continue;
      failure = wait == SocketWait::kTimedOut ? HttpFailure::kTimedOut : HttpFailure::kCutOff;
      return wait == SocketWait::kTimedOut ? Carried::kFailed : Carried::kNothingCame;
    }
    failure = HttpFailure::kCutOff;
    return Carried::kNothingCame;
  }
  std::string buffer(64 * 1024, '\0');
  bool anything = false;
  // A socket that says it is ready and then has nothing, again and again, is broken.
  int idleWakes = 0;
  while (reader.state() == HttpResponseReader::State::kMore) {
    const SocketWait wait = WaitBounded(socket, false, ex, idleMs);
    if (wait == SocketWait::kTimedOut) {
      failure = HttpFailure::kTimedOut;
      return Carried::kFailed;
    }
    std::size_t n = 0;
    const SocketStatus status = wait == SocketWait::kReady
                                    ? socket.Receive(buffer.data(), buffer.size(), n)
                                    : SocketStatus::kFailed;
    if (status == SocketStatus::kDone) {
      anything = true;
      idleWakes = 0;
      reader.Feed(std::string_view(buffer.data(), n));
      continue;
    }
    if (status == SocketStatus::kWouldBlock && ++idleWakes < 1000) continue;
    failure = HttpFailure::kCutOff;
    if (!anything) return Carried::kNothingCame;
    if (status != SocketStatus::kClosed) return Carried::kFailed;
    if (reader.End() != HttpResponseReader::State::kDone) return Carried::kFailed;
  }
  if (reader.state() == HttpResponseReader::State::kTooLarge) {
    failure = HttpFailure::kTooLarge;
    return Carried::kFailed;
  }
  if (reader.state() != HttpResponseReader::State::kDone) {
    failure = HttpFailure::kBadReply;
    return Carried::kFailed;
  }
  return Carried::kReply;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The road, with the platform's stack behind it for every exchange the road does not take.
// Redirects are followed here, as the stacks follow theirs: at most ten, POST turning into
// GET on 301, 302 and 303 as browsers do; one that leaves the road goes on over the stack.
class RoadTransport final : public Transport {
 public:
  void Run(Exchange& ex) override {
    for (int hop = 0;; ++hop) {
      RoadTarget target;
      if (!RoadTakes(ex, target)) {
        RunOnPlatform(ex);
        return;
      }
      RunOnRoad(ex, target);
      if (ex.noRedirect || !IsRedirect(ex.status)) return;
      const std::string next =
          ResolveLocation(ex.url, ResponseHeaderValue(ex.responseHeaders, "Location"));
      if (next.empty()) return;  // a redirect that names nowhere is the answer itself
      const int status = ex.status;
      ex.status = 0;
      ex.responseHeaders.clear();
      ex.responseBody.clear();
      if (hop == kMostRedirects) {
        ex.failure = HttpFailure::kBadReply;
        return;
      }
      if (ex.method == "POST" ? status != 307 && status != 308
                              : status == 303 && ex.method != "HEAD") {
        ex.method = "GET";
        ex.body.clear();
      }
      ex.url = next;
    }
  }

 private:
  void RunOnPlatform(Exchange& ex) {
    // Made at first need: a request object that only ever takes the road (one per command
    // to a phone) never pays for the stack.
    if (!platform_) platform_ = CreatePlatformTransport();
    if (!platform_) {
      ex.failure = HttpFailure::kUnreachable;
      return;
    }
    platform_->Run(ex);
  }

  std::unique_ptr<Transport> platform_;
};

}  // namespace

bool RoadTakes(const Exchange& ex, RoadTarget& target) {
  static constexpr std::string_view kScheme = "http://";
  if (!ex.proxy.empty()) return false;
  std::string_view url = ex.url;
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  if (authority.find('@') != std::string_view::npos) return false;  // credentials
  std::string_view host = authority;
  target.port = 80;
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + unsigned(c - '0');
    }
    if (number == 0 || number > 65535) return false;
    target.port = static_cast<std::uint16_t>(number);
  }
  if (!ParseDottedIpv4(host, target.address)) return false;
  target.host = std::string(host);
  if (target.port != 80) target.host.append(":").append(std::to_string(target.port));
  target.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  for (char c : target.path)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

std::string ResolveLocation(const std::string& from, std::string_view location) {
  location = TrimAscii(location);
  location = location.substr(0, location.find('#'));
  if (location.empty()) return {};
  // A scheme: letters first, then letters, digits, "+", "-" or ".", up to a ":".
  std::size_t i = 0;
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) ||
                                 location[i] == '+' || location[i] == '-' || location[i] == '.'))
    ++i;
  if (i > 0 && i < location.size() && location[i] == ':' &&
      std::isalpha(static_cast<unsigned char>(location[0])))
    return std::string(location);
  const std::size_t authorityEnd = from.find_first_of("/?#", 7);
  const std::string origin = from.substr(0, authorityEnd);
  if (location.substr(0, 2) == "//") return "http:" + std::string(location);
  if (location.front() == '/') return origin + std::string(location);
  std::string path = authorityEnd == std::string::npos ? std::string() : from.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path = "/";
  if (location.front() == '?') return origin + path + std::string(location);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

void RunOnRoad(Exchange& ex, const RoadTarget& target) {
  const std::string request = RequestBytes(ex, target);
  const ConnectionKey key{target.address, target.port};
  // A kept connection that the phone has dropped meanwhile breaks before any byte of a reply:
  // the request then goes once more on a new connection, as a browser does. That is the one
  // retry; a new connection gets none.
  for (int round = 0; round < 2; ++round) {
    RoadSocket socket;
    if (round == 0) {
      // A kept connection with something to read before a request went out holds a reply
      // nobody asked for (or the phone's close): taken as the next command's answer, it
      // would put every later command one reply behind. It is closed with its entry.
      while (std::optional<RoadSocket> idle = KeptConnections().Take(key)) {
        if (!idle->Quiet()) continue;
        socket = std::move(*idle);
        break;
      }
    }
    const bool kept = static_cast<bool>(socket);
    if (!kept) {
      round = 1;
      if (const HttpFailure failure = Connect(socket, target, ex); failure != HttpFailure::kNone) {
        ex.failure = failure;
        return;
      }
    }
    HttpResponseReader reader(ex.method == "HEAD", ex.maxResponseBytes);
    HttpFailure failure = HttpFailure::kNone;
    const Carried carried = Carry(socket, request, ex, reader, failure);
    if (carried == Carried::kNothingCame && kept) continue;
    if (carried != Carried::kReply) {
      // Given up: the phone must not get the rest of this request later.
      socket.Abandon();
      ex.failure = failure;
      return;
    }
    if (PastDeadline(ex)) {
      ex.failure = HttpFailure::kTimedOut;
      return;
    }
    ex.status = reader.status();
    ex.responseHeaders = reader.headers();
    ex.responseBody = std::move(reader.body());
    if (reader.ConnectionReusable()) KeptConnections().Give(key, std::move(socket));
    return;
  }
}

std::unique_ptr<Transport> CreateTransport() { return std::make_unique<RoadTransport>(); }

}  // namespace zorulua::http_detail
