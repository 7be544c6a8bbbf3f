// The discovery socket flooded on loopback (ports moved, nothing leaves this host): garbage
// datagrams by the thousand and 200 distinct phones answering within a second all reach the
// device rows, and every phone gets its row. ZORULUA_LONG=1 for 10,000 garbage datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "net/discovery_protocol.h"
#include "net/discovery_socket.h"
#include "support/udp_phone.h"
#include "support/load_figures.h"

using namespace zorulua;
using Clock = std::chrono::steady_clock;

TEST(DiscoveryFlood, GarbageAndTwoHundredPhonesGiveTwoHundredRows) {
  DiscoveryOptions options;
  options.localPort = 0;
  options.phonePort = 1;  // nothing is sent in this test
  options.broadcastAddress = "127.0.0.1";
  options.everyAdapter = false;
  DiscoverySocket socket(options);
  std::mutex mutex;
  DeviceRows rows;
  std::atomic<int> datagrams{0};
  Clock::time_point lastRow{};
  ASSERT_TRUE(socket.Open([&](const std::string& d, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++datagrams;
    if (rows.ApplyDatagram(d) == DeviceRows::kAdded) lastRow = Clock::now();
  }));
  const std::uint16_t port = socket.LocalPort();
  ASSERT_NE(port, 0);

  testsupport::LoopbackPeer peer;
  const int garbage = testsupport::Long() ? 10000 : 2000;
  std::uint32_t x = 12345;
  for (int i = 0; i < garbage; ++i) {
    std::string d;
    const int length = 1 + static_cast<int>((x = x * 1103515245 + 12345) >> 16) % 600;
    for (int k = 0; k < length; ++k) d += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    if (i % 5 == 0) d = "{\"ip\":";  // half a reply
    if (i % 7 == 0) d = "[1,2,3]";   // JSON but not a reply: a row with empty texts
    peer.SendTo(port, d);
    // Paced, so the test measures the handler and not the socket buffer's size.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Loopback may still drop a datagram when the buffer is full; garbage lost that way is no
  // fault. Wait until the handler has taken what came.
  for (int seen = -1; seen != datagrams;) {
    seen = datagrams;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int garbageHandled = datagrams;

  // 200 phones within a second, out of name order.
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    int n = (i * 37) % 200;
    peer.SendTo(port, "{\"ip\":\"10.1." + std::to_string(n / 100) + "." + std::to_string(n % 100) +
                          "\",\"devname\":\"" + std::to_string(n) + "号机\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return rows.Rows().size() >= 201;  // the phones and the one empty-ip row from "[1,2,3]"
  }));
  std::lock_guard<std::mutex> lock(mutex);
  const double took = std::chrono::duration<double>(lastRow - start).count();
  std::printf(
      "discovery: %d of %d garbage datagrams handled, 200 phones -> %zu rows, last row "
      "%.2f s after the first reply\n",
      garbageHandled, garbage, rows.Rows().size() - 1, took);
  int phones = 0, previous = -1;
  for (const DeviceRow& row : rows.Rows()) {
    if (row.ip.empty()) continue;
    ++phones;
    int number = static_cast<int>(LeadingInteger(row.name));
    EXPECT_GT(number, previous) << row.name;  // in name order
    previous = number;
  }
  EXPECT_EQ(phones, 200);
}
