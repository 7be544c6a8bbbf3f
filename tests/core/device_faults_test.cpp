// What a misbehaving phone does to one command: every fault ends in the reply the caller
// documents (the reply itself, or the time-out reply) within its bound, with the reason the
// program keeps for itself, and nothing hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "phone/device_request.h"
#include "support/scripted_http_server.h"

using namespace zorulua;
using testsupport::Action;
using testsupport::HttpServer;
using testsupport::Request;

namespace {

const std::string kTimeoutReply = R"({"code":1,"message":"操作超时"})";

struct FaultCase {
  const char* name;
  std::function<Action(const Request&)> phone;  // null: nothing listens on the port
  std::string expected;
  DeviceFailure failure;
  double boundSeconds;
  int requests = 0;  // how many reached the phone; 0: not checked
};

std::string Chunked(const std::string& sizeLine, const std::string& data) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + sizeLine +
         "\r\n" + data + "\r\n0\r\n\r\n";
}

}  // namespace

TEST(DeviceChannelFaults, EachFaultEndsInItsReplyWithinItsBound) {
  testsupport::ClearProxyEnvironment();
  const std::string big(10 << 20, 'a');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
  const std::string huge(20 << 20, 'b');
  char hugeSize[32];
  std::snprintf(hugeSize, sizeof hugeSize, "%zx", huge.size());
  // One second per phase, 2.5 s per attempt whatever trickles, 100 ms between attempts: two
  // silent attempts take about 2.2 s, two trickling ones about 5.2 s.
  const FaultCase cases[] = {
      {"refused", nullptr, kTimeoutReply, DeviceFailure::kRefused, 3.0},
      {"500", [](const Request&) { return Action::Reply(500, "{\"code\":0}"); }, kTimeoutReply,
       DeviceFailure::kErrorStatus, 3.0},
      {"accepts and stalls", [](const Request&) { return Action::Stall(); }, kTimeoutReply,
       DeviceFailure::kTimedOut, 6.0},
      {"stalls mid-reply", [&](const Request&) { return Action::Stall(head + "{\"co"); },
       kTimeoutReply, DeviceFailure::kTimedOut, 6.0},
      {"garbage, not HTTP",
       [](const Request&) {
         return Action::Raw(std::string("\x00\xff\x13garbage\r\n\r\nmore", 19));
       },
       kTimeoutReply, DeviceFailure::kBadReply, 6.0},
      {"drops mid-reply", [&](const Request&) { return Action::Raw(head + "{\"code\":"); },
       kTimeoutReply, DeviceFailure::kCutOff, 6.0},
      {"10 MB reply", [&](const Request&) { return Action::Reply(200, big); }, big,
       DeviceFailure::kNone, 15.0},
      {"head, then a byte / 0.5 s",
       [](const Request&) {
         return Action::Trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 500);
       },
       kTimeoutReply, DeviceFailure::kTimedOut, 7.0, 2},
      {"a header byte / 0.5 s",
       [](const Request&) { return Action::Trickle("HTTP/1.1 200 OK\r\nX-Slow: ", 500); },
       kTimeoutReply, DeviceFailure::kTimedOut, 7.0, 2},
      {"20 MB, its length said", [&](const Request&) { return Action::Reply(200, huge); },
       kTimeoutReply, DeviceFailure::kTooLarge, 6.0, 1},
      {"20 MB chunked", [&](const Request&) { return Action::Raw(Chunked(hugeSize, huge)); },
       kTimeoutReply, DeviceFailure::kTooLarge, 6.0, 1},
      {"length past 64 bits",
       [](const Request&) {
         return Action::Raw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\nab");
       },
       kTimeoutReply, DeviceFailure::kTooLarge, 6.0, 1},
      {"chunk size 2^64-1",
       [](const Request&) { return Action::Raw(Chunked("FFFFFFFFFFFFFFFF", "abc")); },
       kTimeoutReply, DeviceFailure::kTooLarge, 6.0, 1},

      {"invalid UTF-8",
       [](const Request&) { return Action::Reply(200, "{\"m\":\"\xc3\x28\xff\"}"); },
       "{\"m\":\"\xEF\xBF\xBD(\xEF\xBF\xBD\"}", DeviceFailure::kNone, 3.0},
  };
  std::printf("%-26s %8s  %s\n", "phone fault", "seconds", "reply");
  for (const FaultCase& c : cases) {
    std::unique_ptr<HttpServer> server;
    DeviceChannel channel;
    channel.timeoutSeconds = 1;
    channel.retryWaitMs = 100;
    channel.attemptLimitMs = 2500;
    if (c.phone) {
      server = std::make_unique<HttpServer>(c.phone);
      channel.port = server->Port();
    } else {
      channel.port = testsupport::UnusedPort();
    }
    SharedText ip("127.0.0.1");
    auto start = testsupport::Clock::now();
    const DeviceReply answer = DeviceRequest(ip, "is_running", "", channel);
    const std::string reply = answer.Text();
    double took = std::chrono::duration<double>(testsupport::Clock::now() - start).count();
    std::printf(
        "%-26s %8.2f  %s\n", c.name, took,
        reply.size() > 60 ? (std::to_string(reply.size()) + " bytes").c_str() : reply.c_str());
    EXPECT_TRUE(reply == c.expected) << c.name << ": " << reply.substr(0, 200);
    EXPECT_EQ(answer.failure, c.failure) << c.name;
    EXPECT_LT(took, c.boundSeconds) << c.name;
    if (c.requests) {
      EXPECT_EQ(server->Requests().size(), (size_t)c.requests) << c.name;
    }
  }
}
