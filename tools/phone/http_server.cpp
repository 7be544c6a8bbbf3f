#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "console.h"
#include "sockets.h"

namespace phone {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string JsonError(int status, std::string_view message) {
  // Only fixed ASCII messages reach here, so no escaping is needed.
  return "{\"code\":1,\"message\":\"" + std::string(message) +
         "\",\"status\":" + std::to_string(status) + "}";
}

// Reads a decimal that fits in a size_t; false on anything else.
bool ParseSize(std::string_view s, size_t& out, int base = 10) {
  if (s.empty() || s.size() > 16) return false;
  size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  out = v;
  return true;
}

// Finds the end of a line starting at pos; returns npos when incomplete. Sets next to the
// position after the line break (CRLF or a bare LF).
size_t FindLineEnd(const std::string& buf, size_t pos, size_t& next) {
  size_t lf = buf.find('\n', pos);
  if (lf == std::string::npos) return std::string::npos;
  next = lf + 1;
  return (lf > pos && buf[lf - 1] == '\r') ? lf - 1 : lf;
}

// Decodes a chunked body as it arrives. Feed() consumes what it can from buf starting at
// pos and keeps its place, so a large body is not rescanned on every read.
class ChunkedDecoder {
 public:
  enum class Result { kNeedMore, kDone, kBad, kTooLarge };

  Result Feed(const std::string& buf, size_t& pos, std::string& body, size_t maxBody) {
    for (;;) {
      switch (state_) {
        case State::kSize: {
          size_t next;
          size_t end = FindLineEnd(buf, pos, next);
          if (end == std::string::npos)
            return buf.size() - pos > 1024 ? Result::kBad : Result::kNeedMore;
          std::string_view line(buf.data() + pos, end - pos);
          size_t semi = line.find(';');
          if (semi != std::string_view::npos) line = line.substr(0, semi);
          line = Trim(line);
          size_t size;
          if (!ParseSize(line, size, 16)) return Result::kBad;
          pos = next;
          if (size == 0) {
            state_ = State::kTrailer;
          } else {
            if (body.size() + size > maxBody) return Result::kTooLarge;
            remaining_ = size;
            state_ = State::kData;
          }
          break;
        }
        case State::kData: {
          size_t take = std::min(remaining_, buf.size() - pos);
          body.append(buf, pos, take);
          pos += take;
          remaining_ -= take;
          if (remaining_ > 0) return Result::kNeedMore;
          state_ = State::kDataEnd;
          break;
        }
        case State::kDataEnd: {
          size_t next;
          size_t end = FindLineEnd(buf, pos, next);
          if (end == std::string::npos)
            return buf.size() - pos > 2 ? Result::kBad : Result::kNeedMore;
          if (end != pos) return Result::kBad;
          pos = next;
          state_ = State::kSize;
          break;
        }
        case State::kTrailer: {
          size_t next;
          size_t end = FindLineEnd(buf, pos, next);
          if (end == std::string::npos)
            return buf.size() - pos > 8192 ? Result::kBad : Result::kNeedMore;
          bool empty = end == pos;
          pos = next;
          if (empty) return Result::kDone;  // trailers end with an empty line
          break;
        }
      }
    }
  }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer };
  State state_ = State::kSize;
  size_t remaining_ = 0;
};

}  // namespace

const char* HttpReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string HttpRequest::Header(std::string_view name) const {
  std::string key = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == key) return v;
  }
  return {};
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::string& address, uint16_t port, HttpHandler handler,
                       HttpLimits limits, std::string& error) {
  handler_ = std::move(handler);
  limits_ = limits;
  sockaddr_in sa{};
  listenFd_ = OpenBoundIpv4Socket(address, port, SOCK_STREAM, sa, error);
  if (listenFd_ < 0) return false;
  if (::listen(listenFd_, 64) != 0) {
    error =
        "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(sa.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  // A handler may be waiting for a script to stop; give it a bounded time.
  allClosed_.wait_for(lock, std::chrono::seconds(3), [this] { return connections_.empty(); });
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::string peerText = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (static_cast<int>(connections_.size()) >= limits_.maxConnections) {
        std::string body = JsonError(503, "too many connections");
        std::string head =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
            "charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        SendAll(fd, head + body);
        ::close(fd);
        continue;
      }
      connections_.insert(fd);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([this, fd, peerText] { Serve(fd, peerText); }).detach();
  }
}

void HttpServer::Serve(int fd, std::string peer) {
  std::string buf;
  bool keepAlive = true;

  auto respond = [&](const HttpResponse& resp, bool close) {
    std::string head =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + HttpReason(resp.status) + "\r\n";
    if (!resp.contentType.empty()) head += "Content-Type: " + resp.contentType + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    return SendAll(fd, head + resp.body);
  };
  auto refuse = [&](int status, std::string_view message) {
    ConsoleLine("http " + peer + ": refused with " + std::to_string(status) + " (" +
                std::string(message) + ")");
    HttpResponse resp;
    resp.status = status;
    resp.body = JsonError(status, message);
    respond(resp, true);
    keepAlive = false;
  };

  // Waits for more bytes until the deadline; false when the peer closed, on error, on
  // shutdown or when the time ran out (timedOut tells which).
  auto readMore = [&](Clock::time_point deadline, bool& timedOut) {
    timedOut = false;
    char chunk[64 * 1024];
    while (!stopping_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  };

  while (keepAlive && !stopping_) {
    // Skip blank lines between requests, as RFC 9112 allows.
    size_t lead = 0;
    auto idleDeadline = Clock::now() + std::chrono::seconds(limits_.idleSeconds);
    auto requestDeadline = idleDeadline;
    size_t headerEnd = std::string::npos, bodyStart = 0;
    bool timedOut = false;
    bool started = false;
    for (;;) {
      while (lead < buf.size() && (buf[lead] == '\r' || buf[lead] == '\n')) ++lead;
      if (lead > 0) {
        buf.erase(0, lead);
        lead = 0;
      }
      if (!buf.empty() && !started) {
        started = true;
        requestDeadline = Clock::now() + std::chrono::seconds(limits_.requestSeconds);
      }
      size_t crlf = buf.find("\r\n\r\n");
      size_t lflf = buf.find("\n\n");
      if (crlf != std::string::npos && (lflf == std::string::npos || crlf < lflf)) {
        headerEnd = crlf;
        bodyStart = crlf + 4;
      } else if (lflf != std::string::npos) {
        headerEnd = lflf;
        bodyStart = lflf + 2;
      }
      if (headerEnd != std::string::npos) break;
      if (buf.size() > limits_.maxHeaderBytes) {
        refuse(431, "request head too large");
        break;
      }
      if (!readMore(started ? requestDeadline : idleDeadline, timedOut)) {
        if (timedOut && started) refuse(408, "request timed out");
        keepAlive = false;
        break;
      }
    }
    if (!keepAlive || headerEnd == std::string::npos) break;
    if (headerEnd > limits_.maxHeaderBytes) {
      refuse(431, "request head too large");
      break;
    }

    HttpRequest req;
    req.peer = peer;
    {
      std::string_view head(buf.data(), headerEnd);
      size_t eol = head.find('\n');
      std::string_view line = Trim(head.substr(0, eol));
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) {
        refuse(400, "bad request line");
        break;
      }
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(Trim(line.substr(sp1 + 1, sp2 - sp1 - 1)));
      req.version = std::string(line.substr(sp2 + 1));
      if (req.version.rfind("HTTP/", 0) != 0 || req.target.empty()) {
        refuse(400, "bad request line");
        break;
      }
      if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        refuse(505, "HTTP version not supported");
        break;
      }
      bool bad = false;
      while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 1);
        eol = head.find('\n');
        std::string_view h = head.substr(0, eol);
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) continue;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          bad = true;
          break;
        }
        req.headers.emplace_back(std::string(Trim(h.substr(0, colon))),
                                 std::string(Trim(h.substr(colon + 1))));
      }
      if (bad) {
        refuse(400, "bad header line");
        break;
      }
    }
    // The path: strip an absolute form's scheme and authority, then the query.
    {
      std::string t = req.target;
      size_t scheme = t.find("://");
      if (scheme != std::string::npos && t[0] != '/') {
        size_t slash = t.find('/', scheme + 3);
        t = slash == std::string::npos ? "/" : t.substr(slash);
      }
      size_t q = t.find_first_of("?#");
      if (q != std::string::npos) t.resize(q);
      req.path = t;
    }

    std::string connection = Lower(req.Header("Connection"));
    if (req.version == "HTTP/1.0") {
      keepAlive = connection.find("keep-alive") != std::string::npos;
    } else {
      keepAlive = connection.find("close") == std::string::npos;
    }

    std::string te = Lower(req.Header("Transfer-Encoding"));
    bool chunked = false;
    size_t contentLength = 0;
    if (!te.empty() && te != "identity") {
      if (te != "chunked") {
        refuse(501, "transfer encoding not supported");
        break;
      }
      chunked = true;
    } else {
      std::string cl;
      bool badLength = false;
      for (const auto& [k, v] : req.headers) {
        if (Lower(k) != "content-length") continue;
        if (!cl.empty() && cl != v) badLength = true;
        cl = v;
      }
      if (badLength || (!cl.empty() && !ParseSize(cl, contentLength))) {
        refuse(400, "bad Content-Length");
        break;
      }
    }
    if (contentLength > limits_.maxBodyBytes) {
      refuse(413, "request body too large");
      break;
    }
    if (Lower(req.Header("Expect")) == "100-continue" && req.version == "HTTP/1.1" &&
        (chunked || contentLength > 0) && buf.size() == bodyStart) {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }

    size_t consumed = 0;
    bool failed = false;
    if (chunked) {
      ChunkedDecoder decoder;
      size_t pos = bodyStart;
      for (;;) {
        auto r = decoder.Feed(buf, pos, req.body, limits_.maxBodyBytes);
        if (r == ChunkedDecoder::Result::kDone) break;
        if (r == ChunkedDecoder::Result::kBad) {
          refuse(400, "bad chunked body");
          failed = true;
          break;
        }
        if (r == ChunkedDecoder::Result::kTooLarge) {
          refuse(413, "request body too large");
          failed = true;
          break;
        }
        if (!readMore(requestDeadline, timedOut)) {
          if (timedOut) refuse(408, "request timed out");
          failed = true;
          break;
        }
      }
      consumed = pos;
    } else {
      while (buf.size() - bodyStart < contentLength) {
        if (!readMore(requestDeadline, timedOut)) {
          if (timedOut) refuse(408, "request timed out");
          failed = true;
          break;
        }
      }
      if (!failed) req.body = buf.substr(bodyStart, contentLength);
      consumed = bodyStart + contentLength;
    }
    if (failed) break;
    buf.erase(0, consumed);

    HttpResponse resp;
    try {
      resp = handler_(req);
    } catch (const std::exception& e) {
      ConsoleLine(std::string("http " + peer + ": handler failed: ") + e.what());
      resp = HttpResponse{};
      resp.status = 500;
      resp.body = JsonError(500, "internal error");
    }
    if (stopping_) keepAlive = false;
    if (!respond(resp, !keepAlive)) break;
  }

  // Read what the client still sends for a moment before closing, so that a refusal sent
  // while its body was on the way is not lost to a reset.
  ::shutdown(fd, SHUT_WR);
  auto lingerUntil = Clock::now() + std::chrono::milliseconds(500);
  size_t drained = 0;
  while (!stopping_ && drained < limits_.maxBodyBytes && Clock::now() < lingerUntil) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char sink[16384];
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd);
  connections_.erase(fd);
  if (connections_.empty()) allClosed_.notify_all();
}

}  // namespace phone
