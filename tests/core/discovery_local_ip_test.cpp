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

TEST(LocalIpList, DottedAddressesAndTheSameListWithAdapterNames) {
  std::vector<std::string> ips = LocalIpList();
  for (const auto& ip : ips) EXPECT_TRUE(IsDottedIpv4(ip)) << ip;
  std::vector<LocalAddress> named = LocalAddressList();
  ASSERT_EQ(named.size(), ips.size());
  for (size_t i = 0; i < ips.size(); ++i) EXPECT_EQ(named[i].ip, ips[i]);
  for (const auto& a : Ipv4Adapters()) EXPECT_TRUE(IsDottedIpv4(a.address)) << a.address;
}
