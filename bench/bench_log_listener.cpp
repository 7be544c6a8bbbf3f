// Log posts per second through the listener, and the time from a post leaving the client to
// its line reaching the sink. One client connection, posts sent back to back (each waits
// for its reply, as the phone's prelude does), then the same with a new connection per post.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logchannel/log_listener.h"
#include "support/loopback_tcp.h"
#include "util/codecs.h"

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

}  // namespace

int main(int argc, char** argv) {
  int posts = argc > 1 ? std::atoi(argv[1]) : 5000;
  for (bool perPost : {false, true}) {
    Figures f = Measure(posts, perPost);
    std::printf("%-28s %6d posts  %9.0f posts/s  post->sink median %7.1f us  p99 %7.1f us\n",
                perPost ? "new connection per post:" : "one connection:", posts, f.postsPerSecond,
                f.medianUs, f.p99Us);
  }
  return 0;
}
