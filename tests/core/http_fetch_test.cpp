#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/scripted_http_server.h"
#include "base/codecs.h"
#include "http/http_fetch.h"

using namespace zorulua;
using testsupport::Action;
using testsupport::HttpServer;
using testsupport::Request;

namespace {

const std::string kUserAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
// The full-width space, three bytes in UTF-8, so trimming has to treat them as one unit.
const std::string kIdeographicSpace = "\xE3\x80\x80";

// The header lines a request carried, without those the HTTP stack adds on its own.
std::vector<std::pair<std::string, std::string>> OwnHeaders(const Request& req) {
  // A list of pairs and not a map, as the order of the headers and repeated names are part of what
  // is tested.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : req.headers) {
    if (h.first == "Host" || h.first == "Content-Length" || h.first == "Connection") continue;
    out.push_back(h);
  }
  return out;
}

double SecondsSince(testsupport::Clock::time_point start) {
  return std::chrono::duration<double>(testsupport::Clock::now() - start).count();
}

// Clears the proxy variables once before the wire tests; a proxy set on the machine could
// otherwise take the requests meant for the local servers.
class HttpFetchWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::ClearProxyEnvironment(); }
};

}  // namespace

// ---- text functions ----------------------------------------------------------------------

TEST(HttpText, HeaderNameAndValueTrimSpacesOfBothWidths) {
  // The first colon divides the line, so the value "b: c" keeps its own. Without a colon both
  // parts are empty, which is how a caller can tell that the line is no header.
  struct Case {
    std::string line, name, value;
  } cases[] = {
      {"Accept: */*", "Accept", "*/*"},
      {"  X-A  :  b: c  ", "X-A", "b: c"},
      {kIdeographicSpace + "X" + kIdeographicSpace + ":" + kIdeographicSpace + " v " +
           kIdeographicSpace,
       "X", "v"},
      {"\tX:\tv\t", "\tX", "\tv\t"},  // tabs stay
      {"no colon here", "", ""},
      {":v", "", "v"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HeaderName(c.line), c.name) << c.line;
    EXPECT_EQ(HeaderValue(c.line), c.value) << c.line;
  }
}

TEST(HttpText, TextBetweenAndCookieName) {
  // The text comes back untrimmed, with the blank after the colon.
  EXPECT_EQ(TextBetween("Set-Cookie: sid=42; path=/", "Set-Cookie:", ";"), " sid=42");
  // In the two marks, #引号 stands for a double quote, so this looks for "b":" and reads up to the
  // next quote.
  EXPECT_EQ(TextBetween(R"({"a":"x","b":"y"})", "#引号b#引号:#引号", "#引号"), "y");
  // The search for the right mark starts behind the left one, so the same mark can serve as both.
  EXPECT_EQ(TextBetween("aXbXc", "X", "X"), "b");
  EXPECT_EQ(TextBetween("abc", "z", "c"), "");  // no left
  EXPECT_EQ(TextBetween("cab", "a", "c"), "");  // right only before left
  EXPECT_EQ(TextBetween("xAy", "a", "y"), "");  // case-sensitive

  EXPECT_EQ(CookieName(" sid = 42 "), "sid");
  EXPECT_EQ(CookieName(kIdeographicSpace + "flag" + kIdeographicSpace), "flag");
  EXPECT_EQ(CookieName("a=b=c"), "a");
}

TEST(HttpText, RemoveDuplicateItemsKeepsFirstInOrder) {
  EXPECT_EQ(RemoveDuplicateItems("a=1; b=2; a=1; c=3; b=2", "; "), "a=1; b=2; c=3");
  // Items are compared by their exact bytes, so letter case makes them different.
  EXPECT_EQ(RemoveDuplicateItems("a=1; A=1", "; "), "a=1; A=1");
  EXPECT_EQ(RemoveDuplicateItems("", "; "), "");
  EXPECT_EQ(RemoveDuplicateItems("x", ","), "x");
}

TEST(HttpText, MergeCookiesTable) {
  // The response's cookies go first, then the old ones whose names it does not have; a value of
  // "deleted" drops the cookie. In the first case b=3 replaces b=2, a=1 follows and c disappears.
  // Within one text the first of a repeated name wins, so "x = 1;x=2" gives x=1. The response
  // itself keeps its deleted entries and is joined with ";" without a blank.
  struct Case {
    std::string cookies, response, merged, responseAfter;
  } cases[] = {
      {"a=1; b=2", "b=3;c=deleted", "b=3; a=1", "b=3;c=deleted"},
      {"sid=1", "sid=deleted", "", "sid=deleted"},
      {"x = 1;x=2", "", "x=1", ""},
      {"a=1; a=1", "", "a=1", ""},
      {"", "k=v; j=w", "k=v; j=w", "k=v;j=w"},
      {"a=1;" + kIdeographicSpace + "b=2", "", "a=1; b=2", ""},
      {"", "", "", ""},
  };
  for (auto& c : cases) {
    // Copies, because MergeCookies rewrites both of its arguments.
    std::string cookies = c.cookies, response = c.response;
    EXPECT_EQ(MergeCookies(cookies, response), c.merged) << c.cookies << " + " << c.response;
    EXPECT_EQ(cookies, c.merged);
    EXPECT_EQ(response, c.responseAfter);
  }
}

TEST(HttpText, ResponseCookiesFromHeaderText) {
  // Servers may write the header name in any letter case. It is made uniform first, so that the
  // collecting step can look for one spelling.
  std::string headers = NormaliseSetCookie(
      "HTTP/1.1 200 OK\r\nSET-COOKIE: k=v\r\nset-cookie: sid=42; path=/; HttpOnly\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_NE(headers.find("\r\nSet-Cookie: k=v\r\nSet-Cookie: sid=42; path=/"), std::string::npos);
  // Of each header just the part before the first semicolon counts; path and HttpOnly are
  // attributes of the cookie and are not sent back.
  EXPECT_EQ(CollectResponseCookies(headers), "k=v; sid=42");
  EXPECT_EQ(CollectResponseCookies("HTTP/1.1 200 OK\r\n\r\n"), "");
}

TEST(HttpText, DefaultHeadersCompleteInOrderAndCaseSensitively) {
  const std::string url = "http://h/p";
  const std::string defaults =
      "Accept: */*\r\nReferer: http://h/p\r\nAccept-Language: zh-cn\r\n"
      "User-Agent: " +
      kUserAgent + "\r\nContent-Type: application/x-www-form-urlencoded";
  EXPECT_EQ(CompleteDefaultHeaders("", url), defaults);
  // The caller's lines stay in front as they are, and the missing defaults follow in their fixed
  // order.
  EXPECT_EQ(CompleteDefaultHeaders("User-Agent: X", url),
            "User-Agent: X\r\nAccept: */*\r\nReferer: http://h/p\r\nAccept-Language: zh-cn\r\n"
            "Content-Type: application/x-www-form-urlencoded");
  // "accept" is not taken for "Accept", so the request carries both.
  EXPECT_EQ(CompleteDefaultHeaders("accept: text/html", url), "accept: text/html\r\n" + defaults);
  // Presence is a search in the whole text, not per line.
  EXPECT_EQ(CompleteDefaultHeaders("X-Note: Referer: none", url),
            "X-Note: Referer: none\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: " +
                kUserAgent + "\r\nContent-Type: application/x-www-form-urlencoded");
}

// ---- on the wire -------------------------------------------------------------------------

TEST_F(HttpFetchWire, DefaultPostIsExactlyTheFiveHeadersAndTheBody) {
  // Without a handler the test server answers 200 with the body "ok".
  HttpServer server;
  HttpFetchArgs args;
  args.url = server.Url("/check_syntax");
  args.method = HttpMethod::kPost;
  args.body = "{}";
  std::string body = HttpFetch(args);

  EXPECT_EQ(args.status, 200);
  EXPECT_EQ(body, "ok");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/check_syntax");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "*/*"},
      {"Referer", args.url},
      {"Accept-Language", "zh-cn"},
      {"User-Agent", kUserAgent},
      {"Content-Type", "application/x-www-form-urlencoded"},
  };
  EXPECT_EQ(OwnHeaders(req), expected) << req.raw;
  EXPECT_EQ(req.Header("Content-Length"), "2");
  EXPECT_EQ(req.body, "{}");
  // The completed header text is written back, so the caller can see what was sent.
  EXPECT_EQ(args.headers, "Accept: */*\r\nReferer: " + args.url +
                              "\r\nAccept-Language: zh-cn\r\nUser-Agent: " + kUserAgent +
                              "\r\nContent-Type: application/x-www-form-urlencoded");
}

TEST_F(HttpFetchWire, HeaderAndCookieCases) {
  // Cookies go out exactly as the caller wrote them and are tidied after the answer: "x = 1;x=2"
  // is sent as it stands, and x=1 is what the caller holds afterwards. The deletion marks stay
  // visible in responseCookies although cookies has dropped them.
  struct Case {
    const char* what;
    std::string headers, cookies, setCookies;
    std::vector<std::pair<std::string, std::string>> sentFirst;  // the first own headers sent
    std::string cookiesAfter, responseCookies;
  } cases[] = {
      {"caller's User-Agent",
       "User-Agent: X",
       "",
       "",
       {{"User-Agent", "X"}, {"Accept", "*/*"}},
       "",
       ""},
      {"other letter case",
       "accept: text/html",
       "",
       "",
       {{"accept", "text/html"}, {"Accept", "*/*"}},
       "",
       ""},
      {"line without colon",
       "NoColonHere\r\nX-A: 1",
       "",
       "",
       {{"X-A", "1"}, {"Accept", "*/*"}},
       "",
       ""},
      {"cookie replaced and deleted",
       "",
       "a=1; b=2",
       "Set-Cookie: b=3\r\nSet-Cookie: c=deleted\r\n",
       {{"Cookie", "a=1; b=2"}, {"Accept", "*/*"}},
       "b=3; a=1",
       "b=3;c=deleted"},
      {"cookie deleted with expiry",
       "",
       "sid=1",
       "Set-Cookie: sid=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT; path=/\r\n",
       {{"Cookie", "sid=1"}},
       "",
       "sid=deleted"},
      {"spaces and repeats", "", "x = 1;x=2", "", {{"Cookie", "x = 1;x=2"}}, "x=1", ""},
      {"upper-case set-cookie", "", "", "SET-COOKIE: k=v\r\n", {{"Accept", "*/*"}}, "k=v", "k=v"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string setCookies = c.setCookies;
    // A server for each case, since the Set-Cookie lines it answers with belong to the case.
    HttpServer server([&](const Request&) { return Action::Reply(200, "", setCookies); });
    HttpFetchArgs args;
    args.url = server.Url("/x");
    args.headers = c.headers;
    args.cookies = c.cookies;
    HttpFetch(args);
    ASSERT_EQ(args.status, 200);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    auto sent = OwnHeaders(requests[0]);
    ASSERT_GE(sent.size(), c.sentFirst.size()) << requests[0].raw;
    // Only the leading headers are compared; the remaining defaults follow them and have their own
    // test.
    sent.resize(c.sentFirst.size());
    EXPECT_EQ(sent, c.sentFirst) << requests[0].raw;
    // A line without a colon is left out of the request, and the lines after it still go.
    EXPECT_EQ(requests[0].raw.find("NoColonHere"), std::string::npos);
    EXPECT_EQ(args.cookies, c.cookiesAfter);
    EXPECT_EQ(args.responseCookies, c.responseCookies);
    if (!c.setCookies.empty()) {
      EXPECT_NE(args.responseHeaders.find("Set-Cookie: "), std::string::npos);
    }
    // The caller gets the headers with the cookie name already made uniform.
    EXPECT_EQ(args.responseHeaders.find("SET-COOKIE"), std::string::npos);
  }
}

TEST_F(HttpFetchWire, MethodsOnTheWire) {
  HttpServer server([](const Request& req) {
    // An answer to HEAD may announce a length but has no body; a client that waited for the 5
    // bytes would hang until its timeout.
    if (req.method == "HEAD") return Action::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    return Action::Reply(200, "hello");
  });
  // A text body goes with every method but HEAD.
  struct Case {
    HttpMethod method;
    const char* name;
    const char* body;
    const char* sent;
  } cases[] = {{HttpMethod::kGet, "GET", "hello", "q"},
               {HttpMethod::kPost, "POST", "hello", "q"},
               {HttpMethod::kHead, "HEAD", "", ""},
               {HttpMethod{3}, "GET", "hello", "q"},
               {HttpMethod{-1}, "GET", "hello", "q"}};
  for (auto& c : cases) {
    HttpFetchArgs args;
    args.url = server.Url("/m");
    args.method = c.method;
    args.body = "q";
    EXPECT_EQ(HttpFetch(args), c.body) << c.name;
    EXPECT_EQ(args.status, 200) << c.name;
    EXPECT_EQ(server.Requests().back().method, c.name) << c.name;
    EXPECT_EQ(server.Requests().back().body, c.sent) << c.name;
  }
}

TEST_F(HttpFetchWire, BodyBytesReplaceTheTextBody) {
  HttpServer server;
  std::string bytes(2 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block that is lost,
  // doubled or moved at a buffer boundary shifts it. It contains zero bytes too.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
  HttpFetchArgs args;
  args.url = server.Url("/up");
  args.method = HttpMethod::kPost;
  args.body = "text that must not go";
  args.bodyBytes = bytes;
  HttpFetch(args);
  EXPECT_EQ(args.status, 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared inside EXPECT_TRUE, so that a failure does not print 2 MB twice.
  EXPECT_TRUE(requests[0].body == bytes);
  // libcurl may add "Expect: 100-continue" to a large upload and then hold the body back for the
  // server's go-ahead, which would delay servers that never give one.
  EXPECT_EQ(requests[0].Header("Expect"), "");
}

TEST_F(HttpFetchWire, RedirectsFollowedUnlessTurnedOff) {
  HttpServer server([](const Request& req) {
    if (req.path == "/from") return Action::Reply(302, "moved", "Location: /to\r\n");
    if (req.path == "/loop") return Action::Reply(302, "again", "Location: /loop\r\n");
    return Action::Reply(200, "arrived");
  });
  HttpFetchArgs followed;
  followed.url = server.Url("/from");
  EXPECT_EQ(HttpFetch(followed), "arrived");
  EXPECT_EQ(followed.status, 200);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].path, "/to");

  HttpFetchArgs stopped;
  stopped.url = server.Url("/from");
  stopped.noRedirect = true;
  EXPECT_EQ(HttpFetch(stopped), "moved");
  EXPECT_EQ(stopped.status, 302);
  // With redirects off, the target can still be read from the headers.
  EXPECT_NE(stopped.responseHeaders.find("Location: /to"), std::string::npos);
  // Two requests from the followed redirect and one from this call: /to was not asked for again.
  EXPECT_EQ(server.Requests().size(), 3u);

  HttpFetchArgs loop;
  loop.url = server.Url("/loop");
  HttpFetch(loop);
  EXPECT_EQ(loop.status, 0);
  // A redirect that leads to itself has to end: 3 requests came before it, and the loop may add 12
  // at most.
  EXPECT_LE(server.Requests().size(), 3u + 12u);
}

// A redirect turns POST into GET on 301, 302 and 303, as browsers do, and keeps method and
// body on 307 and 308; a relative Location is taken from the URL it came from.
TEST_F(HttpFetchWire, RedirectedMethodAndBody) {
  struct Case {
    int status;
    const char* location;
    const char* method;  // of the second request
    const char* body;
    const char* path;
  } cases[] = {
      {301, "/to", "GET", "", "/to"},
      {302, "to?q=1", "GET", "", "/a/to?q=1"},
      {303, "//127.0.0.1:PORT/to", "GET", "", "/to"},
      {307, "http://127.0.0.1:PORT/to", "POST", "data", "/to"},
      {308, "?again", "POST", "data", "/a/b?again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    int port = 0;
    HttpServer server([&](const Request& req) {
      if (req.path != "/a/b") return Action::Reply(200, "arrived");
      std::string location = c.location;
      if (const std::size_t at = location.find("PORT"); at != std::string::npos)
        location.replace(at, 4, std::to_string(port));
      return Action::Reply(c.status, "moved", "Location: " + location + "\r\n");
    });
    port = server.Port();
    HttpFetchArgs args;
    args.url = server.Url("/a/b");
    args.method = HttpMethod::kPost;
    args.body = "data";
    EXPECT_EQ(HttpFetch(args), "arrived");
    EXPECT_EQ(args.status, 200);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
    EXPECT_EQ(requests[1].path, c.path);
  }
}

// A redirect that leaves the road (to a host name) goes on over the platform's stack, which
// also takes a host name from the start.
TEST_F(HttpFetchWire, HostNamesGoOverThePlatformStack) {
  int port = 0;
  HttpServer server([&](const Request& req) {
    if (req.path == "/from")
      return Action::Reply(302, "",
                           "Location: http://localhost:" + std::to_string(port) + "/to\r\n");
    return Action::Reply(200, req.Header("Host"));
  });
  port = server.Port();
  HttpFetchArgs redirected;
  redirected.url = server.Url("/from");
  EXPECT_EQ(HttpFetch(redirected), "localhost:" + std::to_string(port));
  HttpFetchArgs named;
  named.url = "http://localhost:" + std::to_string(port) + "/to";
  named.timeoutSeconds = 3;
  EXPECT_EQ(HttpFetch(named), "localhost:" + std::to_string(port));
  EXPECT_EQ(server.Requests().size(), 3u);
}

// The road frames the body itself: a caller's own length line would contradict it (and let
// the peer read the rest as another request); a caller's Host line replaces the road's.
TEST_F(HttpFetchWire, CallersFramingLinesDoNotReachTheWire) {
  HttpServer server;
  HttpFetchArgs args;
  args.url = server.Url("/f");
  args.method = HttpMethod::kPost;
  args.body = "abc";
  args.headers = "Content-Length: 99\r\nTransfer-Encoding: chunked\r\nHost: phone";
  HttpFetch(args);
  EXPECT_EQ(args.status, 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  int lengths = 0, hosts = 0;
  for (auto& h : requests[0].headers) {
    lengths += h.first == "Content-Length";
    hosts += h.first == "Host";
    EXPECT_NE(h.first, "Transfer-Encoding");
  }
  EXPECT_EQ(lengths, 1);
  EXPECT_EQ(hosts, 1);
  EXPECT_EQ(requests[0].Header("Content-Length"), "3");
  EXPECT_EQ(requests[0].Header("Host"), "phone");
  EXPECT_EQ(requests[0].body, "abc");
}

TEST_F(HttpFetchWire, StalledServerIsCutAtTheBound) {
  // The server goes silent at three stages, as a time limit on connecting or on the first byte
  // alone would miss the later ones.
  struct Case {
    const char* what;
    std::string bytesBeforeStall;
  } cases[] = {
      {"no answer at all", ""},
      {"headers, then silence", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"half a body, then silence",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytesBeforeStall;
    HttpServer server([&](const Request&) { return Action::Stall(bytes); });
    HttpFetchArgs args;
    args.url = server.Url("/never");
    args.method = HttpMethod::kPost;
    args.timeoutSeconds = 1;
    // A leftover value, so the 0 below must have been set by this call.
    args.status = 77;
    auto start = testsupport::Clock::now();
    std::string body = HttpFetch(args);
    double took = SecondsSince(start);
    EXPECT_EQ(args.status, 0);
    // The 50 bytes that did arrive are thrown away: a partial body is never handed out as a
    // result.
    EXPECT_EQ(body, "");
    EXPECT_EQ(args.responseHeaders, "");
    // The lower bound shows that the limit was waited for and the call did not fail early for
    // another reason; the upper one leaves room for a slow machine.
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 4.0);
    // A timed-out request is not sent again, since the server may already have acted on it.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(HttpFetchWire, ProxyAndItsCredentials) {
  const std::string expected = "Basic " + Base64Encode("user:pa ss");
  struct Case {
    const char* what;
    // Chooses whom the credentials are for: left unset they answer the proxy's 407, and 0 makes
    // them answer the server's 401.
    std::optional<int> target;
    int challenge;             // 0: none
    const char* askHeader;     // what the challenge asks with
    const char* answerHeader;  // where the credentials must come back
  } cases[] = {
      {"no credentials needed", 1, 0, "", ""},
      {"proxy credentials", std::nullopt, 407, "Proxy-Authenticate", "Proxy-Authorization"},
      {"server credentials", 0, 401, "WWW-Authenticate", "Authorization"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Plays both the proxy and the server behind it, and repeats its challenge until the right
    // credentials arrive.
    HttpServer proxy([&](const Request& req) {
      if (c.challenge && req.Header(c.answerHeader) != expected)
        return Action::Reply(c.challenge, "", std::string(c.askHeader) + ": Basic realm=\"t\"\r\n");
      return Action::Reply(200, "via proxy");
    });
    HttpFetchArgs args;
    // Loopback as well, and nothing listens there: only the proxy can answer.
    args.url = "http://127.0.0.2:9/p?q=1";
    args.proxy = "127.0.0.1:" + std::to_string(proxy.Port());
    if (c.challenge) {
      args.proxyUser = "user";
      args.proxyPassword = "pa ss";
      args.proxyCredentialTarget = c.target;
    }
    args.timeoutSeconds = 3;
    EXPECT_EQ(HttpFetch(args), "via proxy");
    EXPECT_EQ(args.status, 200);
    auto requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    // A request through a proxy names the full URL in its first line, unlike the bare path sent to
    // a server. The last request is the one to look at, as a challenge may have cost an earlier
    // one.
    EXPECT_EQ(requests.back().path, "http://127.0.0.2:9/p?q=1");
    if (c.challenge) {
      EXPECT_EQ(requests.back().Header(c.answerHeader), expected);
    }
  }
}

// A phone's command (http:// to an address, bounded as the device channel bounds it) goes
// straight to the phone even when the environment names a proxy: the proxy would get the
// script.
TEST_F(HttpFetchWire, BoundedRequestToAnAddressNeverTakesTheEnvironmentsProxy) {
  HttpServer phone, proxy([](const Request&) { return Action::Reply(200, "via proxy"); });
  // The same helper sets the variables when it is given an address.
  testsupport::ClearProxyEnvironment(("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  HttpFetchArgs args;
  args.url = phone.Url("/write_script_file");
  args.method = HttpMethod::kPost;
  args.body = "{}";
  args.timeoutSeconds = 2;
  args.totalTimeoutMs = 4000;
  const std::string body = HttpFetch(args);
  // Cleared before the checks, so that the tests after this one do not inherit the proxy.
  testsupport::ClearProxyEnvironment();
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(phone.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HttpFetchWire, CallsOnSeveralThreadsAtOnce) {
  HttpServer server([](const Request& req) { return Action::Reply(200, req.path); });
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread appends to its own element
  // without a lock.
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        HttpFetchArgs args;
        args.url = server.Url("/t" + std::to_string(i));
        bodies[i] += HttpFetch(args);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string one = "/t" + std::to_string(i);
    // Five times its own path: an answer that went to the wrong thread would show here.
    EXPECT_EQ(bodies[i], one + one + one + one + one);
  }
  EXPECT_EQ(server.Requests().size(), 40u);
}

TEST_F(HttpFetchWire, BrokenExchangesGiveStatusZero) {
  // Announces 1000 bytes and closes after 500.
  const std::string cutBody =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x');
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"cut mid-body", cutBody},

      {"garbage", "\x01\x02 this is not HTTP at all\r\n\r\n\xff\xfe"},
      {"nothing at all", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = c.reply;
    HttpServer server([&](const Request&) { return Action::Raw(reply); });
    HttpFetchArgs args;
    args.url = server.Url("/b");
    args.timeoutSeconds = 3;
    auto start = testsupport::Clock::now();
    std::string body = HttpFetch(args);
    EXPECT_EQ(args.status, 0);
    EXPECT_EQ(body, "");
    EXPECT_EQ(args.responseHeaders, "");
    // Far above what a closed connection needs, but enough to catch a call that hangs.
    EXPECT_LT(SecondsSince(start), 6.0);
  }
}

TEST_F(HttpFetchWire, ChunkedBodyCutShortGivesStatusZero) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string reply : {head + "64\r\n" + std::string(30, 'y'), head + "3\r\nabc\r\n"}) {
    SCOPED_TRACE(reply);
    HttpServer server([&](const Request&) { return Action::Raw(reply); });
    HttpFetchArgs args;
    args.url = server.Url("/c");
    args.timeoutSeconds = 3;
    EXPECT_EQ(HttpFetch(args), "");
    EXPECT_EQ(args.status, 0);
  }
}

TEST_F(HttpFetchWire, UnreachableAndMalformedTargetsGiveStatusZero) {
  // Nothing listens on this port, so the address is well formed and the connection itself fails.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/x";
  // After the refused one come texts without a scheme or host, a port above 65535, and schemes
  // other than HTTP. A file URL in particular must not return the contents of a local file.
  for (std::string url :
       {refused, std::string("not a url"), std::string("http://"), std::string("http://:46952/x"),
        std::string("http://127.0.0.1:99999/"), std::string("ftp://127.0.0.1/x"),
        std::string("file:///etc/hosts"), std::string("")}) {
    SCOPED_TRACE(url);
    HttpFetchArgs args;
    args.url = url;
    args.timeoutSeconds = 2;
    args.cookies = "a=1; a=2";
    auto start = testsupport::Clock::now();
    EXPECT_EQ(HttpFetch(args), "");
    EXPECT_EQ(args.status, 0);
    EXPECT_EQ(args.responseHeaders, "");
    EXPECT_EQ(args.responseCookies, "");
    EXPECT_EQ(args.cookies, "a=1");  // the merge still runs after a failed exchange
    EXPECT_LT(SecondsSince(start), 4.0);
  }
}

TEST_F(HttpFetchWire, LargeAndNonTextBodiesComeBackByteForByte) {
  // 10 MB arrive in many pieces, and the zero byte inside would end the body early if it were
  // handled as a C string.
  std::string big(10 * 1024 * 1024, 'z');
  big[12345] = '\0';
  const std::string odd = "\xff\xfe\xc3(\x00\xe4\xb8";
  HttpServer server([&](const Request& req) {
    return req.path == "/big" ? Action::Reply(200, big) : Action::Reply(200, odd);
  });
  HttpFetchArgs args;
  args.url = server.Url("/big");
  std::string body = HttpFetch(args);
  EXPECT_EQ(args.status, 200);
  EXPECT_EQ(body.size(), big.size());
  // The sizes are compared first, so that a short body is reported by its length and not by
  // printing both.
  EXPECT_TRUE(body == big);

  HttpFetchArgs second;
  second.url = server.Url("/odd");
  EXPECT_EQ(HttpFetch(second), odd);
}

TEST_F(HttpFetchWire, RequestObjectKeepsItsConnection) {
  HttpServer server([](const Request&) { return Action::Reply(200, "again", "", true); });
  // Declared outside the loop, because the connection lives as long as this object.
  HttpRequestObject object;
  ASSERT_TRUE(object.Valid());
  for (int i = 0; i < 3; ++i) {
    // New arguments for each call, so the request object is the one thing carried from fetch to
    // fetch.
    HttpFetchArgs args;
    args.url = server.Url("/k");
    args.requestObject = &object;
    EXPECT_EQ(HttpFetch(args), "again");
    EXPECT_EQ(args.status, 200);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third request came over the connection of the first, so none was opened in between for it.
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}
