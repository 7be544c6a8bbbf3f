// Log posts per second through the listener, and the time from a post leaving the client to
// its line reaching the sink, beside a minimal HTTP server (echo_http_server.h) taking the
// same posts in the same run: rounds of the two interleaved, medians and the ratio listener
// / echo server printed. One client connection, posts sent back to back (each waits for its
// reply, as the phone's prelude does), then the same with a new connection per post.
// Then pipelining: the request parser on 1,000 to 64,000 posts fed at once against the same
// posts fed one at a time (the cost per post must not grow with the count), and 8,000 posts
// in one write to the listener against the same posts one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo_http_server.h"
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

enum class Server { kListener, kEcho };

Figures Measure(int posts, bool connectionPerPost, Server server = Server::kListener) {
  std::mutex mutex;
  std::vector<Clock::time_point> arrived;
  arrived.reserve(static_cast<std::size_t>(posts));
  const auto arrival = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    arrived.push_back(Clock::now());
  };
  std::optional<zorulua::LogListener> listener;
  std::optional<bench::EchoHttpServer> echo;
  int port = 0;
  if (server == Server::kListener) {
    listener.emplace([&](const zorulua::LogPost&) { arrival(); });
    if (listener->Start(0)) port = listener->Port();
  } else {
    echo.emplace([&](std::string_view) { arrival(); });
    if (echo->Start()) port = echo->Port();
  }
  if (port == 0) {
    std::fprintf(stderr, "cannot listen\n");
    return {};
  }
  const std::size_t replySize = ReplySize();
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(posts));
  testsupport::Socket s;
  if (!connectionPerPost) s.Connect(port);
  const auto start = Clock::now();
  for (int i = 0; i < posts; ++i) {
    std::string body = "[2026-01-01 00:00:00] [12] log line number " + std::to_string(i);
    std::string post =
        "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (connectionPerPost) s.Connect(port);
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
  const int posts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  for (bool perPost : {false, true}) {
    std::vector<Figures> mine, echo;
    for (int r = 0; r < rounds; ++r) {
      mine.push_back(Measure(posts, perPost, Server::kListener));
      echo.push_back(Measure(posts, perPost, Server::kEcho));
    }
    const auto median = [](std::vector<Figures> v) {
      std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) {
        return a.postsPerSecond < b.postsPerSecond;
      });
      return v[v.size() / 2];
    };
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r)
      ratios.push_back(echo[r].postsPerSecond > 0 ? mine[r].postsPerSecond / echo[r].postsPerSecond
                                                  : 0);
    std::sort(ratios.begin(), ratios.end());
    const Figures m = median(mine), e = median(echo);
    const char* what = perPost ? "new connection per post" : "one connection";
    std::printf("%-24s %6d posts, medians of %d interleaved rounds:\n", what, posts, rounds);
    std::printf("  listener     %9.0f posts/s  post->sink median %7.1f us  p99 %7.1f us\n",
                m.postsPerSecond, m.medianUs, m.p99Us);
    std::printf("  echo server  %9.0f posts/s  post->sink median %7.1f us  p99 %7.1f us\n",
                e.postsPerSecond, e.medianUs, e.p99Us);
    std::printf(
        "  ratio listener / echo server (posts/s): median %.2fx, rounds %.2f-%.2f "
        "(target >= 0.9x)\n",
        ratios[ratios.size() / 2], ratios.front(), ratios.back());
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
