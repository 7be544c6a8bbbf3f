// A small HTTP/1.1 server for the command service: one thread per connection, keep-alive,
// Content-Length and chunked bodies, "Expect: 100-continue", bounded request sizes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace phone {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent
  std::string path;     // target without scheme, authority and query
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "a.b.c.d:port"

  // Case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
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
  int idleSeconds = 60;     // keep-alive connection with no request under way
  int requestSeconds = 30;  // from the first byte of a request to its last
  int maxConnections = 64;
};

class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the accept loop runs on a thread of its own.
  bool Start(const std::string& address, uint16_t port, HttpHandler handler, HttpLimits limits,
             std::string& error);
  uint16_t Port() const { return port_; }
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  HttpHandler handler_;
  HttpLimits limits_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable allClosed_;
  std::set<int> connections_;
};

const char* HttpReason(int status);

}  // namespace phone
