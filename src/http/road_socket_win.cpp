#include <winsock2.h>
#include <ws2tcpip.h>

#include "http/road_socket.h"
#include "platform/handles.h"

namespace zorulua::http_detail {

struct RoadSocket::Impl {
  UniqueSocket socket;
};

namespace {

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SocketStatus ConnectError(int error) {
  return error == WSAECONNREFUSED ? SocketStatus::kRefused : SocketStatus::kUnreachable;
}

}  // namespace

RoadSocket::RoadSocket() = default;
RoadSocket::~RoadSocket() = default;
RoadSocket::RoadSocket(RoadSocket&&) noexcept = default;
RoadSocket& RoadSocket::operator=(RoadSocket&&) noexcept = default;

RoadSocket::operator bool() const { return impl_ && impl_->socket; }

SocketStatus RoadSocket::StartConnect(std::uint32_t address, std::uint16_t port) {
  impl_ = std::make_unique<Impl>();
  if (!WinsockReady()) return SocketStatus::kUnreachable;
  impl_->socket.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const SOCKET s = impl_->socket.get();
  if (!impl_->socket) return SocketStatus::kUnreachable;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return SocketStatus::kUnreachable;
  BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return SocketStatus::kDone;
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK ? SocketStatus::kWouldBlock : ConnectError(error);
}

SocketStatus RoadSocket::FinishConnect() {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(impl_->socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                 &size) != 0)
    error = WSAGetLastError();
  return error == 0 ? SocketStatus::kDone : ConnectError(error);
}

// One select, as each socket call under Wine is a round trip to its server: a read that would
// find nothing yet is one wasted. A connection that fails shows in the exception set.
SocketWait RoadSocket::Wait(bool write, int ms) {
  const SOCKET s = impl_->socket.get();
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
  if (n < 0) return SocketWait::kFailed;
  return n == 0 ? SocketWait::kTimedOut : SocketWait::kReady;
}

SocketStatus RoadSocket::Send(const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  const int chunk = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
  const int n = send(impl_->socket.get(), data, chunk, 0);
  if (n >= 0) {
    done = static_cast<std::size_t>(n);
    return SocketStatus::kDone;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? SocketStatus::kWouldBlock : SocketStatus::kFailed;
}

SocketStatus RoadSocket::Receive(char* data, std::size_t size, std::size_t& done) {
  done = 0;
  const int chunk = static_cast<int>(size < (1u << 30) ? size : (1u << 30));
  const int n = recv(impl_->socket.get(), data, chunk, 0);
  if (n > 0) {
    done = static_cast<std::size_t>(n);
    return SocketStatus::kDone;
  }
  if (n == 0) return SocketStatus::kClosed;
  return WSAGetLastError() == WSAEWOULDBLOCK ? SocketStatus::kWouldBlock : SocketStatus::kFailed;
}

bool RoadSocket::Quiet() const {
  if (!*this) return false;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(impl_->socket.get(), &set);
  timeval none{0, 0};
  return select(0, &set, nullptr, nullptr, &none) == 0;
}

void RoadSocket::Abandon() {
  if (!*this) return;
  const linger reset{1, 0};
  setsockopt(impl_->socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
             sizeof reset);
  impl_.reset();
}

}  // namespace zorulua::http_detail
