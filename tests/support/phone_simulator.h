// Test helpers for the phone simulator: start it as a child process and read its console,
// talk raw HTTP to it, a loopback HTTP server that records posts, and network namespace
// pairs for discovery tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string Base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += abc[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The simulator as a child process; its console is collected line by line.
class PhoneProcess {
 public:
  // prefix: words put before the program, e.g. {"ip", "netns", "exec", "ns1"}.
  explicit PhoneProcess(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(ZORULUA_PHONE_EXE);
    for (auto& a : args) argv.push_back(a);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~PhoneProcess() {
    Terminate();
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) close(readFd_);
  }

  // Sends SIGTERM and waits (bounded) for the exit; returns the exit status or -1.
  int Terminate(std::chrono::milliseconds wait = 5000ms) {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    auto until = Clock::now() + wait;
    int st = 0;
    while (Clock::now() < until) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exitStatus_;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    exitStatus_ = -1;
    return -1;
  }

  // The first console line holding `part` (counted from line `from`), waiting up to timeout.
  std::optional<std::string> WaitForLine(const std::string& part,
                                         std::chrono::milliseconds timeout = 5000ms,
                                         size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(part) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::string Console() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  // The port from "<what> listening on ADDR:PORT", 0 when it did not come up.
  int ListeningPort(const std::string& what = "command service",
                    std::chrono::milliseconds timeout = 5000ms) {
    auto line = WaitForLine(what + " listening on ", timeout);
    if (!line) return 0;
    size_t colon = line->find(':', line->find("listening on "));
    return std::atoi(line->c_str() + colon + 1);
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(readFd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard<std::mutex> lock(mutex_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

inline int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads one response (Content-Length framed, or up to the close) from fd.
inline HttpReply ReadReply(int fd, std::string& buf, std::chrono::milliseconds timeout = 5000ms) {
  HttpReply r;
  auto until = Clock::now() + timeout;
  size_t headEnd;
  auto more = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return r;
    }
    r.head = buf.substr(0, headEnd);
    r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
    buf.erase(0, headEnd + 4);
    if (r.status != 100) break;
  }
  size_t cl = r.head.find("Content-Length: ");
  if (cl == std::string::npos) {
    while (more()) {
    }
    r.body = buf;
    buf.clear();
    return r;
  }
  size_t len = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < len) {
    if (!more()) break;
  }
  r.body = buf.substr(0, std::min(len, buf.size()));
  buf.erase(0, r.body.size());
  return r;
}

// One request on a new connection.
inline HttpReply Post(const std::string& host, int port, const std::string& path,
                      const std::string& body, const std::string& method = "POST") {
  int fd = Connect(host, port);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  SendAll(fd, req);
  std::string buf;
  HttpReply r = ReadReply(fd, buf);
  close(fd);
  return r;
}

// A loopback HTTP server that records each request's path and body and answers 200, or
// (silent) accepts and never answers.
class RecordingServer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  explicit RecordingServer(bool silent = false) : silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
      }
      if (silent_) {
        held_.push_back(c);
        continue;
      }
      std::string buf;
      auto until = Clock::now() + 3s;
      size_t headEnd = std::string::npos;
      size_t len = 0;
      while (Clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
          std::string head = buf.substr(0, headEnd);
          std::string lower = head;
          for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t cl = lower.find("content-length:");
          if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        }
        if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + len) {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back({buf.substr(0, headEnd), buf.substr(headEnd + 4, len)});
          cv_.notify_all();
          break;
        }
      }
      SendAll(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Test: yes\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok");
      close(c);
    }
  }

  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<int> held_;
  size_t accepted_ = 0;
};

// A small test LAN of network namespaces: host 0 (the PC) holds a bridge at 10.77.0.1,
// hosts 1..n hang on it by veth pairs at 10.77.0.(k+1). Every host has a route for the
// limited broadcast. Everything is deleted on destruction. Needs root.
class NetnsLan {
 public:
  explicit NetnsLan(int phones) {
    static int serial = 0;
    std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
    for (int k = 0; k <= phones; ++k) names_.push_back("zc" + id + "h" + std::to_string(k));
    ok_ = true;
    for (auto& n : names_) ok_ = ok_ && Run("ip netns add " + n);
    const std::string pc = names_[0];
    ok_ = ok_ && Run("ip -n " + pc + " link add zcbr type bridge") &&
          Run("ip -n " + pc + " addr add 10.77.0.1/24 dev zcbr") &&
          Run("ip -n " + pc + " link set zcbr up") && Run("ip -n " + pc + " link set lo up") &&
          Run("ip -n " + pc + " route add 255.255.255.255/32 dev zcbr");
    for (int k = 1; k <= phones && ok_; ++k) {
      std::string ns = names_[k];
      std::string up = "zc" + id + "u" + std::to_string(k);  // the PC's end
      std::string down = "zc" + id + "d" + std::to_string(k);
      up = up.substr(0, 15);
      down = down.substr(0, 15);
      ok_ = Run("ip link add " + up + " type veth peer name " + down) &&
            Run("ip link set " + up + " netns " + pc) &&
            Run("ip link set " + down + " netns " + ns) &&
            Run("ip -n " + pc + " link set " + up + " master zcbr") &&
            Run("ip -n " + pc + " link set " + up + " up") &&
            Run("ip -n " + ns + " addr add " + Ip(k) + "/24 dev " + down) &&
            Run("ip -n " + ns + " link set lo up") &&
            Run("ip -n " + ns + " link set " + down + " up") &&
            Run("ip -n " + ns + " route add 255.255.255.255/32 dev " + down);
    }
  }
  ~NetnsLan() {
    for (auto& n : names_) Run("ip netns del " + n);
  }
  bool ok() const { return ok_; }
  const std::string& Ns(int k) const { return names_[static_cast<size_t>(k)]; }
  static std::string Ip(int k) { return "10.77.0." + std::to_string(k + 1); }
  std::vector<std::string> Exec(int k) const { return {"ip", "netns", "exec", Ns(k)}; }

  // Runs fn on a thread that has entered namespace ns; sockets it makes live there.
  template <class Fn>
  static bool InNamespace(const std::string& ns, Fn fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static bool Run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::vector<std::string> names_;
  bool ok_ = false;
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
