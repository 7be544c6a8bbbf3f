// Several phone simulators on loopback addresses of their own that share one command port,
// as phones on a LAN do: each posts its log lines from its own address.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

// prefix + first, prefix + (first+1), ...: "127.0.0." 2 3 gives 127.0.0.2 … 127.0.0.4.
inline std::vector<std::string> LoopbackAddresses(const std::string& prefix, int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(first + i));
  return out;
}

// A prefix of 127/8 that parallel test processes do not share.
inline std::string ProcessLoopbackPrefix() {
  return "127.77." + std::to_string(getpid() % 250 + 1) + ".";
}

class PhoneRack {
 public:
  // Starts one simulator per address on one port the system found free; a few tries when
  // another program takes the port meanwhile. `extra` goes to every simulator.
  PhoneRack(const std::vector<std::string>& addresses, const std::filesystem::path& dir,
            const std::vector<std::string>& extra = {})
      : addresses_(addresses) {
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      phones_.clear();
      port_ = FreePort(addresses.front());
      started_ = port_ > 0;
      for (std::size_t i = 0; started_ && i < addresses.size(); ++i) {
        const std::filesystem::path scripts = dir / ("phone" + std::to_string(i));
        std::filesystem::create_directories(scripts);
        std::vector<std::string> argv = {
            ZORULUA_PHONE_EXE,     "--bind",         addresses[i],   "--port",
            std::to_string(port_), "--no-discovery", "--script-dir", scripts.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        phones_.push_back(std::make_unique<ChildProcess>(
            argv, (dir / ("phone" + std::to_string(i) + ".log")).string()));
        started_ = phones_.back()->WaitForOutput(
            "command service listening on " + addresses[i] + ":", 10000);
      }
    }
  }
  ~PhoneRack() {
    for (auto& phone : phones_) {
      phone->Signal(SIGTERM);
      phone->Wait(5000);
    }
  }

  bool Started() const { return started_; }
  int Port() const { return port_; }
  const std::vector<std::string>& Addresses() const { return addresses_; }
  ChildProcess& Phone(std::size_t i) { return *phones_.at(i); }

 private:
  static int FreePort(const std::string& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
    close(fd);
    return port;
  }

  std::vector<std::string> addresses_;
  std::vector<std::unique_ptr<ChildProcess>> phones_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace testsupport
