// A small HTTP server on 127.0.0.1 for the wire tests: it keeps every request's raw bytes and
// answers with whatever the test's handler scripts (a response, a stall, garbage, a cut).
// Plain sockets, so it builds the same in the Linux and the mingw build.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) { closesocket(s); }
inline constexpr int kSendFlags = 0;
inline void SetSendTimeout(Socket s, int ms) {
  DWORD v = static_cast<DWORD>(ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
}
struct NetInit {
  NetInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket s) { close(s); }
inline constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that gave up is no crash here
inline void SetSendTimeout(Socket s, int ms) {
  timeval v{ms / 1000, (ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &v, sizeof v);
}
struct NetInit {};
#endif

using Clock = std::chrono::steady_clock;

// One request as it arrived.
struct Request {
  std::string raw;  // request line, headers and body, byte for byte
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

  // A complete response with Content-Length.
  static Action Reply(int status, const std::string& body = {},
                      const std::string& extraHeaders = {}, bool keepOpen = false) {
    Action a;
    a.bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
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

  explicit HttpServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, (sockaddr*)&addr, sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, (sockaddr*)&addr, &len);
    port_ = ntohs(addr.sin_port);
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
    CloseSocket(listener_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  static bool Readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select((int)s + 1, &set, nullptr, nullptr, &tv) > 0;
  }

  void AcceptLoop() {
    while (!stop_) {
      if (!Readable(listener_, 20)) continue;
      Socket s = accept(listener_, nullptr, nullptr);
      if (s == kNoSocket) continue;
      // A client that gave up without closing (an abandoned request under Wine keeps its
      // socket) must not hold a large reply's send, and with it this server's end, forever.
      SetSendTimeout(s, 10000);
      int id = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, s, id] { Serve(s, id); });
    }
  }

  // Reads up to the end of one request; false when the peer went away or the server stops.
  bool ReadRequest(Socket s, std::string& pending, Request& req) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(s, pending)) return false;
    }
    std::string head = pending.substr(0, headEnd);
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
    while (pending.size() < total) {
      if (!ReadMore(s, pending)) return false;
    }
    req.raw = pending.substr(0, total);
    req.body = pending.substr(headEnd + 4, length);
    pending.erase(0, total);
    req.at = Clock::now();
    return true;
  }

  bool ReadMore(Socket s, std::string& pending) {
    while (!stop_) {
      if (!Readable(s, 20)) continue;
      char buf[65536];
      int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, n);
      return true;
    }
    return false;
  }

  void Pause(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void Serve(Socket s, int id) {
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
      Action action = handler ? handler(req) : Action::Reply(200, "ok");
      Pause(action.delayMs);
      size_t sent = 0;
      while (sent < action.bytes.size()) {
        int n = send(s, action.bytes.data() + sent,
                     (int)std::min<size_t>(action.bytes.size() - sent, 1 << 20), kSendFlags);
        if (n <= 0) break;
        sent += n;
      }
      while (action.dripMs > 0 && !stop_) {
        Pause(action.dripMs);
        if (send(s, "x", 1, kSendFlags) != 1) break;
      }
      if (action.stall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      if (!action.keepOpen) break;
    }
#ifdef _WIN32
    shutdown(s, SD_SEND);
#else
    shutdown(s, SHUT_WR);
#endif
    CloseSocket(s);
  }

  NetInit net_;
  Handler handler_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A loopback port with nothing listening on it (bound once, then let go).
inline int UnusedPort() {
  [[maybe_unused]] NetInit net;
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr*)&addr, sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, (sockaddr*)&addr, &len);
  CloseSocket(s);
  return ntohs(addr.sin_port);
}

// Keeps proxy settings of the environment away from the loopback tests.
inline void ClearProxyEnvironment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
  }
}

}  // namespace testsupport
