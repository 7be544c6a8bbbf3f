// Blocking TCP for tests, on POSIX sockets or Winsock: a client socket with time-outs, a
// listening socket on loopback, and a raw HTTP/1.1 exchange over them, byte for byte as the
// test writes it.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsupport {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
inline void CloseHandle_(SocketHandle s) { closesocket(s); }
inline int PollOne(SocketHandle s, short events, int ms) {
  WSAPOLLFD p{s, events, 0};
  return WSAPoll(&p, 1, ms);
}
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
inline void EnsureSockets() { static WinsockUp up; }
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
inline void CloseHandle_(SocketHandle s) { ::close(s); }
inline int PollOne(SocketHandle s, short events, int ms) {
  pollfd p{s, events, 0};
  return ::poll(&p, 1, ms);
}
inline void EnsureSockets() {}
#endif

// A peer that has closed must not end the test with SIGPIPE.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// A TCP socket that programs the test starts later do not inherit.
inline SocketHandle NewTcpSocket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  return ::socket(AF_INET, SOCK_STREAM, 0);
#endif
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class Socket {
 public:
  Socket() { EnsureSockets(); }
  explicit Socket(SocketHandle s) : s_(s) { EnsureSockets(); }
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = kNoSocket; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      s_ = o.s_;
      o.s_ = kNoSocket;
    }
    return *this;
  }

  bool Connect(int port) { return Connect("127.0.0.1", port); }
  // host: a dotted IPv4 address (loopback, or one inside a test's own namespace).
  // from: the local address to send from ("" for the system's choice), e.g. another
  // loopback address standing for another host of the LAN.
  bool Connect(const std::string& host, int port, const std::string& from = "") {
    Close();
    closedByPeer_ = false;
    s_ = NewTcpSocket();
    if (s_ == kNoSocket) return false;
    int one = 1;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (!from.empty()) {
      sockaddr_in local = Loopback(0);
      if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
          ::bind(s_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    }
    sockaddr_in a = Loopback(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    return ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  // In pieces of at most 1 MB: under Wine one blocking send of a whole 20 MB never returns
  // once the peer has gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      int n = ::send(s_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)),
                     kSendFlags);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `want` bytes have come, the peer closes, or timeoutMs passes.
  std::string Receive(std::size_t want, int timeoutMs) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < want) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || PollOne(s_, POLLIN, left) <= 0) break;
      int n = ::recv(s_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Whatever is there within timeoutMs, at most want bytes: one read's worth or nothing.
  std::string ReceiveSome(std::size_t want, int timeoutMs) {
    if (PollOne(s_, POLLIN, timeoutMs) <= 0) return {};
    std::string out(std::min<std::size_t>(want, 65536), '\0');
    int n = ::recv(s_, out.data(), static_cast<int>(out.size()), 0);
    if (n <= 0) {
      closedByPeer_ = true;
      return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // True when the peer closed within timeoutMs (whatever it sent first is dropped).
  bool WaitPeerClosed(int timeoutMs) {
    Receive(static_cast<std::size_t>(-1), timeoutMs);
    return closedByPeer_;
  }

  // A send that the peer does not take within ms gives up (Send returns false).
  void SetSendTimeout(int ms) {
#ifdef _WIN32
    DWORD v = static_cast<DWORD>(ms);
#else
    timeval v{ms / 1000, (ms % 1000) * 1000};
#endif
    setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
  }

  // Ends the sending side (the peer reads the end) before the socket is closed.
  void ShutdownSend() {
#ifdef _WIN32
    if (s_ != kNoSocket) ::shutdown(s_, SD_SEND);
#else
    if (s_ != kNoSocket) ::shutdown(s_, SHUT_WR);
#endif
  }
  void Close() {
    if (s_ != kNoSocket) CloseHandle_(s_);
    s_ = kNoSocket;
  }
  SocketHandle Handle() const { return s_; }

 private:
  SocketHandle s_ = kNoSocket;
  bool closedByPeer_ = false;
};

// A listening socket on 127.0.0.1, or another loopback address; port 0 takes any free port.
class Listener {
 public:
  Listener() { EnsureSockets(); }
  ~Listener() { Close(); }
  bool Listen(int port = 0, const char* address = nullptr) {
    s_ = NewTcpSocket();
    if (s_ == kNoSocket) return false;
    sockaddr_in a = Loopback(port);
    if (address && inet_pton(AF_INET, address, &a.sin_addr) != 1) return false;
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (::listen(s_, 64) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
  }
  int Port() const { return port_; }
  SocketHandle Handle() const { return s_; }
  // Waits up to timeoutMs for a connection.
  bool Accept(Socket& out, int timeoutMs) {
    if (PollOne(s_, POLLIN, timeoutMs) <= 0) return false;
#ifdef SOCK_CLOEXEC
    SocketHandle c = ::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
#else
    SocketHandle c = ::accept(s_, nullptr, nullptr);
#endif
    if (c == kNoSocket) return false;
    out = Socket(c);
    return true;
  }
  void Close() {
    if (s_ != kNoSocket) CloseHandle_(s_);
    s_ = kNoSocket;
  }

 private:
  SocketHandle s_ = kNoSocket;
  int port_ = 0;
};

// A loopback port with nothing listening on it (bound once, then let go).
inline int UnusedPort() {
  Listener l;
  l.Listen(0);
  return l.Port();
}

struct HttpReply {
  int status = 0;  // 0: no complete head came
  std::string head;
  std::string body;
};

// Reads one response from s (a 100 Continue before it is skipped): its body framed by
// Content-Length, or else up to the close. buf keeps what came after it, for the next.
inline HttpReply ReadReply(Socket& s, std::string& buf,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  HttpReply r;
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto more = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    std::string got = s.ReceiveSome(65536, static_cast<int>(left));
    buf += got;
    return !got.empty();
  };
  for (;;) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return r;
    }
    r.head = buf.substr(0, headEnd);
    r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
    buf.erase(0, headEnd + 4);
    if (r.status != 100) break;
  }
  size_t cl = r.head.find("Content-Length: ");
  if (cl == std::string::npos) {
    while (more()) {
    }
    r.body = buf;
    buf.clear();
    return r;
  }
  size_t len = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < len) {
    if (!more()) break;
  }
  r.body = buf.substr(0, std::min(len, buf.size()));
  buf.erase(0, r.body.size());
  return r;
}

// One request on a new connection, closed after the reply.
inline HttpReply Post(const std::string& host, int port, const std::string& path,
                      const std::string& body, const std::string& method = "POST",
                      const std::string& from = "") {
  Socket s;
  if (!s.Connect(host, port, from)) return {};
  s.Send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string buf;
  return ReadReply(s, buf);
}

}  // namespace testsupport
