// A stand-in for the phone's command service on 127.0.0.1 (or another loopback address, on
// a port of the test's choice, for a group of phones), support/scripted_http_server.h
// underneath: answers each POST "/<command>" with what the test's handler says, and records
// every request by its command.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"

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
      : server_(
            [h = std::move(handler)](const Request& r) {
              PhoneReply reply = h(Command(r));
              return Action::Reply(reply.status, reply.body, "Content-Type: application/json\r\n");
            },
            port, address) {
    server_.AnswerContinue(true);
  }
  bool Listening() const { return server_.Listening(); }
  int Port() const { return server_.Port(); }

  std::vector<PhoneRequest> Requests() const {
    std::vector<PhoneRequest> out;
    for (const auto& r : server_.Requests()) out.push_back(Command(r));
    return out;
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
  static PhoneRequest Command(const Request& r) {
    return {r.path.empty() ? std::string() : r.path.substr(1), r.body};
  }

  HttpServer server_;
};

}  // namespace testsupport
