// Test helpers for the phone simulator: start it as a child process and read its console,
// encode uploads, raw HTTP to it (support/loopback_tcp.h), namespace LANs to run it in
// (support/netns.h), and plain UDP sockets for its discovery responder. A server for its
// scripts' posts is support/scripted_http_server.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_tcp.h"
#include "support/netns.h"
#include "base/codecs.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string Base64(std::string_view in) { return zorulua::Base64Encode(in); }

// The simulator as a child process; its console is read line by line.
class PhoneProcess : public ChildProcess {
 public:
  // prefix: words put before the program, e.g. {"ip", "netns", "exec", "ns1"}.
  explicit PhoneProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& prefix = {})
      : ChildProcess(CommandLine(args, prefix)) {}

  // The port from "<what> listening on ADDR:PORT", 0 when it did not come up.
  int ListeningPort(const std::string& what = "command service",
                    std::chrono::milliseconds timeout = 5000ms) {
    auto line = WaitForLine(what + " listening on ", timeout);
    if (!line) return 0;
    size_t colon = line->find(':', line->find("listening on "));
    return std::atoi(line->c_str() + colon + 1);
  }

 private:
  static std::vector<std::string> CommandLine(const std::vector<std::string>& args,
                                              const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(ZORULUA_PHONE_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// A UDP socket bound to addr:port (port 0: any); -1 on failure.
inline int UdpSocket(const std::string& addr, int port, bool broadcast = false) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline bool SendTo(int fd, const std::string& addr, int port, const std::string& data) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(data.size());
}

// Every datagram that arrives within the time.
inline std::vector<std::string> ReceiveAll(int fd, std::chrono::milliseconds within) {
  std::vector<std::string> got;
  auto until = Clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace testsupport
