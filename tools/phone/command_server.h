// The command service's HTTP side on libmicrohttpd: one thread per connection, keep-alive,
// Content-Length and chunked bodies, "Expect: 100-continue", bounded request sizes, and
// refusals for requests that a web page (not a tool) would send.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace phone {

struct HttpRequest {
  std::string method;
  std::string target;   // the path as the library handed it, query left out
  std::string path;     // target without an absolute form's scheme and authority
  std::string version;  // "HTTP/1.1"
  std::string body;
  std::string peer;  // "a.b.c.d:port"
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Bounds on what a peer may hold. None of the times is extended by bytes that trickle in:
// a peer that sends one byte now and then holds a connection no longer than one that sends
// nothing.
struct HttpLimits {
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 16 * 1024 * 1024;
  int idleSeconds = 60;     // opened (or its last reply sent) without a request line since
  int headSeconds = 10;     // from a request line to the end of its head
  int requestSeconds = 30;  // from a request's head to the last byte of its body
  int maxConnections = 64;  // further ones are closed at once
  // One address holds at most this many; one more closes its oldest that has no whole
  // request head yet (or, when all of them have one, the new one).
  int maxPerPeer = 16;
  // Slots kept free for a new peer: when fewer are left, the connection that has waited
  // longest without a whole request head is closed.
  int spareConnections = 4;
};

// A request that a browser page could have sent: it names an origin, or it reached us
// through a host name (DNS rebinding) rather than an address or "localhost". Empty when
// the request is acceptable, otherwise why not.
std::string ForeignRequestReason(std::string_view origin, std::string_view host);

class CommandServer {
 public:
  CommandServer() = default;
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  bool Start(const std::string& address, uint16_t port, HttpHandler handler, HttpLimits limits,
             std::string& error);
  uint16_t Port() const { return port_; }
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

  // For the library's callbacks.
  struct Exchange;
  const HttpHandler& Handler() const { return handler_; }
  const HttpLimits& Limits() const { return limits_; }

  // Where each connection is in its exchange, for the bounds above.
  enum class Phase { kWaiting, kHead, kBody, kReplying };
  void Opened(const void* connection, int fd, const std::string& peer);
  void Entered(const void* connection, Phase phase);
  void Closed(const void* connection);

 private:
  struct Tracked {
    int fd;
    std::string peer;  // the address, without the port
    Phase phase;
    std::chrono::steady_clock::time_point since;
    bool closing = false;
  };
  void Watch();
  // Ends a connection from outside the library: it sees the peer's end and closes it.
  void CloseLocked(Tracked& t, const char* why);
  Tracked* OldestWaitingLocked(const std::string* peer, const void* except);

  std::mutex trackMutex_;
  std::condition_variable trackChanged_;
  std::map<const void*, Tracked> tracked_;
  bool watching_ = false;
  std::thread watcher_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  HttpHandler handler_;
  HttpLimits limits_;
};

}  // namespace phone
