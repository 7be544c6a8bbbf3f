// Pipelining peers against the log listener, on loopback: every request received in full is
// shown, whatever the peer does with its replies, and a peer that pipelines thousands of
// posts in one write does not hold another peer's posts back. Short sizes in the normal
// run; ZORULUA_LONG=1 for 50,000 posts on one connection and four pipelining peers. The
// figures are printed; the only time checked is the 5 s a poster waits for its reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/log_listener.h"
#include "support/load_figures.h"
#include "support/loopback_tcp.h"

namespace zorulua {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Post(const std::string& body) {
  return "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Posts(const std::string& tag, int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += Post(tag + " " + std::to_string(i));
  return out;
}

// The lines shown, per poster tag, in order.
class Shown {
 public:
  void Add(const LogPost& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(p.text);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // True when the lines of tag are exactly "tag 0" … "tag n-1", in order.
  bool InOrder(const std::string& tag, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    int next = 0;
    for (const std::string& l : lines_) {
      if (l.rfind(tag + " ", 0) != 0) continue;
      if (l != tag + " " + std::to_string(next)) return false;
      ++next;
    }
    return next == n;
  }
  bool WaitFor(std::size_t n, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Count() < n && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::size_t ReplySize() {
  return std::string(
             "HTTP/1.1 200 OK\r\nDate: Tue, 22 Dec 2026 07:00:00 GMT\r\nContent-Length: "
             "2\r\n\r\nok\r\n")
      .size();
}

// Item: many small posts on one keep-alive connection, the replies read as they come.
TEST(LogListenerPipelining, EveryPostOnOneKeptConnectionIsShownAndAnswered) {
  const int posts = testsupport::Long() ? 50000 : 5000;
  Shown shown;
  LogListener listener([&](const LogPost& p) { shown.Add(p); });
  ASSERT_TRUE(listener.Start(0));
  testsupport::Socket s;
  ASSERT_TRUE(s.Connect(listener.Port()));
  const auto start = Clock::now();
  std::atomic<std::size_t> replyBytes{0};
  std::thread reader([&] {
    const std::size_t want = static_cast<std::size_t>(posts) * ReplySize();
    while (replyBytes < want) {
      std::string got = s.Receive(want - replyBytes, 10000);
      if (got.empty()) return;
      replyBytes += got.size();
    }
  });
  // In writes of 100 posts, as a busy script's log would come.
  bool sent = true;
  for (int i = 0; i < posts && sent; i += 100)
    sent = s.Send(Posts("k", i, std::min(100, posts - i)));
  reader.join();
  const double took = Seconds(Clock::now() - start);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(shown.WaitFor(static_cast<std::size_t>(posts), 10000));
  EXPECT_TRUE(shown.InOrder("k", posts));
  EXPECT_EQ(replyBytes.load(), static_cast<std::size_t>(posts) * ReplySize());
  std::printf("one kept connection: %d posts shown %zu, replies %zu, in %.2f s (%.0f posts/s)\n",
              posts, shown.Count(), replyBytes.load() / ReplySize(), took, posts / took);
}

// A peer that never reads its replies loses only them: every post it sent is shown. Small
// socket buffers on its side make its replies back up soon, so the listener has to give up
// on them (after 5 s) while the posts keep coming.
TEST(LogListenerPipelining, APeerThatTakesNoReplyStillHasEveryPostShown) {
  const int posts = testsupport::Long() ? 400000 : 100000;
  Shown shown;
  LogListener listener([&](const LogPost& p) { shown.Add(p); });
  ASSERT_TRUE(listener.Start(0));
  testsupport::EnsureSockets();
  testsupport::SocketHandle h = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(h, testsupport::kNoSocket);
  const int small = 4096;
  setsockopt(h, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  setsockopt(h, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  sockaddr_in a = testsupport::Loopback(listener.Port());
  ASSERT_EQ(::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  testsupport::Socket s(h);
  const auto start = Clock::now();
  bool sent = true;
  for (int i = 0; i < posts && sent; i += 1000) sent = s.Send(Posts("d", i, 1000));
  const double sendS = Seconds(Clock::now() - start);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(shown.WaitFor(static_cast<std::size_t>(posts), 30000));
  EXPECT_TRUE(shown.InOrder("d", posts));
  const double shownS = Seconds(Clock::now() - start);
  const std::size_t replies = s.Receive(static_cast<std::size_t>(-1), 500).size() / ReplySize();
  std::printf(
      "a peer that reads nothing: %d posts sent in %.2f s, %zu shown after %.2f s; %zu replies "
      "waited for it\n",
      posts, sendS, shown.Count(), shownS, replies);
}

// Item: one write of 8,000 pipelined posts (four such peers in the long run) beside a peer
// that posts one at a time and waits for each reply, as a phone does.
TEST(LogListenerPipelining, APipeliningPeerDoesNotHoldOthersBack) {
  const int pipeliners = testsupport::Long() ? 4 : 1;
  const int burst = 8000;
  Shown shown;
  LogListener listener([&](const LogPost& p) { shown.Add(p); });
  ASSERT_TRUE(listener.Start(0));
  const int port = listener.Port();

  std::atomic<bool> done{false};
  std::vector<double> latencyMs;
  int phonePosts = 0;
  std::thread phone([&] {
    testsupport::Socket s;
    if (!s.Connect(port)) return;
    while (!done) {
      const auto sent = Clock::now();
      if (!s.Send(Post(std::string("phone ").append(std::to_string(phonePosts))))) return;
      if (s.Receive(ReplySize(), 10000).size() != ReplySize()) return;
      latencyMs.push_back(Seconds(Clock::now() - sent) * 1000);
      ++phonePosts;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto start = Clock::now();
  std::vector<std::thread> peers;
  std::vector<double> tookS(static_cast<std::size_t>(pipeliners));
  std::vector<std::size_t> replies(static_cast<std::size_t>(pipeliners));
  for (int p = 0; p < pipeliners; ++p) {
    peers.emplace_back([&, p] {
      testsupport::Socket s;
      if (!s.Connect(port)) return;
      std::thread sender(
          [&] { s.Send(Posts(std::string("p").append(std::to_string(p)), 0, burst)); });
      std::string got = s.Receive(static_cast<std::size_t>(burst) * ReplySize(), 30000);
      sender.join();
      replies[static_cast<std::size_t>(p)] = got.size() / ReplySize();
      tookS[static_cast<std::size_t>(p)] = Seconds(Clock::now() - start);
    });
  }
  for (auto& t : peers) t.join();
  done = true;
  phone.join();

  for (int p = 0; p < pipeliners; ++p) {
    EXPECT_EQ(replies[static_cast<std::size_t>(p)], static_cast<std::size_t>(burst)) << p;
    EXPECT_TRUE(shown.InOrder(std::string("p").append(std::to_string(p)), burst)) << p;
  }
  ASSERT_GT(phonePosts, 0);
  EXPECT_TRUE(shown.WaitFor(static_cast<std::size_t>(pipeliners * burst + phonePosts), 5000));
  EXPECT_TRUE(shown.InOrder("phone", phonePosts));
  const double longest = testsupport::Percentile(latencyMs, 100);
  EXPECT_LT(longest, 5000);  // what a poster waits for its reply
  double slowest = 0;
  for (double t : tookS) slowest = std::max(slowest, t);
  std::printf(
      "%d peer(s) pipelining %d posts in one write: all answered after %.2f s (%.0f posts/s); "
      "meanwhile %d posts of another peer, reply p50 %.2f ms, p99 %.2f ms, longest %.2f ms\n",
      pipeliners, burst, slowest, pipeliners * burst / slowest, phonePosts,
      testsupport::Percentile(latencyMs, 50), testsupport::Percentile(latencyMs, 99), longest);
}

}  // namespace
}  // namespace zorulua
