#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "http/road_socket.h"

namespace zorulua::http_detail {

struct RoadSocket::Impl {
  int fd = -1;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

SocketStatus ConnectError(int error) {
  return error == ECONNREFUSED ? SocketStatus::kRefused : SocketStatus::kUnreachable;
}

// EWOULDBLOCK is EAGAIN on Linux.
bool Pending(int error) { return error == EAGAIN || error == EINTR; }

}  // namespace

RoadSocket::RoadSocket() = default;
RoadSocket::~RoadSocket() = default;
RoadSocket::RoadSocket(RoadSocket&&) noexcept = default;
RoadSocket& RoadSocket::operator=(RoadSocket&&) noexcept = default;

RoadSocket::operator bool() const { return impl_ && impl_->fd >= 0; }

SocketStatus RoadSocket::StartConnect(std::uint32_t address, std::uint16_t port) {
  impl_ = std::make_unique<Impl>();
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (impl_->fd < 0) return SocketStatus::kUnreachable;
  const int on = 1;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return SocketStatus::kDone;
  return errno == EINPROGRESS ? SocketStatus::kWouldBlock : ConnectError(errno);
}

SocketStatus RoadSocket::FinishConnect() {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return error == 0 ? SocketStatus::kDone : ConnectError(error);
}

SocketWait RoadSocket::Wait(bool write, int ms) {
  pollfd p{impl_->fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SocketWait::kFailed;
  return n == 0 ? SocketWait::kTimedOut : SocketWait::kReady;
}

SocketStatus RoadSocket::Send(const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  // No SIGPIPE for a peer that has gone: the program would end.
  const ssize_t n = ::send(impl_->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    done = static_cast<std::size_t>(n);
    return SocketStatus::kDone;
  }
  return Pending(errno) ? SocketStatus::kWouldBlock : SocketStatus::kFailed;
}

SocketStatus RoadSocket::Receive(char* data, std::size_t size, std::size_t& done) {
  done = 0;
  const ssize_t n = ::recv(impl_->fd, data, size, 0);
  if (n > 0) {
    done = static_cast<std::size_t>(n);
    return SocketStatus::kDone;
  }
  if (n == 0) return SocketStatus::kClosed;
  return Pending(errno) ? SocketStatus::kWouldBlock : SocketStatus::kFailed;
}

bool RoadSocket::Quiet() const {
  if (!*this) return false;
  pollfd p{impl_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void RoadSocket::Abandon() {
  if (!*this) return;
  const linger reset{1, 0};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  impl_.reset();
}

}  // namespace zorulua::http_detail
