// The one way the simulator's servers open their IPv4 socket: address parsed, socket made
// (close-on-exec, address reuse on), bound to address:port, with a readable error.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace phone {

// Returns the bound socket, or -1 with error set. sa receives the bound address (port 0
// becomes the port the system chose).
inline int OpenBoundIpv4Socket(const std::string& address, uint16_t port, int type, sockaddr_in& sa,
                               std::string& error) {
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = "cannot bind " + std::string(type == SOCK_DGRAM ? "UDP " : "TCP ") + address + ":" +
            std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return fd;
}

}  // namespace phone
