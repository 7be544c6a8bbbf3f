#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_request_parser.h"

namespace zorulua {
namespace {

using Kind = HttpMessage::Kind;
using Stage = HttpMessage::Stage;

std::vector<HttpMessage> Parse(const std::vector<std::string>& arrivals, bool finish = true,
                               const HttpRequestLimits& limits = {}) {
  HttpRequestParser parser(limits);
  std::vector<HttpMessage> out;
  for (const std::string& a : arrivals) parser.FeedArrival(a, out);
  if (finish) parser.Finish(out);
  return out;
}

std::vector<HttpMessage> ByteByByte(const std::string& bytes,
                                    const HttpRequestLimits& limits = {}) {
  HttpRequestParser parser(limits);
  std::vector<HttpMessage> out;
  for (char c : bytes) parser.FeedArrival(std::string_view(&c, 1), out);
  parser.Finish(out);
  return out;
}

std::string Post(const std::string& body, const std::string& headers = "") {
  return "POST /nLog HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Chunked(const std::string& chunks) {
  return "POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

struct Expect {
  Kind kind;
  Stage stage;
  std::string body;
  std::uint64_t total;
};

std::vector<Expect> Summary(const std::vector<HttpMessage>& messages) {
  std::vector<Expect> out;
  for (const HttpMessage& m : messages) out.push_back({m.kind, m.stage, m.body, m.bodyTotal});
  return out;
}

bool operator==(const Expect& a, const Expect& b) {
  return a.kind == b.kind && a.stage == b.stage && a.body == b.body && a.total == b.total;
}

void PrintTo(const Expect& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", stage " << static_cast<int>(e.stage)
      << ", body \"" << e.body.substr(0, 40) << "\", total " << e.total << "}";
}

// Framed streams of every kind a peer may send: each gives its messages, and the same ones
// whether it comes whole or one byte at a time.
TEST(HttpRequestParser, FramedStreamsGiveTheirMessagesWhateverTheSplit) {
  const std::string big = "18446744073709551615";  // the largest size there is
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {"post", Post("hello"), {{Kind::kRequest, Stage::kNone, "hello", 5}}},
      {"pipelined",
       Post("a") + Post("") + Chunked("1\r\nb\r\n0\r\n\r\n"),
       {{Kind::kRequest, Stage::kNone, "a", 1},
        {Kind::kRequest, Stage::kNone, "", 0},
        {Kind::kRequest, Stage::kNone, "b", 1}}},
      {"bare LF line ends",
       "POST /nLog HTTP/1.1\nContent-Length: 2\n\nhi",
       {{Kind::kRequest, Stage::kNone, "hi", 2}}},
      {"chunk extension and trailer",
       Chunked("3;x=y\r\nabc\r\n2 ; z\r\nde\r\n0\r\nT: 1\r\n\r\n"),
       {{Kind::kRequest, Stage::kNone, "abcde", 5}}},
      {"chunk sizes with leading zeros",
       Chunked(std::string(40, '0') + "3\r\nabc\r\n000\r\n\r\n"),
       {{Kind::kRequest, Stage::kNone, "abc", 3}}},
      {"expect 100-continue",
       Post("x", "Expect: 100-Continue\r\n"),
       {{Kind::kContinue, Stage::kNone, "", 0}, {Kind::kRequest, Stage::kNone, "x", 1}}},
      {"expect without a body",
       Post("", "Expect: 100-continue\r\n"),
       {{Kind::kRequest, Stage::kNone, "", 0}}},
      {"chunked wins over a length",
       Chunked("1\r\nq\r\n0\r\n\r\n").insert(21, "Content-Length: 9\r\n"),
       {{Kind::kRequest, Stage::kNone, "q", 1}}},
      // Sizes at the edge of what fits, and past it.
      {"largest length",
       "POST / HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\nab",
       {{Kind::kIncomplete, Stage::kBody, "ab", 2}}},
      {"length past the largest",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nab",
       {{Kind::kBad, Stage::kBadFraming, "", 0}}},
      {"largest chunk size",
       Chunked("FFFFFFFFFFFFFFFF\r\nab"),
       {{Kind::kIncomplete, Stage::kBody, "ab", 2}}},
      {"chunk size past the largest",
       Chunked("10000000000000000\r\nab"),
       {{Kind::kBad, Stage::kBadFraming, "", 0}}},
      // Framing that cannot be read: answered once, and nothing after it is read.
      {"length not a number",
       "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + Post("after"),
       {{Kind::kBad, Stage::kBadFraming, "", 0}}},
      {"two lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {{Kind::kBad, Stage::kBadFraming, "", 0}}},
      {"chunk size not hex",
       Chunked("3\r\nabc\r\nzz\r\n"),
       {{Kind::kBad, Stage::kBadFraming, "abc", 3}}},
      {"chunk data without its line end",
       Chunked("3\r\nabcX"),
       {{Kind::kBad, Stage::kBadFraming, "abc", 3}}},
      // Stops inside a request.
      {"partial request line",
       "POST /nL",
       {{Kind::kIncomplete, Stage::kRequestLine, "POST /nL", 0}}},
      {"partial head", "POST /nLog HTTP/1.1\r\nHost", {{Kind::kIncomplete, Stage::kHead, "", 0}}},
      {"partial trailer",
       Chunked("1\r\na\r\n0\r\nX: y"),
       {{Kind::kIncomplete, Stage::kBody, "a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(Parse({c.bytes})), c.want);
    EXPECT_EQ(Summary(ByteByByte(c.bytes)), c.want);
  }
}

TEST(HttpRequestParser, BoundsOnWhatAPeerMayHold) {
  HttpRequestLimits limits;
  limits.maxBody = 4;
  // The body past the bound is counted, not kept.
  EXPECT_EQ(Summary(Parse({Post("0123456789")}, true, limits)),
            std::vector<Expect>({{Kind::kRequest, Stage::kNone, "0123", 10}}));

  const std::string longHead = "POST /nLog HTTP/1.1\r\nX: " + std::string(70 * 1024, 'h');
  const std::string longChunkLine = Chunked(std::string(2000, '0') + "1\r\na\r\n0\r\n\r\n");
  const std::string longTrailer = Chunked("0\r\nX: " + std::string(70 * 1024, 't'));
  for (const std::string& bytes : {longHead, longChunkLine, longTrailer}) {
    std::vector<HttpMessage> whole = Parse({bytes}, false);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].kind, Kind::kBad);
    EXPECT_EQ(Summary(ByteByByte(bytes)), Summary(whole));
  }

  // A first line past 8 kB is not taken as HTTP, whole or in pieces.
  const std::string longLine = "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\n\r\n";
  std::vector<HttpMessage> m = Parse({longLine.substr(0, 100), longLine.substr(100)});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, Kind::kNotHttp);
  EXPECT_EQ(m[0].body, longLine);
  EXPECT_EQ(Parse({longLine})[0].kind, Kind::kNotHttp);
}

// Data that is not HTTP is bound to its arrival, as the listener answers it once per arrival;
// so is the body of a request without framing.
TEST(HttpRequestParser, DataThatIsNotHttpTakesTheRestOfItsArrival) {
  std::vector<HttpMessage> m = Parse({"hello\r\n" + Post("x"), "GE", "T / HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, Kind::kNotHttp);
  EXPECT_EQ(m[0].body, "hello\r\n" + Post("x"));
  EXPECT_EQ(m[1].kind, Kind::kRequest);
  EXPECT_EQ(m[1].method, "GET");
  EXPECT_EQ(m[1].target, "/");

  // Held bytes that turn out not to be a request line go with the rest of the arrival.
  m = Parse({"POS", "X\r\ny"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].body, "POSX\r\ny");

  const std::string head = "POST /nLog HTTP/1.1\r\nHost: h\r\n\r\n";
  m = Parse({head + "hello\r\nworld"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, Kind::kRequest);
  EXPECT_EQ(m[0].body, "hello\r\nworld");
  EXPECT_TRUE(m[0].arrivalBound);
  // An arrival handed over in slices is still one arrival.
  {
    HttpRequestParser parser;
    std::vector<HttpMessage> sliced;
    parser.Feed(head + "hel", sliced);
    parser.Feed("lo\r\nworld", sliced);
    EXPECT_TRUE(sliced.empty());
    parser.EndArrival(sliced);
    ASSERT_EQ(sliced.size(), 1u);
    EXPECT_EQ(sliced[0].body, "hello\r\nworld");
  }
  m = Parse({head, "hello"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body, "");
  EXPECT_EQ(m[1].kind, Kind::kNotHttp);
  // A request line after it is a request of its own, even when it comes later.
  m = Parse({head + "PO", "ST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body, "");
  EXPECT_EQ(m[1].target, "/b");
}

}  // namespace
}  // namespace zorulua
