// The log listener under load and abuse, on loopback, with a counting sink: every post is
// answered once and shown once while slow and hostile peers hold connections. Short sizes in
// the normal run; ZORULUA_LONG=1 for 200 connections posting 10,000 posts per second for 10 s
// beside 100 slowloris peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "phone/log_listener.h"
#include "support/loopback_tcp.h"
#include "support/load_figures.h"

namespace zorulua {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Post(const std::string& body) {
  return "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t CountReplies(const std::string& text) {
  std::size_t n = 0;
  for (auto at = text.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = text.find("HTTP/1.1 200 OK", at + 1))
    ++n;
  return n;
}

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Lines of the form "load <connection> <sequence> <sent-ns>", counted and timed on arrival.
class CountingSink {
 public:
  void operator()(const std::string& line) {
    long long now = NowNs();
    int conn = 0, seq = 0;
    long long sent = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::sscanf(line.c_str(), "load %d %d %lld", &conn, &seq, &sent) == 3) {
      ++seen_[{conn, seq}];
      latencyMs_.push_back((now - sent) / 1e6);
    } else {
      ++other_;
    }
  }
  std::map<std::pair<int, int>, int> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencyMs_;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<int, int>, int> seen_;
  std::vector<double> latencyMs_;
  int other_ = 0;
};

TEST(LogListenerLoad, EveryPostAnsweredAndShownOnceBesideSlowlorisPeers) {
  const bool full = testsupport::Long();
  const int connections = full ? 200 : 40;
  const int slowloris = full ? 100 : 20;
  const double seconds = full ? 10 : 2;
  const double rate = full ? 10000 : 4000;  // posts per second, all connections together
  const auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 * connections / rate));

  CountingSink sink;
  LogListener::Limits limits;
  // Posters and slow peers together exceed the default table; the eviction of the longest
  // idle is its own test below.
  limits.maxConnections = static_cast<std::size_t>(connections + slowloris + 16);
  LogListener listener([&](const LogPost& p) { sink(p.text); }, limits);
  ASSERT_TRUE(listener.Start(0));
  const int port = listener.Port();

  // Slow peers: a request head one byte per second, never finished.
  std::vector<testsupport::Socket> slow(slowloris);
  for (auto& s : slow) ASSERT_TRUE(s.Connect(port));
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    const std::string head = "POST /nLog HTTP/1.1\r\nX-Slow: ";
    for (std::size_t i = 0; !done; ++i) {
      for (auto& s : slow) s.Send(std::string(1, i < head.size() ? head[i] : 'a'));
      for (int k = 0; k < 20 && !done; ++k) std::this_thread::sleep_for(50ms);
    }
  });

  std::atomic<int> sent{0}, answered{0}, extraReplies{0}, failures{0};
  std::vector<std::thread> posters;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < connections; ++c) {
    posters.emplace_back([&, c] {
      testsupport::Socket s;
      if (!s.Connect(port)) {
        ++failures;
        return;
      }
      auto next = start + interval * c / connections;
      for (int seq = 0; Clock::now() < end; ++seq) {
        std::this_thread::sleep_until(next);
        next += interval;
        std::string body =
            "load " + std::to_string(c) + " " + std::to_string(seq) + " " + std::to_string(NowNs());
        if (!s.Send(Post(body))) {
          ++failures;
          return;
        }
        ++sent;
        std::string reply;
        while (CountReplies(reply) == 0) {
          std::string more = s.Receive(1, 5000);
          if (more.empty()) {
            ++failures;
            return;
          }
          reply += more;
        }
        ++answered;
        extraReplies += static_cast<int>(CountReplies(reply)) - 1;
      }
      // Nothing more may come for the posts already answered.
      if (CountReplies(s.Receive(1, 100)) > 0) ++extraReplies;
    });
  }
  for (auto& t : posters) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();

  // Slow peers are still connected and the listener still takes new posts.
  done = true;
  dripper.join();
  testsupport::Socket late;
  ASSERT_TRUE(late.Connect(port));
  ASSERT_TRUE(late.Send(Post("late")));
  EXPECT_EQ(CountReplies(late.Receive(1, 5000)), 1u);

  auto seen = sink.Seen();
  int doubled = 0;
  for (auto& [key, n] : seen) doubled += n > 1;
  auto latencies = sink.Latencies();
  std::printf(
      "log listener: %d connections + %d slowloris, %d posts in %.1f s (%.0f/s), %zu shown, "
      "%d doubled, %d failures; post->sink latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      connections, slowloris, sent.load(), took, sent / took, seen.size(), doubled, failures.load(),
      testsupport::Percentile(latencies, 50), testsupport::Percentile(latencies, 99),
      testsupport::Percentile(latencies, 100));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(extraReplies, 0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(sent.load()));
  EXPECT_EQ(doubled, 0);
}

TEST(LogListenerLoad, HostilePeersLeaveItAnsweringWithinBoundedMemory) {
  std::atomic<int> lines{0};
  std::string lastLong;
  std::mutex mutex;
  LogListener listener([&](const LogPost& p) {
    const std::string& l = p.text;
    ++lines;
    if (l.size() > 1000) {
      std::lock_guard<std::mutex> lock(mutex);
      lastLong = l.substr(l.size() - 80);
    }
  });
  ASSERT_TRUE(listener.Start(0));
  const int port = listener.Port();
  const long rssBefore = testsupport::ResidentKb();

  {  // A post of 1.5 MB: answered once, shown cut with a note.
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(port));
    ASSERT_TRUE(s.Send(Post(std::string(3 << 19, 'x'))));
    EXPECT_EQ(CountReplies(s.Receive(1, 10000)), 1u);
  }
  {  // Binary garbage: answered, the listener lives on.
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(port));
    std::string garbage;
    for (int i = 0; i < 256 * 1024; ++i) garbage += static_cast<char>((i * 7919) >> 3);
    s.Send(garbage);
    s.Receive(1, 2000);
  }
  {  // A peer that posts and half-closes gets its reply, then the listener closes too.
    testsupport::Socket s;
    ASSERT_TRUE(s.Connect(port));
    ASSERT_TRUE(s.Send(Post("half")));
#ifdef _WIN32
    shutdown(s.Handle(), SD_SEND);
#else
    shutdown(s.Handle(), SHUT_WR);
#endif
    std::string got = s.Receive(static_cast<std::size_t>(-1), 5000);
    EXPECT_EQ(CountReplies(got), 1u);
  }
  {  // Many peers that connect and go away at once, most with a reset (which also spares the
     // ports): on Windows each reset one fails its accept, and none may hold back the next.
    const int count = testsupport::Long() ? 10000 : 2000;
    for (int i = 0; i < count; ++i) {
      testsupport::Socket s;
      ASSERT_TRUE(s.Connect(port)) << i;
      if (i % 10) {
        linger hard{1, 0};
        setsockopt(s.Handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                   sizeof hard);
      }
    }
  }
  // Still answering, and what the peers left behind is gone.
  testsupport::Socket after;
  ASSERT_TRUE(after.Connect(port));
  ASSERT_TRUE(after.Send(Post("after")));
  EXPECT_EQ(CountReplies(after.Receive(1, 5000)), 1u);
  const long rssAfter = testsupport::ResidentKb();
  std::printf(
      "log listener abuse: resident %ld kB before, %ld kB after (1.5 MB post, 256 kB "
      "garbage, half-close, %d connect-and-close)\n",
      rssBefore, rssAfter, testsupport::Long() ? 10000 : 2000);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(lastLong.find("日志过长"), std::string::npos) << lastLong;
  }
  // 0 and 0 where it cannot be read. AddressSanitizer keeps freed blocks resident for a while
  // (its quarantine, 256 MB), so there what the peers left behind is not gone yet.
  if (!testsupport::kSanitized) {
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024);
  }
}

}  // namespace
}  // namespace zorulua
