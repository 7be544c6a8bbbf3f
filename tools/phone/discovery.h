// The discovery responder: answers {"ip":..,"port":..} datagrams with this phone's address
// on the interface the request came in on and its display name.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace phone {

class DiscoveryResponder {
 public:
  ~DiscoveryResponder() { Stop(); }
  bool Start(const std::string& address, uint16_t port, std::string name, std::string& error);
  uint16_t Port() const { return port_; }
  void Stop();

 private:
  void Loop();
  void Answer(const std::string& payload, int ifindex, uint32_t localAddr,
              const std::string& sender);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string name_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace phone
