// The log listener's outside baseline: the least an HTTP server on loopback can do for a log
// post. One thread polls the listening socket and every connection, frames each request by
// its Content-Length, hands the body to the sink and answers with the listener's own reply
// bytes. No limits, no time-outs, no hostile-input care: a floor, not a product.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_tcp.h"

namespace bench {

class EchoHttpServer {
 public:
  using Sink = std::function<void(std::string_view body)>;
  explicit EchoHttpServer(Sink sink);
  ~EchoHttpServer();
  EchoHttpServer(const EchoHttpServer&) = delete;
  EchoHttpServer& operator=(const EchoHttpServer&) = delete;

  bool Start();  // on 127.0.0.1, any free port
  int Port() const { return listener_.Port(); }

 private:
  struct Connection {
    testsupport::Socket socket;
    std::string in;
  };
  void Loop();
  // Answers every whole request in c.in; false when the connection is to be closed.
  bool Serve(Connection& c);

  Sink sink_;
  testsupport::Listener listener_;
  std::vector<Connection> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
