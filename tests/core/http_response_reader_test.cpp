#include "http/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zorulua::HttpResponseReader;
using State = HttpResponseReader::State;

struct ReaderCase {
  const char* name;
  std::string bytes;
  bool closes;  // the peer closes after the bytes
  State expected;
  std::string body;
  // Head and body count together: a Content-Length of 990 is below 1000, but the 40 bytes of head
  // before it make 1030, so that row expects kTooLarge.
  std::size_t maxBytes = 1000;
  bool replyToHead = false;
};

// Fed whole, and byte by byte: framing that straddles arrivals reads the same.
State Read(const ReaderCase& c, std::size_t step, std::string& body) {
  HttpResponseReader reader(c.replyToHead, c.maxBytes);
  // Stops as soon as the state leaves kMore, so bytes after a finished reply are not fed in the
  // byte-by-byte run.
  for (std::size_t i = 0; i < c.bytes.size() && reader.state() == State::kMore; i += step)
    reader.Feed(std::string_view(c.bytes).substr(i, step));
  // The close decides what an unfinished reply becomes: kDone when nothing framed the body, kBad
  // when a length or chunk was still owed.
  if (c.closes) reader.End();
  body = reader.body();
  return reader.state();
}

TEST(HttpResponseReader, FramingAndBoundsTable) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // The two 64-bit rows guard against wraparound: 18446744073709551617 would wrap to a length of
  // 1, and chunk size 10000000000000000 (hex) to 0, the end marker. Failed rows expect an empty
  // body even where some bytes had arrived.
  const ReaderCase cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello", false, State::kDone, "hello"},
      {"length, more after it", ok + "Content-Length: 2\r\n\r\nhello", false, State::kDone, "he"},
      {"length cut short", ok + "Content-Length: 9\r\n\r\nhello", true, State::kBad, ""},
      {"no framing: ends at close", ok + "\r\nhello", true, State::kDone, "hello"},
      {"no framing, still open", ok + "\r\nhello", false, State::kMore, "hello"},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 1\r\n\r\nx",
       false, State::kDone, "x"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false,
       State::kDone, ""},
      {"reply to HEAD", ok + "Content-Length: 5\r\n\r\n", false, State::kDone, "", 1000, true},
      {"chunked", chunked + "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", false, State::kDone,
       "abcde"},
      {"chunked cut short", chunked + "3\r\nabc\r\n", true, State::kBad, ""},
      {"chunk without its CR LF", chunked + "3\r\nabcX\r\n0\r\n\r\n", false, State::kBad, ""},
      {"chunk size not hex", chunked + "zz\r\n", false, State::kBad, ""},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\n", false, State::kTooLarge, ""},
      {"chunk past the bound", chunked + "3e8\r\n", false, State::kTooLarge, ""},
      {"length past the bound", ok + "Content-Length: 990\r\n\r\n", false, State::kTooLarge, ""},
      {"length past 64 bits", ok + "Content-Length: 18446744073709551617\r\n\r\nab", false,
       State::kTooLarge, ""},
      {"lengths that disagree", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       State::kBad, ""},
      {"length not a number", ok + "Content-Length: -1\r\n\r\n", false, State::kBad, ""},
      {"bytes past the bound", ok + "\r\n" + std::string(1000, 'a'), false, State::kTooLarge, ""},
      {"garbage", std::string("\x00\xff\x13garbage\r\n\r\nmore", 19), false, State::kBad, ""},
      {"head without end", ok + std::string(70000, 'h'), false, State::kBad, "", 0},
  };
  for (const ReaderCase& c : cases) {
    // The first step exceeds the reply's length, so substr hands everything over in one Feed.
    for (std::size_t step : {c.bytes.size() + 1, std::size_t{1}}) {
      std::string body;
      EXPECT_EQ(Read(c, step, body), c.expected) << c.name << ", step " << step;
      EXPECT_EQ(body, c.body) << c.name << ", step " << step;
    }
  }
}

TEST(HttpResponseReader, HeadersOfTheFinalResponseOnly) {
  HttpResponseReader reader(false, 0);
  reader.Feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 Not Found\r\nX: y\r\n\r\n");
  // The 404 carries no length, so only End can complete it.
  EXPECT_EQ(reader.End(), State::kDone);
  EXPECT_EQ(reader.status(), 404);
  EXPECT_EQ(reader.headers(), "HTTP/1.0 404 Not Found\r\nX: y\r\n\r\n");
}

}  // namespace

namespace {

TEST(HttpResponseReader, ConnectionKeptOnlyAfterAWholeFramedReply) {
  const struct {
    std::string bytes;
    bool reusable;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK", false},  // more came
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\no", false},                  // not whole
  };
  for (const auto& c : cases) {
    HttpResponseReader reader(false, 0);
    reader.Feed(c.bytes);
    EXPECT_EQ(reader.ConnectionReusable(), c.reusable) << c.bytes;
  }
  // Here the close itself marked the end of the body, so the reply is complete but no connection
  // remains to reuse.
  HttpResponseReader untilClose(false, 0);
  untilClose.Feed("HTTP/1.1 200 OK\r\n\r\nok");
  untilClose.End();
  EXPECT_FALSE(untilClose.ConnectionReusable());
}

}  // namespace
