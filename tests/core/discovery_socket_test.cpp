// The discovery socket on loopback only: the "broadcast" address is pointed at 127.0.0.1 and
// the adapters' directed broadcasts are off, so nothing leaves this host.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "net/discovery_socket.h"
#include "support/udp_phone.h"

using namespace zorulua;
using testsupport::LoopbackPeer;
using testsupport::WaitFor;

namespace {

// With local port 0 the system picks a free port, so the test needs no fixed one; LocalPort tells
// which it became.
DiscoveryOptions LoopbackOptions(std::uint16_t phonePort, std::uint16_t localPort = 0) {
  DiscoveryOptions o;
  o.localPort = localPort;
  o.phonePort = phonePort;
  o.broadcastAddress = "127.0.0.1";
  o.everyAdapter = false;
  return o;
}

// The handler adds datagrams while the test's own thread polls Size, so both go through the mutex.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> datagrams;
  void Add(const std::string& d) {
    std::lock_guard<std::mutex> lock(mutex);
    datagrams.push_back(d);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return datagrams.size();
  }
};

}  // namespace

TEST(DiscoverySocket, RequestReachesPhoneAndRepliesArriveInOrder) {
  LoopbackPeer phone;
  DiscoverySocket socket(LoopbackOptions(phone.Port()));
  Collected got;
  ASSERT_TRUE(socket.Open([&](const std::string& d, const std::string&) { got.Add(d); }));
  ASSERT_NE(socket.LocalPort(), 0);

  std::string request = socket.Request("127.0.0.1");
  EXPECT_EQ(request, "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(socket.LocalPort()) + "}");
  EXPECT_EQ(socket.Send(request), 1);
  std::string heard;
  ASSERT_TRUE(phone.Receive(heard));
  EXPECT_EQ(heard, request);

  std::vector<std::string> replies;
  for (int i = 0; i < 20; ++i)
    replies.push_back(R"({"ip":"10.0.0.)" + std::to_string(i) + R"(","devname":"机)" +
                      std::to_string(i) + "\"}");
  replies.push_back(std::string("\0zero inside\0", 13));  // bytes kept as they came
  for (const auto& r : replies) phone.SendTo(socket.LocalPort(), r);
  ASSERT_TRUE(WaitFor([&] { return got.Size() == replies.size(); }));
  EXPECT_EQ(got.datagrams, replies);
}

TEST(DiscoverySocket, PortTakenStillSendsAndClaimsNothing) {
  LoopbackPeer phone;
  asio::io_context io;
  asio::ip::udp::socket holder(io, {asio::ip::address_v4::any(), 0});
  std::uint16_t taken = holder.local_endpoint().port();

  DiscoverySocket socket(LoopbackOptions(phone.Port(), taken));
  Collected got;
  EXPECT_FALSE(socket.Open([&](const std::string& d, const std::string&) { got.Add(d); }));
  EXPECT_EQ(socket.LocalPort(), 0);
  // The request still names the port it should have had.
  std::string request = socket.Request("192.168.1.23");
  EXPECT_EQ(request, "{\"ip\":\"192.168.1.23\",\"port\":" + std::to_string(taken) + "}");
  EXPECT_EQ(socket.Send(request), 1);
  std::string heard;
  ASSERT_TRUE(phone.Receive(heard));
  EXPECT_EQ(heard, request);
}

TEST(DiscoverySocket, NoHandlerCallAfterCloseAndSendFromManyThreads) {
  LoopbackPeer phone;
  DiscoverySocket socket(LoopbackOptions(phone.Port()));
  Collected got;
  ASSERT_TRUE(socket.Open([&](const std::string& d, const std::string&) { got.Add(d); }));
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) senders.emplace_back([&] { socket.Send("x"); });
  for (auto& t : senders) t.join();
  std::string heard;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(phone.Receive(heard)) << i;

  std::uint16_t port = socket.LocalPort();
  phone.SendTo(port, "before");
  ASSERT_TRUE(WaitFor([&] { return got.Size() == 1; }));
  socket.Close();
  socket.Close();
  EXPECT_EQ(socket.Send("after close"), 0);
  phone.SendTo(port, "late");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.Size(), 1u);
}
