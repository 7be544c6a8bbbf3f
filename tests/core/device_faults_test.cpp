// What a misbehaving phone does to one command: every fault ends in the reply the caller
// documents (the reply itself, or the time-out reply) within its bound, and nothing hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "device/device_request.h"
#include "support/scripted_http_server.h"

using namespace zorulua;
using testsupport::Action;
using testsupport::HttpServer;
using testsupport::Request;

namespace {

struct FaultCase {
  const char* name;
  std::function<Action(const Request&)> phone;  // null: nothing listens on the port
  std::string expected;
  double boundSeconds;
};

}  // namespace

TEST(DeviceChannelFaults, EachFaultEndsInItsReplyWithinItsBound) {
  testsupport::ClearProxyEnvironment();
  const std::string big(10 << 20, 'a');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
  // One second per attempt and 100 ms between attempts: two attempts take about 2.2 s.
  const FaultCase cases[] = {
      {"refused", nullptr, kTimeoutReply, 3.0},
      {"500", [](const Request&) { return Action::Reply(500, "{\"code\":0}"); }, kTimeoutReply,
       3.0},
      {"accepts and stalls", [](const Request&) { return Action::Stall(); }, kTimeoutReply, 6.0},
      {"stalls mid-reply", [&](const Request&) { return Action::Stall(head + "{\"co"); },
       kTimeoutReply, 6.0},
      {"garbage, not HTTP",
       [](const Request&) {
         return Action::Raw(std::string("\x00\xff\x13garbage\r\n\r\nmore", 19));
       },
       kTimeoutReply, 6.0},
      {"drops mid-reply", [&](const Request&) { return Action::Raw(head + "{\"code\":"); },
       kTimeoutReply, 6.0},
      {"10 MB reply", [&](const Request&) { return Action::Reply(200, big); }, big, 15.0},
      {"invalid UTF-8",
       [](const Request&) { return Action::Reply(200, "{\"m\":\"\xc3\x28\xff\"}"); },
       "{\"m\":\"\xEF\xBF\xBD(\xEF\xBF\xBD\"}", 3.0},
  };
  std::printf("%-20s %8s  %s\n", "phone fault", "seconds", "reply");
  for (const FaultCase& c : cases) {
    std::unique_ptr<HttpServer> server;
    DeviceChannel channel;
    channel.timeoutSeconds = 1;
    channel.retryWaitMs = 100;
    if (c.phone) {
      server = std::make_unique<HttpServer>(c.phone);
      channel.port = server->Port();
    } else {
      channel.port = testsupport::UnusedPort();
    }
    SharedText ip("127.0.0.1");
    auto start = testsupport::Clock::now();
    std::string reply = DeviceRequest(ip, "is_running", "", channel);
    double took = std::chrono::duration<double>(testsupport::Clock::now() - start).count();
    std::printf(
        "%-20s %8.2f  %s\n", c.name, took,
        reply.size() > 60 ? (std::to_string(reply.size()) + " bytes").c_str() : reply.c_str());
    EXPECT_TRUE(reply == c.expected) << c.name << ": " << reply.substr(0, 200);
    EXPECT_LT(took, c.boundSeconds) << c.name;
  }
}
