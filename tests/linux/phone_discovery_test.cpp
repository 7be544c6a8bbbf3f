// The simulator's discovery responder: loopback unicast in the default namespace, and the
// real broadcast on a small LAN of network namespaces (never from the default one).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/phone_simulator.h"

using namespace testsupport;
using Json = nlohmann::json;

namespace {

TEST(PhoneDiscovery, AnswersOnLoopbackAndIgnoresGarbage) {
  PhoneProcess phone({"--port", "0", "--discovery-port", "0", "--name", "测试手机 2"});
  int dport = phone.ListeningPort("discovery responder");
  ASSERT_NE(dport, 0) << phone.Output();
  int fd = UdpSocket("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  int mine = LocalPort(fd);

  const std::string garbage[] = {
      "",
      "hello",
      "{\"ip\":\"127.0.0.1\"}",
      "{\"port\":" + std::to_string(mine) + "}",
      "{\"ip\":7,\"port\":" + std::to_string(mine) + "}",
      "{\"ip\":\"127.0.0.1\",\"port\":0}",
      "{\"ip\":\"127.0.0.1\",\"port\":70000}",
      "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(mine) + "\"}",
      "{\"ip\":\"not.an.address\",\"port\":" + std::to_string(mine) + "}",
      "[\"127.0.0.1\"," + std::to_string(mine) + "]",
      "null",
      std::string(1500, '{'),
      // A request in every other way, but nested deeper than any peer's JSON may be.
      "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(mine) + ",\"x\":" + std::string(300, '[') +
          std::string(300, ']') + "}",
  };
  for (const std::string& g : garbage) ASSERT_TRUE(SendTo(fd, "127.0.0.1", dport, g) || g.empty());
  EXPECT_TRUE(ReceiveAll(fd, 300ms).empty());

  // The toolbar's request, byte for byte.
  std::string request = "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(mine) + "}";
  ASSERT_TRUE(SendTo(fd, "127.0.0.1", dport, request));
  auto got = ReceiveAll(fd, 1000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "{\"ip\":\"127.0.0.1\",\"devname\":\"测试手机 2\"}");
  EXPECT_TRUE(phone.WaitForLine("discovery: request from 127.0.0.1:"));
  close(fd);
}

TEST(PhoneDiscovery, BroadcastOnANamespaceLan) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetnsLan lan(2);
  ASSERT_TRUE(lan.ok()) << "could not build the namespace LAN";
  PhoneProcess first({"--bind", "0.0.0.0", "--port", "0", "--name", "一号机"}, lan.Exec(1));
  PhoneProcess second({"--bind", "0.0.0.0", "--port", "0", "--name", "2"}, lan.Exec(2));
  ASSERT_NE(first.ListeningPort("discovery responder"), 0) << first.Output();
  ASSERT_NE(second.ListeningPort("discovery responder"), 0) << second.Output();

  std::vector<std::string> answers, elsewhere;
  bool entered = NetnsLan::InNamespace(lan.Ns(0), [&] {
    int fd = UdpSocket("0.0.0.0", 22333, /*broadcast=*/true);
    int other = UdpSocket("0.0.0.0", 22334);
    if (fd < 0 || other < 0) return;
    // A fresh link may drop the very first frames; ask again until both have answered.
    for (int attempt = 0;
         attempt < 3 && std::set<std::string>(answers.begin(), answers.end()).size() < 2;
         ++attempt) {
      SendTo(fd, "255.255.255.255", 46953, "{\"ip\":\"" + NetnsLan::Ip(0) + "\",\"port\":22333}");
      for (auto& a : ReceiveAll(fd, 1000ms)) answers.push_back(a);
    }
    // The answer goes where the request says, not to the sender.
    SendTo(fd, NetnsLan::Ip(1), 46953, "{\"ip\":\"" + NetnsLan::Ip(0) + "\",\"port\":22334}");
    elsewhere = ReceiveAll(other, 1000ms);
    close(fd);
    close(other);
  });
  ASSERT_TRUE(entered);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& a : answers) {
    Json j = Json::parse(a, nullptr, false);
    ASSERT_TRUE(j.is_object()) << a;
    seen.emplace(j["ip"].get<std::string>(), j["devname"].get<std::string>());
  }
  std::set<std::pair<std::string, std::string>> expected = {{NetnsLan::Ip(1), "一号机"},
                                                            {NetnsLan::Ip(2), "2"}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0], "{\"ip\":\"" + NetnsLan::Ip(1) + "\",\"devname\":\"一号机\"}");
}

}  // namespace
