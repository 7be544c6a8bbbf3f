#include "http/http_road.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zorulua;
using namespace zorulua::http_detail;

TEST(HttpRoad, WhichExchangesTakeTheRoad) {
  struct Case {
    std::string url, proxy;
    bool taken;
    std::string host, path;
    std::uint16_t port = 80;
  } cases[] = {
      {"http://192.168.1.5:46952/is_running", "", true, "192.168.1.5:46952", "/is_running", 46952},
      {"http://10.0.0.1", "", true, "10.0.0.1", "/"},
      {"http://10.0.0.1?x=1#top", "", true, "10.0.0.1", "/?x=1"},
      {"http://10.0.0.1:80/a?b#c", "", true, "10.0.0.1", "/a?b"},
      // What the platform's stack does: proxies, credentials, names, https, odd spellings.
      {"http://10.0.0.1/x", "127.0.0.1:3128", false, "", ""},
      {"http://user:pw@10.0.0.1/x", "", false, "", ""},
      {"http://localhost/x", "", false, "", ""},
      {"https://10.0.0.1/x", "", false, "", ""},
      {"HTTP://10.0.0.1/x", "", false, "", ""},
      {"http://010.0.0.1/x", "", false, "", ""},
      {"http://127.1/x", "", false, "", ""},
      {"http://10.0.0.1:/x", "", false, "", ""},
      {"http://10.0.0.1:0/x", "", false, "", ""},
      {"http://10.0.0.1:65536/x", "", false, "", ""},
      {"http://10.0.0.1:8o/x", "", false, "", ""},
      {"http://:46952/x", "", false, "", ""},
      {"http://10.0.0.1/a b", "", false, "", ""},
      {"http://10.0.0.1/\xE4\xB8\xAD", "", false, "", ""},
      {"http://10.0.0.1/a\r\nX: y", "", false, "", ""},
      {"", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Exchange ex;
    ex.url = c.url;
    ex.proxy = c.proxy;
    RoadTarget target;
    ASSERT_EQ(RoadTakes(ex, target), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.port, c.port);
  }
  Exchange ex;
  ex.url = "http://127.0.0.1:46952/";
  RoadTarget target;
  ASSERT_TRUE(RoadTakes(ex, target));
  const unsigned char loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(&target.address, loopback, 4), 0);  // network byte order
}

TEST(HttpRoad, RedirectLocations) {
  const std::string from = "http://10.0.0.1:8080/a/b?q=1";
  struct Case {
    const char* location;
    const char* to;
  } cases[] = {
      {"/c", "http://10.0.0.1:8080/c"},
      {"c?x", "http://10.0.0.1:8080/a/c?x"},
      {"?x", "http://10.0.0.1:8080/a/b?x"},
      {"//10.0.0.2/d", "http://10.0.0.2/d"},
      {"https://example.org/e", "https://example.org/e"},
      {"  /f#frag ", "http://10.0.0.1:8080/f"},
      {"", ""},
      {"#only", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveLocation(from, c.location), c.to) << c.location;
  EXPECT_EQ(ResolveLocation("http://10.0.0.1", "g"), "http://10.0.0.1/g");
  EXPECT_EQ(ResolveLocation("http://10.0.0.1?q", "g"), "http://10.0.0.1/g");
}
