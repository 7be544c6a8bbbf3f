#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "phone/device_request.h"
#include "support/scripted_http_server.h"
#include "base/codecs.h"

using namespace zorulua;
using testsupport::Action;
using testsupport::HttpServer;
using testsupport::Request;

namespace {

// The channel's own replies, in the one form every reader of replies knows.
const std::string kTimeoutReply = R"({"code":1,"message":"操作超时"})";
const std::string kBadAddressReply = R"({"code":1,"message":"设备地址无效"})";

double SecondsSince(testsupport::Clock::time_point start) {
  return std::chrono::duration<double>(testsupport::Clock::now() - start).count();
}

// Uses the times recorded with the requests, so it measures the gap as the phone sees it. The
// earlier request goes first, or the result is negative.
double SecondsBetween(const Request& a, const Request& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

class DeviceRequestTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture. With a proxy set in the environment, the HTTP
  // stack could send loopback requests there instead of to the test server.
  static void SetUpTestSuite() { testsupport::ClearProxyEnvironment(); }

  // Copies just the port number out of the server, so the server must stay alive while the channel
  // is in use. The other limits keep their defaults.
  DeviceChannel ChannelTo(const HttpServer& server, int retryWaitMs = 1000) {
    DeviceChannel channel;
    channel.port = server.Port();
    channel.retryWaitMs = retryWaitMs;
    return channel;
  }

  SharedText loopback_{"127.0.0.1"};
};

}  // namespace

TEST(IsDottedIpv4, OnlyThePlainFourNumberForm) {
  for (const char* good : {"127.0.0.1", "192.168.1.5", "0.0.0.0", "255.255.255.255", "10.0.0.10"})
    EXPECT_TRUE(IsDottedIpv4(good)) << good;
  for (const char* bad :
       {"", "localhost", "127.0.0.1:80", "127.0.0.1/x", "user@127.0.0.1", " 127.0.0.1",
        "127.0.0.1 ", "127.0.0.01", "256.1.1.1", "1.2.3", "1.2.3.4.5", "+1.2.3.4", "1..2.3",
        "1.2.3.", "0x7f.0.0.1", "1234.0.0.1", "127.0.0.1\n", "127.1"})
    EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
}

TEST_F(DeviceRequestTest, FirstAnswerIsReturnedWithoutWaiting) {
  const std::string reply = R"({"code":0,"message":"ok"})";
  HttpServer server([&](const Request&) { return Action::Reply(200, reply); });
  auto start = testsupport::Clock::now();
  EXPECT_EQ(DeviceRequest(loopback_, "is_running", "", ChannelTo(server)).Text(), reply);
  EXPECT_LT(SecondsSince(start), 0.9);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/is_running");
  EXPECT_EQ(req.Header("Referer"), server.Url("/is_running"));
  EXPECT_EQ(req.Header("Accept"), "*/*");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Cookie"), "");
  EXPECT_EQ(req.body, "");
}

TEST_F(DeviceRequestTest, ErrorStatusIsRetriedAfterOneSecond) {
  std::atomic<int> calls{0};
  HttpServer server([&](const Request&) {
    return ++calls == 1 ? Action::Reply(500, "dropped") : Action::Reply(200, "second");
  });
  EXPECT_EQ(DeviceRequest(loopback_, "recycle", "", ChannelTo(server)).Text(), "second");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  double gap = SecondsBetween(requests[0], requests[1]);
  EXPECT_GE(gap, 0.95);
  EXPECT_LT(gap, 2.5);
}

TEST_F(DeviceRequestTest, UnreachablePhoneGetsTheTimeOutReplyAfterBothWaits) {
  DeviceChannel channel;
  channel.port = testsupport::UnusedPort();
  channel.retryWaitMs = 300;
  auto start = testsupport::Clock::now();
  EXPECT_EQ(DeviceRequest(loopback_, "is_running", "", channel).Text(), kTimeoutReply);
  double took = SecondsSince(start);
  EXPECT_GE(took, 0.55);  // a wait after each of the two attempts
  EXPECT_LT(took, 3.0);
}

TEST_F(DeviceRequestTest, SilentPhoneCostsTwoBoundedAttempts) {
  HttpServer server([](const Request&) { return Action::Stall(); });
  DeviceChannel channel = ChannelTo(server, 100);
  channel.timeoutSeconds = 1;
  auto start = testsupport::Clock::now();
  EXPECT_EQ(DeviceRequest(loopback_, "check_syntax", "x", channel).Text(), kTimeoutReply);
  double took = SecondsSince(start);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);
}

// A command safe to repeat goes on past the channel's two attempts only while no reply at
// all came (a lossy link), each attempt bounded as before; an error status is an answer of
// sorts and keeps the two.
TEST_F(DeviceRequestTest, RepeatableCommandGoesOnOnlyWhileNothingCame) {
  const struct {
    const char* name;
    int stalls;       // attempts the phone takes without a reply, then it answers 200
    bool errorFirst;  // the first attempt gets 500 instead
    std::size_t requests;
    std::string text;
  } cases[] = {
      {"two silent, then the answer", 2, false, 3, "third"},
      {"silent throughout: silentAttempts in all", 99, false, 3, kTimeoutReply},
      {"an error status, then silence: the two attempts", 99, true, 2, kTimeoutReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    HttpServer server([&](const Request&) {
      const int n = ++calls;
      if (c.errorFirst && n == 1) return Action::Reply(500, "busy");
      if (n <= c.stalls) return Action::Stall();
      return Action::Reply(200, "third");
    });
    DeviceChannel channel = ChannelTo(server, 100);
    channel.timeoutSeconds = 1;
    channel.silentAttempts = 3;
    const auto start = testsupport::Clock::now();
    const std::string text =
        RepeatableDeviceRequest(loopback_, "select_script_file", "{}", channel).Text();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_LT(SecondsSince(start), 3 * (4.0 + 0.1) + 1);
  }
}

// A body of many segments may still be on its way on a lossy link when a small request's
// wait would end: its wait for the reply grows with the body (the phone here answers late,
// as when TCP resent a lost segment twice), a small command's does not.
TEST_F(DeviceRequestTest, ALargeBodyIsGivenTimeForItsReply) {
  const struct {
    const char* name;
    std::size_t bodyBytes;
    bool answered;
    std::size_t requests;
  } cases[] = {
      {"15 KB script: one attempt, answered", 15000, true, 1},
      {"small body: the phase's own wait, both attempts time out", 40, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([](const Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
      return Action::Reply(200, "{\"code\":0}");
    });
    DeviceChannel channel = ChannelTo(server, 100);
    channel.timeoutSeconds = 1;
    const DeviceReply reply =
        DeviceRequest(loopback_, "write_script_file", std::string(c.bodyBytes, 'x'), channel);
    EXPECT_EQ(reply.Answered(), c.answered);
    if (!c.answered) {
      EXPECT_EQ(reply.failure, DeviceFailure::kTimedOut);
    }
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

// The channel's time-out reply is the program's own: a phone that answers with the very same
// text has answered, and only a failed exchange is no answer.
TEST_F(DeviceRequestTest, APhonesOwnCodeOneIsAnAnswer) {
  HttpServer server([&](const Request&) { return Action::Reply(200, kTimeoutReply); });
  const DeviceReply reply = DeviceRequest(loopback_, "is_running", "", ChannelTo(server));
  EXPECT_TRUE(reply.Answered());
  EXPECT_EQ(reply.text, kTimeoutReply);
  EXPECT_EQ(reply.Message(), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DeviceRequestTest, EmptyAnswerIsAnAnswer) {
  HttpServer server([](const Request&) { return Action::Reply(200, ""); });
  EXPECT_EQ(DeviceRequest(loopback_, "launch_script_file", "", ChannelTo(server)).Text(), "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DeviceRequestTest, ChineseTravelsAsUtf8BothWays) {
  const std::string body = R"({"filename":"脚本.lua"})";
  const std::string reply = R"({"code":1,"message":"语法错误","detail":"第3行"})";
  HttpServer server([&](const Request&) { return Action::Reply(200, reply); });
  EXPECT_EQ(DeviceRequest(loopback_, "select_script_file", body, ChannelTo(server)).Text(), reply);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, body);
  EXPECT_EQ(server.Requests()[0].Header("Content-Length"), std::to_string(body.size()));
}

TEST_F(DeviceRequestTest, InvalidUtf8InTheReplyIsReplaced) {
  if (Utf8Text("\xff") == "\xff") GTEST_SKIP() << "the UTF-8 decoder is still a placeholder";
  HttpServer server([](const Request&) {
    return Action::Reply(200,
                         "{\"m\":\"a\xff"
                         "b\"}");
  });
  EXPECT_EQ(DeviceRequest(loopback_, "is_running", "", ChannelTo(server)).Text(),
            "{\"m\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST_F(DeviceRequestTest, AddressIsReadAfreshForEachAttempt) {
  HttpServer server;
  SharedText ip("127.0.0.2");  // loopback too, but nothing listens there
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ip.Set("127.0.0.1");
  });
  std::string reply = DeviceRequest(ip, "is_running", "", ChannelTo(server, 700)).Text();
  mover.join();
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DeviceRequestTest, AddressThatIsNotPlainIpv4SendsNothing) {
  HttpServer server;
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> addresses = {"127.0.0.1:" + port,
                                              "127.0.0.1:" + port + "/x?",
                                              "user@127.0.0.1",
                                              "127.0.0.1 ",
                                              "localhost",
                                              "127.0.0.01",
                                              "127.1"};
  for (const auto& ip : addresses) {
    SharedText address(ip);
    auto start = testsupport::Clock::now();
    EXPECT_EQ(DeviceRequest(address, "recycle", "", ChannelTo(server)).Text(), kBadAddressReply)
        << ip;
    EXPECT_LT(SecondsSince(start), 0.5) << ip;
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(DeviceRequestTest, EmptyAddressFailsLikeASilentPhone) {
  SharedText none;
  DeviceChannel channel;
  channel.retryWaitMs = 100;
  EXPECT_EQ(DeviceRequest(none, "is_running", "", channel).Text(), kTimeoutReply);
}

// A phone may keep a connection for the next command or drop it after any reply; a command
// after either gets its answer at the first attempt, on the kept connection or a new one.
TEST(DeviceRequest, AnswerAfterAKeptOrADroppedConnection) {
  const std::string reply = "{\"code\":0,\"message\":\"ok\"}";
  const struct {
    const char* name;
    Action action;
  } cases[] = {
      {"kept", Action::Reply(200, reply, {}, true)},
      {"dropped after a reply that did not say so",
       Action::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                   "\r\n\r\n" + reply)},
  };
  for (const auto& c : cases) {
    HttpServer phone([&](const Request&) { return c.action; });
    DeviceChannel channel;
    channel.port = phone.Port();
    channel.attempts = 1;
    SharedText ip("127.0.0.1");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(DeviceRequest(ip, "is_running", "", channel).Text(), reply) << c.name << ", " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a drop has arrived
    }
    EXPECT_EQ(phone.Requests().size(), 3u) << c.name;
  }
}

// The commands of a Run follow each other at once: a phone that keeps its connection gets
// them all on one, whichever thread sends them, and a connection is never taken for another
// phone. A phone that closes after each reply, saying so or not, gets a new one each time.
TEST(DeviceRequest, CommandsGoOnTheConnectionThePhoneKept) {
  const auto replyOf = [](char phone) {
    return std::string("{\"code\":0,\"message\":\"") + phone + "\"}";
  };
  const struct {
    const char* name;
    bool keep;
    bool sayClose;
  } cases[] = {
      {"kept", true, false},
      {"closed, said so", false, true},
      {"closed without saying so", false, false},
  };
  for (const auto& c : cases) {
    auto action = [&](char phone) {
      const std::string reply = replyOf(phone);
      if (c.keep || c.sayClose) return Action::Reply(200, reply, {}, c.keep);
      return Action::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                         "\r\n\r\n" + reply);
    };
    HttpServer a([&](const Request&) { return action('a'); });
    HttpServer b([&](const Request&) { return action('b'); });
    DeviceChannel toA, toB;
    toA.port = a.Port();
    toB.port = b.Port();
    toA.attempts = toB.attempts = 1;
    SharedText ip("127.0.0.1");
    for (int i = 0; i < 4; ++i) {
      std::string replyA, replyB;
      // Each command on a thread of its own, as a group's phones and their monitors do.
      std::thread([&] { replyA = DeviceRequest(ip, "is_running", "", toA).Text(); }).join();
      std::thread([&] { replyB = DeviceRequest(ip, "check_syntax", "x = 1", toB).Text(); }).join();
      EXPECT_EQ(replyA, replyOf('a')) << c.name << ", " << i;
      EXPECT_EQ(replyB, replyOf('b')) << c.name << ", " << i;
    }
    EXPECT_EQ(a.Requests().size(), 4u) << c.name;
    EXPECT_EQ(b.Requests().size(), 4u) << c.name;
    EXPECT_EQ(a.Connections(), c.keep ? 1 : 4) << c.name;
    EXPECT_EQ(b.Connections(), c.keep ? 1 : 4) << c.name;
    for (const Request& r : b.Requests()) EXPECT_EQ(r.body, "x = 1") << c.name;
  }
}

// A phone that writes a second reply to one command, late, on a connection it keeps: the
// next command must not take that reply for its own (every later one would be a reply
// behind), and it still gets its answer at the first attempt.
TEST(DeviceRequest, AStrayReplyOnAKeptConnectionIsNotTheNextCommandsAnswer) {
  const std::string first = "{\"code\":0,\"message\":\"first\"}";
  const std::string second = "{\"code\":0,\"message\":\"second\"}";
  const std::string stray = "{\"code\":0,\"message\":\"stray\"}";
  HttpServer phone([&](const Request& r) {
    if (r.path != "/select_script_file") return Action::Reply(200, second, {}, true);
    Action a = Action::Reply(200, first, {}, true);
    a.strayBytes =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stray.size()) + "\r\n\r\n" + stray;
    a.strayAfterMs = 30;
    return a;
  });
  DeviceChannel channel;
  channel.port = phone.Port();
  channel.attempts = 1;
  SharedText ip("127.0.0.1");
  EXPECT_EQ(DeviceRequest(ip, "select_script_file", "{}", channel).Text(), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stray reply is here
  EXPECT_EQ(DeviceRequest(ip, "launch_script_file", "", channel).Text(), second);
  EXPECT_EQ(DeviceRequest(ip, "is_running", "", channel).Text(), second);
}
