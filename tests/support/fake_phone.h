// A stand-in for the phone's command service on 127.0.0.1 (or another loopback address, on
// a port of the test's choice, for a group of phones): one thread per connection,
// answers each POST "/<command>" with what the test's handler says, and records every
// request.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_tcp.h"

namespace testsupport {

struct PhoneRequest {
  std::string command;
  std::string body;
};

struct PhoneReply {
  int status = 200;
  std::string body;
};

class FakePhone {
 public:
  using Handler = std::function<PhoneReply(const PhoneRequest&)>;

  explicit FakePhone(Handler handler, int port = 0, const char* address = nullptr)
      : handler_(std::move(handler)) {
    listening_ = listener_.Listen(port, address);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  bool Listening() const { return listening_; }
  ~FakePhone() {
    stop_ = true;
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  int Port() const { return listener_.Port(); }

  std::vector<PhoneRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.command);
    return out;
  }
  // The commands other than "is_running", which the monitor sends at its own pace.
  std::vector<std::string> CommandsButPolls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests())
      if (r.command != "is_running") out.push_back(r.command);
    return out;
  }
  int Count(const std::string& command) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.command == command;
    return n;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      Socket s;
      if (!listener_.Accept(s, 50)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, c = std::move(s)]() mutable { Serve(c); });
    }
  }

  void Serve(Socket& s) {
    std::string data;
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      std::string more = s.Receive(1, 3000);
      if (more.empty()) return;
      data += more;
    }
    std::string head = data.substr(0, headerEnd);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      length = std::stoul(head.substr(p + 15));
    if (lower.find("expect: 100-continue") != std::string::npos)
      s.Send("HTTP/1.1 100 Continue\r\n\r\n");
    std::string body = data.substr(headerEnd + 4);
    while (body.size() < length) {
      std::string more = s.Receive(length - body.size(), 3000);
      if (more.empty()) return;
      body += more;
    }
    PhoneRequest request;
    std::size_t slash = head.find('/'), space = head.find(' ', slash);
    request.command = head.substr(slash + 1, space - slash - 1);
    request.body = body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    PhoneReply reply = handler_(request);
    s.Send("HTTP/1.1 " + std::to_string(reply.status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    s.Receive(1, 200);  // let the client close first
  }

  Handler handler_;
  Listener listener_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<PhoneRequest> requests_;
};

}  // namespace testsupport
