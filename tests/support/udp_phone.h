// A stand-in phone for discovery tests: a plain UDP socket on loopback that records what
// reaches it and answers to a port of the test's choice.
#pragma once
#include <asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/wait.h"

namespace testsupport {

class LoopbackPeer {
 public:
  LoopbackPeer() : socket_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {}
  std::uint16_t Port() const { return socket_.local_endpoint().port(); }

  // The next datagram within timeout, or "" when none came (bounded: the socket is
  // non-blocking and polled).
  bool Receive(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    socket_.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
      asio::error_code error;
      asio::ip::udp::endpoint from;
      std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, error);
      if (!error) {
        out.assign(buffer, n);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void SendTo(std::uint16_t port, const std::string& payload) {
    socket_.send_to(asio::buffer(payload), {asio::ip::make_address_v4("127.0.0.1"), port});
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

}  // namespace testsupport
