// Blocking loopback TCP for tests, on POSIX sockets or Winsock: a client socket with
// time-outs, and a listening socket. Loopback only.
#pragma once
#include <chrono>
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

  bool Connect(int port) {
    Close();
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s_ == kNoSocket) return false;
    int one = 1;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = Loopback(port);
    return ::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      int n = ::send(s_, data.data(), static_cast<int>(data.size()), 0);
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

  // True when the peer closed within timeoutMs (whatever it sent first is dropped).
  bool WaitPeerClosed(int timeoutMs) {
    Receive(static_cast<std::size_t>(-1), timeoutMs);
    return closedByPeer_;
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
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  // Waits up to timeoutMs for a connection.
  bool Accept(Socket& out, int timeoutMs) {
    if (PollOne(s_, POLLIN, timeoutMs) <= 0) return false;
    SocketHandle c = ::accept(s_, nullptr, nullptr);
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

}  // namespace testsupport
