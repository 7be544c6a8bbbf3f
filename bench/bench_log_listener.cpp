// Log posts per second through the listener, and the time from a post leaving the client to
// its line reaching the sink. One client connection, posts sent back to back (each waits
// for its reply, as the phone's prelude does), then the same with a new connection per post.
// Then pipelining: the request parser on 1,000 to 64,000 posts fed at once against the same
// posts fed one at a time (the cost per post must not grow with the count), and 8,000 posts
// in one write to the listener against the same posts one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_request_parser.h"
#include "phone/log_listener.h"
#include "support/loopback_tcp.h"
#include "base/codecs.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double postsPerSecond;
  double medianUs, p99Us;
};

std::size_t ReplySize() {
  return std::string("HTTP/1.1 200 OK\r\nDate: " + zorulua::HttpDate(zorulua::UtcNow()) +
                     "\r\nContent-Length: 2\r\n\r\nok\r\n")
      .size();
}

Figures Measure(int posts, bool connectionPerPost) {
  std::mutex mutex;
  std::vector<Clock::time_point> arrived;
  arrived.reserve(static_cast<std::size_t>(posts));
  zorulua::LogListener listener([&](const zorulua::LogPost&) {
    std::lock_guard<std::mutex> lock(mutex);
    arrived.push_back(Clock::now());
  });
  if (!listener.Start(0)) {
    std::fprintf(stderr, "cannot listen\n");
    return {};
  }
  const std::size_t replySize = ReplySize();
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(posts));
  testsupport::Socket s;
  if (!connectionPerPost) s.Connect(listener.Port());
  const auto start = Clock::now();
  for (int i = 0; i < posts; ++i) {
    std::string body = "[2026-01-01 00:00:00] [12] log line number " + std::to_string(i);
    std::string post =
        "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (connectionPerPost) s.Connect(listener.Port());
    sent[static_cast<std::size_t>(i)] = Clock::now();
    s.Send(post);
    if (s.Receive(replySize, 5000).size() != replySize) {
      std::fprintf(stderr, "reply %d missing\n", i);
      break;
    }
    if (connectionPerPost) s.Close();
  }
  const auto end = Clock::now();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (arrived.size() >= static_cast<std::size_t>(posts)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> latency;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < arrived.size() && i < sent.size(); ++i)
      latency.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
  }
  std::sort(latency.begin(), latency.end());
  Figures f{};
  f.postsPerSecond = posts / std::chrono::duration<double>(end - start).count();
  if (!latency.empty()) {
    f.medianUs = latency[latency.size() / 2];
    f.p99Us = latency[latency.size() * 99 / 100];
  }
  return f;
}

std::string PostText(int i) {
  std::string body = "[2026-01-01 00:00:00] [12] log line number " + std::to_string(i);
  return "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Nanoseconds per post for the parser: all posts in one arrival, or one arrival per post.
double ParseNsPerPost(int posts, bool oneArrival) {
  std::vector<std::string> texts;
  std::string all;
  for (int i = 0; i < posts; ++i) {
    texts.push_back(PostText(i));
    all += texts.back();
  }
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    zorulua::HttpRequestParser parser;
    std::vector<zorulua::HttpMessage> out;
    out.reserve(static_cast<std::size_t>(posts));
    const auto start = Clock::now();
    if (oneArrival) {
      parser.FeedArrival(all, out);
    } else {
      for (const std::string& t : texts) parser.FeedArrival(t, out);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (out.size() != static_cast<std::size_t>(posts)) std::fprintf(stderr, "parser lost posts\n");
    best = std::min(best, ns / posts);
  }
  return best;
}

// Seconds until every reply to posts pipelined in one write has come back.
double PipelinedSeconds(int posts) {
  std::atomic<int> shown{0};
  zorulua::LogListener listener([&](const zorulua::LogPost&) { ++shown; });
  if (!listener.Start(0)) return 0;
  std::string all;
  for (int i = 0; i < posts; ++i) all += PostText(i);
  testsupport::Socket s;
  s.Connect(listener.Port());
  const auto start = Clock::now();
  std::thread sender([&] { s.Send(all); });
  const std::size_t want = static_cast<std::size_t>(posts) * ReplySize();
  const std::size_t got = s.Receive(want, 30000).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  if (got != want) std::fprintf(stderr, "pipelined replies missing\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int posts = argc > 1 ? std::atoi(argv[1]) : 5000;
  for (bool perPost : {false, true}) {
    Figures f = Measure(posts, perPost);
    std::printf("%-28s %6d posts  %9.0f posts/s  post->sink median %7.1f us  p99 %7.1f us\n",
                perPost ? "new connection per post:" : "one connection:", posts, f.postsPerSecond,
                f.medianUs, f.p99Us);
  }

  const double perPostBaseline = ParseNsPerPost(8000, false);
  std::printf("parser, one arrival per post:     8000 posts  %7.1f ns/post (baseline)\n",
              perPostBaseline);
  for (int n : {1000, 8000, 64000}) {
    const double ns = ParseNsPerPost(n, true);
    std::printf("parser, all posts in one arrival: %5d posts  %7.1f ns/post  ratio %.2f\n", n, ns,
                ns / perPostBaseline);
  }

  const int burst = 8000;
  const Figures oneByOne = Measure(burst, false);
  const double pipelined = PipelinedSeconds(burst);
  std::printf(
      "listener, %d posts in one write: all replies in %.3f s, %.0f posts/s; one at a time "
      "%.0f posts/s; ratio %.1f\n",
      burst, pipelined, burst / pipelined, oneByOne.postsPerSecond,
      burst / pipelined / oneByOne.postsPerSecond);
  return 0;
}
