// The command service's HTTP side on libmicrohttpd: one thread per connection, keep-alive,
// Content-Length and chunked bodies, "Expect: 100-continue", bounded request sizes, and
// refusals for requests that a web page (not a tool) would send.
#pragma once
#include <cstdint>
#include <functional>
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

struct HttpLimits {
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 16 * 1024 * 1024;
  int idleSeconds = 60;     // a connection on which nothing arrives is closed
  int requestSeconds = 30;  // from a request's head to the last byte of its body
  int maxConnections = 64;  // further ones are closed at once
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

 private:
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  HttpHandler handler_;
  HttpLimits limits_;
};

}  // namespace phone
