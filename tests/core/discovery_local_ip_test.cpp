#include <gtest/gtest.h>

#include "phone/device_request.h"
#include "net/adapters.h"
#include "net/discovery_protocol.h"
#include "net/local_ip.h"

using namespace zorulua;

TEST(DottedDecimal, UnsignedBytesWithoutLeadingZeros) {
  const unsigned char a[4] = {192, 168, 1, 23}, b[4] = {0, 255, 0, 255}, c[4] = {10, 0, 0, 7};
  EXPECT_EQ(DottedDecimal(a), "192.168.1.23");
  EXPECT_EQ(DottedDecimal(b), "0.255.0.255");
  EXPECT_EQ(DottedDecimal(c), "10.0.0.7");
}

TEST(DirectedBroadcast, HostBitsSetAndNoneForPointToPoint) {
  const unsigned char a[4] = {192, 168, 1, 23};
  // Host bits already set stay set: a /30 of .23 has its low two bits at 1 and gives .23 again. A
  // /31 or /32 has no broadcast and gives empty text, as does a prefix outside 0 to 32.
  struct Case {
    int prefix;
    const char* broadcast;
  } cases[] = {{24, "192.168.1.255"},
               {16, "192.168.255.255"},
               {23, "192.168.1.255"},
               {30, "192.168.1.23"},
               {31, ""},
               {32, ""},
               {0, "255.255.255.255"},
               {-1, ""},
               {33, ""}};
  for (const auto& c : cases) EXPECT_EQ(DirectedBroadcast(a, c.prefix), c.broadcast) << c.prefix;
}

TEST(LocalIpList, TheAdaptersAddressesWithoutLoopbackAndTheSameListWithNames) {
  std::vector<std::string> ips = LocalIpList();
  for (const auto& ip : ips) {
    EXPECT_TRUE(IsDottedIpv4(ip)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  std::vector<LocalAddress> named = LocalAddressList();
  ASSERT_EQ(named.size(), ips.size());
  for (size_t i = 0; i < ips.size(); ++i) EXPECT_EQ(named[i].ip, ips[i]);
  for (const auto& a : Ipv4Adapters()) EXPECT_TRUE(IsDottedIpv4(a.address)) << a.address;
  // Loopback is reached from loopback; connect on UDP sends nothing.
  EXPECT_EQ(RouteSourceAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(RouteSourceAddress("not an address"), "");
}

TEST(AddressFacing, TheAdaptersSubnetByItsNetmaskElseTheRoute) {
  const std::vector<LocalAddress> pc = {{"10.79.0.1", "vpn", 24},
                                        {"10.78.0.1", "wlan", 16},
                                        {"10.1.2.3", "lab", 24},
                                        {"10.0.0.5", "corp", 8},
                                        {"192.168.7.7", "odd", -1}};
  struct Case {
    const char* phone;
    const char* route;
    const char* facing;
  } cases[] = {
      {"10.78.1.5", "", "10.78.0.1"},            // a /16: not the same /24, still the subnet
      {"10.79.0.9", "10.0.0.5", "10.79.0.1"},    // the subnet wins over the route
      {"10.1.2.9", "", "10.1.2.3"},              // /24 beside a /8 that holds it too
      {"10.200.0.1", "", "10.0.0.5"},            // only the /8 holds it
      {"172.16.0.9", "10.78.0.1", "10.78.0.1"},  // no subnet: the route's source
      {"172.16.0.9", "172.16.9.9", ""},          // a source that is none of the adapters'
      {"192.168.7.8", "", ""},                   // an unknown netmask says nothing
      {"127.0.0.5", "127.0.0.1", "127.0.0.1"},   // a simulator on this PC
      {"10.78.1.300", "10.78.0.1", ""},          // not an address
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressFacing(c.phone, pc, c.route), c.facing) << c.phone << " via " << c.route;
  const std::vector<LocalAddress> everything = {{"10.9.9.9", "", 0}};  // /0 holds all
  EXPECT_EQ(AddressFacing("10.78.1.5", everything, ""), "");
}
