// A small HTTP server on 127.0.0.1 for the tests: it keeps every request (raw bytes and
// parsed) and answers with whatever the test's handler scripts (a response, a stall,
// garbage, a cut). One thread per connection. Plain sockets (support/loopback_tcp.h), so it
// builds the same in the Linux and the mingw build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_tcp.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

// One request as it arrived.
struct Request {
  std::string raw;   // request line, headers and body, byte for byte
  std::string head;  // request line and headers, without the empty line
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
  Clock::time_point at;

  // The value of the first header with this name (any letter case), or "".
  std::string Header(const std::string& name) const {
    for (auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size(); ++i)
        if (std::tolower((unsigned char)n[i]) != std::tolower((unsigned char)name[i])) same = false;
      if (same) return v;
    }
    return {};
  }
};

// What the server does with one request.
struct Action {
  std::string bytes;      // written as they are
  bool stall = false;     // after the bytes, hold the connection until the server stops
  bool keepOpen = false;  // after writing, wait for another request on the connection
  int delayMs = 0;        // wait this long before writing
  int dripMs = 0;         // after the bytes, one more byte this often until the server stops
  // After the bytes, wait strayAfterMs and write these too, unasked (a second reply to one
  // request, say); then go on as keepOpen says.
  std::string strayBytes;
  int strayAfterMs = 0;

  // A complete response with Content-Length.
  static Action Reply(int status, const std::string& body = {},
                      const std::string& extraHeaders = {}, bool keepOpen = false,
                      const std::string& reason = "X") {
    Action a;
    a.bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders +
              "Content-Length: " + std::to_string(body.size()) + "\r\n" +
              (keepOpen ? "" : "Connection: close\r\n") + "\r\n" + body;
    a.keepOpen = keepOpen;
    return a;
  }
  static Action Raw(std::string bytes) {
    Action a;
    a.bytes = std::move(bytes);
    return a;
  }
  // The bytes, then a byte every dripMs for as long as the peer keeps reading.
  static Action Trickle(std::string bytesFirst, int dripMs) {
    Action a;
    a.bytes = std::move(bytesFirst);
    a.dripMs = dripMs;
    return a;
  }
  static Action Stall(std::string bytesFirst = {}) {
    Action a;
    a.bytes = std::move(bytesFirst);
    a.stall = true;
    return a;
  }
};

class HttpServer {
 public:
  using Handler = std::function<Action(const Request&)>;

  // On 127.0.0.1, or another loopback address (a group of phones), on any free port or
  // the one given.
  explicit HttpServer(Handler handler = nullptr, int port = 0, const char* address = nullptr)
      : handler_(std::move(handler)), address_(address ? address : "127.0.0.1") {
    listening_ = listener_.Listen(port, address);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Listening() const { return listening_; }
  int Port() const { return listener_.Port(); }
  std::string Url(const std::string& path = "/") const {
    return "http://" + address_ + ":" + std::to_string(Port()) + path;
  }
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  // Answers "Expect: 100-continue" with an interim 100 before reading the body, as a real
  // server does (curl waits a second for it otherwise).
  void AnswerContinue(bool on) { answerContinue_ = on; }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // True when at least n requests have come within the time.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  // Connections accepted so far, whether a request came on them or not.
  int Connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      Socket s;
      if (!listener_.Accept(s, 20)) continue;
      // A client that gave up without closing (an abandoned request under Wine keeps its
      // socket) must not hold a large reply's send, and with it this server's end, forever.
      s.SetSendTimeout(10000);
      int id = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, c = std::move(s), id]() mutable { Serve(c, id); });
    }
  }

  // Reads up to the end of one request; false when the peer went away or the server stops.
  bool ReadRequest(Socket& s, std::string& pending, Request& req) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(s, pending)) return false;
    }
    req.head = pending.substr(0, headEnd);
    const std::string& head = req.head;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      size_t next = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    std::string cl = req.Header("Content-Length");
    if (!cl.empty()) length = std::strtoull(cl.c_str(), nullptr, 10);
    size_t total = headEnd + 4 + length;
    if (answerContinue_ && pending.size() < total) {
      std::string expect = req.Header("Expect");
      for (char& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (expect == "100-continue") s.Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (pending.size() < total) {
      if (!ReadMore(s, pending)) return false;
    }
    req.raw = pending.substr(0, total);
    req.body = pending.substr(headEnd + 4, length);
    pending.erase(0, total);
    req.at = std::chrono::steady_clock::now();
    return true;
  }

  bool ReadMore(Socket& s, std::string& pending) {
    while (!stop_) {
      if (PollOne(s.Handle(), POLLIN, 20) <= 0) continue;
      std::string got = s.ReceiveSome(65536, 0);
      if (got.empty()) return false;
      pending += got;
      return true;
    }
    return false;
  }

  void Pause(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void Serve(Socket& s, int id) {
    std::string pending;
    while (!stop_) {
      Request req;
      if (!ReadRequest(s, pending, req)) break;
      req.connection = id;
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        handler = handler_;
      }
      arrived_.notify_all();
      Action action = handler ? handler(req) : Action::Reply(200, "ok");
      Pause(action.delayMs);
      s.Send(action.bytes);
      if (!action.strayBytes.empty()) {
        Pause(action.strayAfterMs);
        s.Send(action.strayBytes);
      }
      while (action.dripMs > 0 && !stop_) {
        Pause(action.dripMs);
        if (!s.Send("x")) break;
      }
      if (action.stall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      if (!action.keepOpen) break;
    }
    s.ShutdownSend();
  }

  Handler handler_;
  std::string address_;
  Listener listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answerContinue_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// Keeps proxy settings of the environment away from the loopback tests; with a value, sets
// http_proxy to it instead (for the test that it is kept away from the phones).
inline void ClearProxyEnvironment(const char* httpProxy = nullptr) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
  }
  if (httpProxy) {
#ifdef _WIN32
    _putenv_s("http_proxy", httpProxy);
#else
    setenv("http_proxy", httpProxy, 1);
#endif
  }
}

}  // namespace testsupport
