#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace phone {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxResponse = 16 * 1024 * 1024;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Url {
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
};

bool ParseUrl(const std::string& url, Url& out, std::string& error) {
  std::string rest;
  if (Lower(url.substr(0, 7)) == "http://") {
    rest = url.substr(7);
  } else {
    error = "only http:// URLs are supported";
    return false;
  }
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    out.path = rest.substr(slash);
    if (out.path[0] != '/') out.path = "/" + out.path;
    size_t hash = out.path.find('#');
    if (hash != std::string::npos) out.path.resize(hash);
  }
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    std::string p = authority.substr(colon + 1);
    authority.resize(colon);
    if (!p.empty()) {
      if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(p) == 0 || std::stoul(p) > 65535) {
        error = "bad port in URL";
        return false;
      }
      out.port = static_cast<uint16_t>(std::stoul(p));
    }
  }
  if (authority.empty()) {
    error = "no host in URL";
    return false;
  }
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
      error = "bad host in URL";
      return false;
    }
  }
  out.host = authority;
  for (char c : out.path) {
    if (c == '\r' || c == '\n' || c == ' ') {
      error = "bad path in URL";
      return false;
    }
  }
  return true;
}

// Waits for the socket in slices so that a stop is noticed within a few tens of ms.
// Returns 1 when ready, 0 on time-out, -1 on cancel or error.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& cancel,
            HttpClientResult& result) {
  for (;;) {
    if (cancel) {
      result.cancelled = true;
      result.error = "stopped";
      return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.error = "timed out";
      return 0;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (r < 0 && errno != EINTR) {
      result.error = std::strerror(errno);
      return -1;
    }
    if (r > 0) return 1;
  }
}

bool DecodeChunked(std::string_view in, std::string& out, bool& complete) {
  complete = false;
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return true;
    std::string_view line = in.substr(pos, lf - pos);
    size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.size() > 8) return false;
    size_t size = 0;
    for (char c : line) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      size = size * 16 + static_cast<size_t>(d);
    }
    pos = lf + 1;
    if (size == 0) {
      complete = true;
      return true;
    }
    if (in.size() - pos < size) return true;
    out.append(in.substr(pos, size));
    pos += size;
    if (in.size() - pos >= 2 && in.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (in.size() - pos >= 1 && in[pos] == '\n') {
      pos += 1;
    } else if (in.size() - pos < 2) {
      return true;
    } else {
      return false;
    }
  }
}

std::string& PostSource() {
  static std::string source;
  return source;
}

}  // namespace

void SetPostSource(const std::string& address) {
  PostSource() = address == "0.0.0.0" ? std::string() : address;
}

HttpClientResult HttpPost(const std::string& url, double timeoutSeconds,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, const std::atomic<bool>& cancel) {
  HttpClientResult result;
  Url u;
  if (!ParseUrl(url, u, result.error)) return result;
  if (!(timeoutSeconds > 0)) timeoutSeconds = 1;
  if (timeoutSeconds > 3600) timeoutSeconds = 3600;
  auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(u.port);
  if (inet_pton(AF_INET, u.host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(u.host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      result.error = "cannot resolve " + u.host;
      return result;
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // A source that cannot be bound leaves the choice to the system: the post still goes.
  if (!PostSource().empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, PostSource().c_str(), &from.sin_addr) == 1)
      (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }

  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      result.error = std::strerror(errno);
      return result;
    }
    if (WaitFor(fd, POLLOUT, deadline, cancel, result) <= 0) return result;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      result.error = std::strerror(err);
      return result;
    }
  }

  std::string request = "POST " + u.path + " HTTP/1.1\r\n";
  std::string hostHeader = u.host + (u.port == 80 ? "" : ":" + std::to_string(u.port));
  bool haveType = false;
  request += "Host: " + hostHeader + "\r\n";
  for (const auto& [k, v] : headers) {
    std::string key = Lower(k);
    if (key == "host" || key == "content-length" || key == "connection" ||
        key == "transfer-encoding")
      continue;
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      continue;  // a header that would split the request is dropped
    if (key == "content-type") haveType = true;
    request += k + ": " + v + "\r\n";
  }
  if (!haveType) request += "Content-Type: application/x-www-form-urlencoded\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request.append(body);

  std::string_view out = request;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (WaitFor(fd, POLLOUT, deadline, cancel, result) <= 0) return result;
        continue;
      }
      result.error = std::strerror(errno);
      return result;
    }
    out.remove_prefix(static_cast<size_t>(n));
  }

  std::string in;
  size_t headEnd = std::string::npos, bodyStart = 0;
  int status = 0;
  long long contentLength = -1;
  bool chunked = false;
  bool closed = false;
  for (;;) {
    if (headEnd == std::string::npos) {
      size_t p = in.find("\r\n\r\n");
      if (p != std::string::npos) {
        headEnd = p;
        bodyStart = p + 4;
      } else if ((p = in.find("\n\n")) != std::string::npos) {
        headEnd = p;
        bodyStart = p + 2;
      }
      if (headEnd != std::string::npos) {
        std::string head = in.substr(0, headEnd);
        size_t eol = head.find('\n');
        std::string first = head.substr(0, eol);
        if (first.rfind("HTTP/", 0) != 0 || first.size() < 12) {
          result.error = "not an HTTP response";
          return result;
        }
        status = std::atoi(first.c_str() + first.find(' ') + 1);
        if (status == 100) {  // an interim answer: drop it and read on
          in.erase(0, bodyStart);
          headEnd = std::string::npos;
          continue;
        }
        while (eol != std::string::npos) {
          size_t start = eol + 1;
          eol = head.find('\n', start);
          std::string line =
              head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string k = line.substr(0, colon);
          std::string v = line.substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
          while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
          if (Lower(k) == "content-length") contentLength = std::atoll(v.c_str());
          if (Lower(k) == "transfer-encoding" && Lower(v).find("chunked") != std::string::npos)
            chunked = true;
          result.headers.emplace_back(k, v);
        }
      }
    }
    if (headEnd != std::string::npos) {
      std::string_view rest(in.data() + bodyStart, in.size() - bodyStart);
      if (chunked) {
        bool complete = false;
        if (!DecodeChunked(rest, result.body, complete)) {
          result.error = "bad chunked response";
          return result;
        }
        if (complete || closed) break;
      } else if (contentLength >= 0) {
        if (static_cast<long long>(rest.size()) >= contentLength) {
          result.body = std::string(rest.substr(0, static_cast<size_t>(contentLength)));
          break;
        }
        if (closed) {
          result.error = "connection closed before the end of the response";
          return result;
        }
      } else if (closed || status == 204 || status == 304) {
        result.body = std::string(rest);
        break;
      }
    } else if (closed) {
      result.error = in.empty() ? "connection closed without a response" : "truncated response";
      return result;
    }
    if (in.size() > kMaxResponse) {
      result.error = "response too large";
      return result;
    }
    int w = WaitFor(fd, POLLIN, deadline, cancel, result);
    if (w <= 0) return result;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (headEnd == std::string::npos) {
        result.error = std::strerror(errno);
        return result;
      }
      closed = true;
      continue;
    }
    if (n == 0) {
      closed = true;
      continue;
    }
    in.append(chunk, static_cast<size_t>(n));
  }
  result.status = status;
  return result;
}

}  // namespace phone
