#include "phone/log_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "support/recorded_lines.h"
#include "support/loopback_tcp.h"
#include "base/codecs.h"
#include "http/http_response_reader.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;

// The date fields have fixed widths, such as a two-digit day, so matching replies are equally
// long. The line break after "ok" lies beyond the two bytes that Content-Length counts, yet
// belongs to the expected reply.
const std::regex kReplyPattern(
    "HTTP/1\\.1 200 OK\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
    "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\nContent-Length: 2\r\n\r\nok\r\n");

std::size_t ReplySize() {
  return std::string("HTTP/1.1 200 OK\r\nDate: " + HttpDate(UtcNow()) +
                     "\r\nContent-Length: 2\r\n\r\nok\r\n")
      .size();
}

// extraHeaders goes in unchanged before Content-Length, so each header in it must bring its own
// \r\n. The length counts bytes: two Chinese characters in UTF-8 announce 6.
std::string Post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LogListenerTest : public ::testing::Test {
 protected:
  void Begin(const LogListener::Limits& limits = {}) {
    listener_ =
        std::make_unique<LogListener>([this](const LogPost& p) { lines_.Add(p.text); }, limits);
    // Port 0 leaves the choice of a free port to the system; Port() then tells which one to
    // connect to.
    ASSERT_TRUE(listener_->Start(0));
    ASSERT_GT(listener_->Port(), 0);
  }
  void SetUp() override { Begin(); }

  // The recorder outlives the listener, whose thread may still be handing it a line.
  testsupport::LineRecorder lines_;
  std::unique_ptr<LogListener> listener_;
};

// The input of one connection and its expected outcome. Replies are counted apart from shown lines
// because an arrival can be answered without showing anything. An empty string in shown is a line
// shown empty.
struct ArrivalCase {
  const char* name;
  std::vector<std::string> arrivals;  // each sent apart from the others
  std::vector<std::string> shown;
  std::size_t replies;
};

TEST_F(LogListenerTest, ArrivalsAreAnsweredAndShown) {
  std::string tenHeaderLines;
  for (int i = 0; i < 7; ++i) tenHeaderLines += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string header = "POST /nLog HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // Bodies come out with bare line feeds turned into \r\n and the final break removed. Chunk sizes
  // are hexadecimal and an extension such as ";x=1" is ignored, so "hello" and " world" join into
  // one text. Without Content-Length or chunking, the rest of the arrival is the body unless
  // another request starts there. Input that is not HTTP shows its last line, "b" for
  // "a\r\nb\r\n", but nothing for exactly ten lines or a leading zero byte.
  const ArrivalCase cases[] = {
      {"whole post", {Post("hello")}, {"hello"}, 1},
      {"header apart from body", {header, "hello"}, {"hello"}, 1},
      {"request line in two pieces",
       {"PO", "ST /nLog HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"},
       {"hi"},
       1},
      {"body with line breaks", {Post("a\r\nb\nc\r\n")}, {"a\r\nb\r\nc"}, 1},
      {"post of exactly ten lines", {Post("ten", tenHeaderLines)}, {"ten"}, 1},
      {"two posts in one arrival", {Post("one") + Post("two")}, {"one", "two"}, 2},
      {"chunked post",
       {"POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n "
        "world\r\n0\r\n\r\n"},
       {"hello world"},
       1},
      {"no framing, body in the same arrival",
       {"POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nhello"},
       {"hello"},
       1},
      {"no framing, then a second request",
       {"GET /a HTTP/1.1\r\n\r\n" + Post("two")},
       {"", "two"},
       2},
      {"chunk sizes with leading zeros",
       {"POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000005\r\nhello\r\n"
        "0000\r\n\r\n"},
       {"hello"},
       1},
      {"chinese text", {Post("\xE4\xBD\xA0\xE5\xA5\xBD")}, {"\xE4\xBD\xA0\xE5\xA5\xBD"}, 1},
      {"empty post", {Post("")}, {""}, 1},
      {"not http: last line", {"a\r\nb\r\n"}, {"b"}, 1},
      {"not http: empty last line", {"a\r\n\r\n"}, {""}, 1},
      {"not http: one reply per arrival", {"one\r\n", "x\r\ntwo"}, {"one", "two"}, 2},
      {"not http: zero byte first", {std::string("\0hello\r\nworld", 13)}, {}, 1},
      {"not http: ten lines", {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n"}, {}, 1},
      {"not http: eleven lines",
       {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11"},
       {"11"},
       1},
  };
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.Clear();
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(listener_->Port()));
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      ASSERT_TRUE(s.Send(c.arrivals[i]));
      // TCP may merge sends, so the pause makes it likely that each piece is read by itself.
      // Merged, "one\r\n" and "x\r\ntwo" would be one arrival with one reply instead of two.
      if (i + 1 < c.arrivals.size()) std::this_thread::sleep_for(150ms);
    }
    std::string replies = s.Receive(c.replies * ReplySize(), 5000);
    ASSERT_EQ(replies.size(), c.replies * ReplySize());
    for (std::size_t i = 0; i < c.replies; ++i)
      EXPECT_TRUE(std::regex_match(replies.substr(i * ReplySize(), ReplySize()), kReplyPattern))
          << replies;
    // Nothing more comes: no reply too many.
    EXPECT_EQ(s.Receive(1, 100), "");
    lines_.WaitFor(c.shown.size(), 2000);
    EXPECT_EQ(lines_.Lines(), c.shown);
  }
}

// Later features tell posts apart by who sent them and where to.
TEST(LogListenerPost, CarriesPeerAndPath) {
  // The callback and the test thread share posts under this lock. Both objects are declared before
  // the listener and so destroyed after it, which keeps the captured references valid.
  std::mutex mutex;
  std::vector<LogPost> posts;
  LogListener listener([&](const LogPost& p) {
    std::lock_guard<std::mutex> lock(mutex);
    posts.push_back(p);
  });
  ASSERT_TRUE(listener.Start(0));
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener.Port()));
  ASSERT_TRUE(s.Send("POST /other?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_EQ(s.Receive(ReplySize(), 5000).size(), ReplySize());
  ASSERT_TRUE(s.Send("plain\r\n"));
  ASSERT_EQ(s.Receive(ReplySize(), 5000).size(), ReplySize());
  // Polls for up to 100 * 20 ms = 2 s, releasing the lock before each sleep so the callback can
  // get in.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (posts.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Declared last, this lock is released before the listener is destroyed, so a callback waiting
  // for the mutex can still finish.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].peerIp, "127.0.0.1");
  EXPECT_EQ(posts[0].path, "/other?x=1");
  EXPECT_EQ(posts[0].text, "hi");
  EXPECT_EQ(posts[1].peerIp, "127.0.0.1");
  EXPECT_EQ(posts[1].path, "");
  EXPECT_EQ(posts[1].text, "plain");
}

// A client that waits for "100 Continue" before its body (curl, for bodies over 1 kB) gets
// it at once, and the post's own reply after the body.
TEST_F(LogListenerTest, ExpectContinueIsAnswered) {
  const std::string body(2000, 'x');
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener_->Port()));
  const std::string post = Post(body, "Expect: 100-continue\r\n");
  const std::size_t headSize = post.size() - body.size();
  ASSERT_TRUE(s.Send(post.substr(0, headSize)));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The body is held back until this arrives, which shows that the head alone triggers the interim
  // reply.
  EXPECT_EQ(s.Receive(kContinue.size(), 2000), kContinue);
  ASSERT_TRUE(s.Send(body));
  std::string reply = s.Receive(ReplySize(), 5000);
  EXPECT_TRUE(std::regex_match(reply, kReplyPattern)) << reply;
  ASSERT_TRUE(lines_.WaitFor(1, 2000));
  EXPECT_EQ(lines_.Lines(), std::vector<std::string>{body});
  // A client that sends its body without waiting gets both, in order.
  ASSERT_TRUE(s.Send(Post("hi", "Expect: 100-continue\r\n")));
  reply = s.Receive(kContinue.size() + ReplySize(), 5000);
  EXPECT_EQ(reply.substr(0, kContinue.size()), kContinue);
  EXPECT_TRUE(std::regex_match(reply.substr(kContinue.size()), kReplyPattern)) << reply;
  // A head without a body to come is not asked to continue.
  ASSERT_TRUE(s.Send(Post("", "Expect: 100-continue\r\n")));
  reply = s.Receive(ReplySize(), 5000);
  EXPECT_TRUE(std::regex_match(reply, kReplyPattern)) << reply;
  EXPECT_EQ(s.Receive(1, 100), "");
  // The empty post counts as a line too: the long body, "hi" and "" make three.
  EXPECT_TRUE(lines_.WaitFor(3, 2000));
}

TEST_F(LogListenerTest, ReplyDateIsNow) {
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener_->Port()));
  // The date has a resolution of one second, which may tick over during the exchange. Taking the
  // time on both sides allows for one such change.
  std::string before = HttpDate(UtcNow());
  ASSERT_TRUE(s.Send(Post("x")));
  std::string reply = s.Receive(ReplySize(), 5000);
  std::string after = HttpDate(UtcNow());
  ASSERT_TRUE(std::regex_match(reply, kReplyPattern)) << reply;
  std::string date = reply.substr(std::string("HTTP/1.1 200 OK\r\nDate: ").size(), before.size());
  EXPECT_TRUE(date == before || date == after) << date;
}

TEST_F(LogListenerTest, LongPostIsCutWithNote) {
  const std::size_t limit = 1 << 20;
  // The limit is 1048576 bytes and the body 1572864, so a third of it is cut and the note has to
  // contain the number 1572864.
  std::string body(limit + limit / 2, 'x');
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener_->Port()));
  ASSERT_TRUE(s.Send(Post(body)));
  std::string reply = s.Receive(ReplySize(), 10000);
  EXPECT_EQ(reply.size(), ReplySize());
  ASSERT_TRUE(lines_.WaitFor(1, 10000));
  std::string line = lines_.Lines()[0];
  EXPECT_EQ(line.substr(0, limit), std::string(limit, 'x'));
  EXPECT_NE(line[limit], 'x');
  EXPECT_NE(line.find(std::to_string(body.size())), std::string::npos);
  EXPECT_LT(line.size(), limit + 200);
  // The connection still reads in step after the cut.
  ASSERT_TRUE(s.Send(Post("after")));
  EXPECT_EQ(s.Receive(ReplySize(), 5000).size(), ReplySize());
  ASSERT_TRUE(lines_.WaitFor(2, 5000));
  EXPECT_EQ(lines_.Lines()[1], "after");
}

// Requests that cannot be read to their end are answered once and end the connection, so
// nothing after them is misread and nothing is held without bound.
TEST_F(LogListenerTest, UnreadableRequestsEndTheConnection) {
  std::string endlessHeaders = "POST /nLog HTTP/1.1\r\n";
  while (endlessHeaders.size() < 100 * 1024) endlessHeaders += "X-Filler: 0123456789abcdef\r\n";
  // The first chunk is complete and yields "abc"; "zz" is not a hexadecimal size, so where the
  // next chunk ends is unknown.
  const std::string badChunk =
      "POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n";
  // The order matters: lines_ is cleared for each request, so the check after the loop sees what
  // badChunk, the last one, left behind.
  for (const std::string& request : {endlessHeaders, badChunk}) {
    lines_.Clear();
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(listener_->Port()));
    ASSERT_TRUE(s.Send(request));
    EXPECT_EQ(s.Receive(ReplySize(), 5000).size(), ReplySize());
    EXPECT_TRUE(s.WaitPeerClosed(5000));
    EXPECT_LE(lines_.Lines().size(), 1u);
  }
  // Nothing waits for the line here, so it must be handed over before the sender can see the
  // connection close.
  EXPECT_EQ(lines_.Lines(), std::vector<std::string>{"abc"});
}

// Bytes that stop inside a request are shown, with a note, when the connection ends:
// closed by the sender, or by the idle rule after its silence. Nothing answers them.
TEST(LogListenerIncomplete, ShownWithANoteWhenTheConnectionEnds) {
  const std::string note = "(日志不完整,连接已关闭)";
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"body shorter than its length", "POST /nLog HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello",
       "hello " + note},
      {"chunked, last chunk missing",
       "POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello " + note},
      {"partial request line", "POST /nL", "POST /nL " + note},
      {"partial head", "POST /nLog HTTP/1.1\r\nContent-Len", note},
  };
  // With 60000 ms the idle rule cannot fire within a case, so only the sender's close ends the
  // connection. With 300 ms the sender stays open and silent.
  for (bool byIdleRule : {false, true}) {
    testsupport::LineRecorder lines;
    LogListener listener([&](const LogPost& p) { lines.Add(p.text); },
                         {.idleMs = byIdleRule ? 300 : 60000});
    ASSERT_TRUE(listener.Start(0));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byIdleRule ? ", idle rule" : ", sender closes"));
      lines.Clear();
      testsupport::Socket s;
      ASSERT_TRUE(s.Connect(listener.Port()));
      ASSERT_TRUE(s.Send(c.bytes));
      if (!byIdleRule) {
        // Gives the bytes time to be read before the end of the stream arrives. Closing one
        // direction leaves the socket able to receive, so an unwanted reply would still be
        // noticed.
        std::this_thread::sleep_for(100ms);
        ::shutdown(s.Handle(), 1);  // the sending side only (SHUT_WR, SD_SEND)
      }
      // No reply, and the listener ends the connection.
      EXPECT_EQ(s.Receive(static_cast<std::size_t>(-1), 5000), "");
      // The size asked for above can never be reached, so that read lasts until the connection
      // ends or 5 s pass. A wait of 0 then requires the end to have come already.
      EXPECT_TRUE(s.WaitPeerClosed(0));
      EXPECT_TRUE(lines.WaitFor(1, 3000));
      EXPECT_EQ(lines.Lines(), std::vector<std::string>{c.shown});
    }
  }
}

// The sequence line in front of a body is the wire's: the text is what the author logged,
// and the line's token and number go beside it. A post cut off says so, for the line must
// not count as shown then. A batch is handed on as its lines, each with its number, in
// order; a cut one says so after the lines that came whole.
TEST(LogListenerSequence, TheLineIsTakenOffAndHandedOnBeside) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  const std::string seq = "nSeq " + tok + " 12\r\n";
  const std::string batch = "nBatch " + tok + " 3\r\n4 1\r\na5 4\r\nb\r\nc6 7\r\n中文\n";
  const std::string cutHead = "POST /nLog HTTP/1.1\r\nContent-Length: 90\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    bool cut;  // the sender closes after the bytes
    std::vector<std::string> shown;
    // For a post that turns out not to be of the run (a batch's lines come one by one,
    // each with its framing).
    std::vector<std::string> asPosted;
  } cases[] = {
      {"sequenced", Post(seq + "a\r\nb"), false, {"a\r\nb #12 whole"}, {seq + "a\r\nb"}},
      {"sequenced, empty text", Post(seq), false, {" #12 whole"}, {"nSeq " + tok + " 12"}},
      {"a look-alike is plain text",
       Post("nSeq " + tok + " 012\r\nx"),
       false,
       {"nSeq " + tok + " 012\r\nx whole"},
       {"nSeq " + tok + " 012\r\nx"}},
      {"cut off",
       cutHead + seq + "hel",
       true,
       {"hel (日志不完整,连接已关闭) #12 cut"},
       {seq + "hel (日志不完整,连接已关闭)"}},
      {"a batch",
       Post(batch),
       false,
       {"a #4 whole", "b\r\nc #5 whole", "中文 #6 whole"},
       {"nBatch " + tok + " 3\r\n4 1\r\na", "5 4\r\nb\r\nc", "6 7\r\n中文"}},
      {"a batch cut off",
       cutHead + batch.substr(0, 60),
       true,
       {"a #4 whole", "b\r\nc #5 whole", "(日志不完整,连接已关闭) cut"},
       {"nBatch " + tok + " 3\r\n4 1\r\na", "5 4\r\nb\r\nc", "(日志不完整,连接已关闭)"}},
      {"another token's batch",
       Post("nBatch " + std::string(32, 'f') + " 1\r\n9 1\r\nz"),
       false,
       {"z #9 wrong token whole"},
       {"nBatch " + std::string(32, 'f') + " 1\r\n9 1\r\nz"}},
  };
  testsupport::LineRecorder lines, posted;
  LogListener listener([&](const LogPost& p) {
    posted.Add(p.AsPosted());
    lines.Add(p.text + (p.sequence.Present() ? " #" + std::to_string(p.sequence.number) : "") +
              (p.sequence.Present() && p.sequence.token != tok ? " wrong token" : "") +
              (p.whole ? " whole" : " cut"));
  });
  ASSERT_TRUE(listener.Start(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.Clear();
    posted.Clear();
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(listener.Port()));
    ASSERT_TRUE(s.Send(c.bytes));
    if (c.cut) {
      std::this_thread::sleep_for(100ms);
      ::shutdown(s.Handle(), 1);
    }
    EXPECT_TRUE(lines.WaitFor(c.shown.size(), 3000));
    EXPECT_EQ(lines.Lines(), c.shown);
    EXPECT_EQ(posted.Lines(), c.asPosted);
  }
}

// A post in the wrapper's framing gets a reply framed by its length, so that the phone's
// HTTP client may keep the connection for its next post; any other post gets the fixed
// reply, whose two bytes past its length make a client close.
TEST(LogListenerSequence, FramedPostsGetAReplyThatKeepsTheConnection) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::string body;
    bool kept;
  } cases[] = {
      {"plain", "hello", false},
      {"sequenced", "nSeq " + tok + " 1\r\nhello", true},
      {"a batch", "nBatch " + tok + " 2\r\n1 1\r\na2 1\r\nb", true},
      {"a look-alike", "nSeq " + tok + " 01\r\nhello", false},
      {"a batch cut short by its length", "nBatch " + tok + " 2\r\n1 1\r\na2 5\r\nb", true},
  };
  testsupport::LineRecorder lines;
  LogListener listener([&](const LogPost& p) { lines.Add(p.text); });
  ASSERT_TRUE(listener.Start(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two posts on one connection: each reply whole and alone, the same both times.
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(listener.Port()));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(s.Send(Post(c.body)));
      const std::size_t size = ReplySize();
      const std::string reply = s.Receive(size, 5000);
      ASSERT_EQ(reply.size(), size);
      EXPECT_EQ(s.Receive(1, 100), "");
      EXPECT_EQ(reply.find(c.kept ? "Content-Length: 4\r\n\r\nok\r\n" : "Content-Length: 2\r\n"),
                reply.find("Content-Length"));
      HttpResponseReader reader(false, 0);
      reader.Feed(reply);
      EXPECT_EQ(reader.ConnectionReusable(), c.kept);
    }
  }
}

TEST_F(LogListenerTest, PortTakenIsRefused) {
  LogListener second([](const LogPost&) {});
  EXPECT_FALSE(second.Start(listener_->Port()));
  EXPECT_EQ(second.Port(), 0);
}

TEST(LogListenerLimits, IdleConnectionIsClosed) {
  LogListener listener([](const LogPost&) {}, {.idleMs = 300});
  ASSERT_TRUE(listener.Start(0));
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener.Port()));
  // The clock starts after the connection exists, when the listener's 300 ms may already be
  // running; the lower bound of 250 ms leaves room for that.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.WaitPeerClosed(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(LogListenerLimits, OldestIdleGoesFirstWhenFull) {
  testsupport::LineRecorder lines;
  LogListener listener([&](const LogPost& p) { lines.Add(p.text); }, {.maxConnections = 3});
  ASSERT_TRUE(listener.Start(0));
  testsupport::Socket s[4];
  for (auto& c : s) {
    ASSERT_TRUE(c.Connect(listener.Port()));
    // Spacing the connections out makes s[0] clearly the longest idle when the fourth one exceeds
    // the limit of 3.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(s[0].WaitPeerClosed(3000));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(s[i].Send(Post(std::string("p") += static_cast<char>('0' + i))));
    EXPECT_EQ(s[i].Receive(ReplySize(), 5000).size(), ReplySize()) << i;
  }
  EXPECT_TRUE(lines.WaitFor(3, 3000));
}

TEST(LogListenerDrawnPort, DrawsAgainWhenTaken) {
  // Hold whatever port the first draw gives; the listener must land elsewhere.
  testsupport::Listener holder;
  // This relies on the same seed giving the same first draw here and in
  // StartLogListenerOnDrawnPort.
  int first = DrawLogPort(LogPortSeed());
  bool held = holder.Listen(first);
  LogListener listener([](const LogPost&) {});
  int port = StartLogListenerOnDrawnPort(listener);
  ASSERT_NE(port, 0);
  EXPECT_GE(port, 1000);
  EXPECT_LE(port, 9999);
  EXPECT_EQ(listener.Port(), port);
  // If another process had the port, holder could not take it and the listener may rightly differ
  // or not.
  if (held) {
    EXPECT_NE(port, first);
  }
}

TEST(LogPort, DrawStaysInRangeAndRepeatsForTheSameSeed) {
  int low = 10000, high = 0;
  for (std::uint32_t seed : {0u, 1u, 2u, 1700000000u, 1767225600u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(DrawLogPort(seed), DrawLogPort(seed));
  }
  for (std::uint32_t seed = 0; seed < 20000; ++seed) {
    const int port = DrawLogPort(seed * 2654435761u);
    low = std::min(low, port);
    high = std::max(high, port);
  }
  EXPECT_GE(low, 1000);
  EXPECT_LE(high, 9999);
  EXPECT_LT(low, 1010);
  EXPECT_GT(high, 9989);
}

TEST(LogPort, SeedIsTheTimestampSeconds) {
  const double seconds = std::stod(UnixTimestamp(true));
  EXPECT_NEAR(static_cast<double>(LogPortSeed()), seconds, 2.0);
}

}  // namespace
}  // namespace zorulua
