// Random bytes to a real log listener over loopback, cut into arrivals at random points: no
// crash, no more replies than complete requests and arrivals can explain, no more lines than
// replies (and one more for a request cut short at the end), bounded memory. Half of the
// inputs are well-formed posts instead, whose lines and replies must come out exactly once
// each and in order.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/log_listener.h"
#include "phone/log_sequence.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "log_listener_fuzz: %s\n", what);
    abort();
  }
}

std::mutex linesMutex;
std::vector<std::string> lines;

zorulua::LogListener& Listener() {
  static zorulua::LogListener* listener = [] {
    zorulua::LogListener::Limits limits;
    limits.idleMs = 20000;
    limits.maxConnections = 64;
    limits.maxRequestBytes = 4096;  // small, so that long texts take the cut path
    auto* l = new zorulua::LogListener(
        [](const zorulua::LogPost& post) {
          std::lock_guard<std::mutex> lock(linesMutex);
          lines.push_back(post.text);
        },
        limits);
    if (!l->Start(0)) abort();
    return l;
  }();
  return *listener;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sends the pieces with short pauses between them (so most become arrivals of their own),
// half-closes, and returns everything the listener wrote back until it closed.
std::string Exchange(const std::vector<std::string>& pieces, const std::vector<int>& pausesUs) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  Check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(Listener().Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This side closes first, so each exchange leaves a TIME_WAIT entry for a minute; a source
  // address of its own from 127.1.0.0/16 for each spreads them over many port ranges.
  static unsigned exchanges = 0;
  const unsigned serial = exchanges++;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr =
      htonl((127u << 24) | (1u << 16) | ((serial / 250 % 250 + 1) << 8) | (serial % 250 + 1));
  Check(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0, "bind");
  // libFuzzer's time-out alarm interrupts system calls now and then: carry on after it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Check(errno == EINTR, "connect");
    pollfd w{fd, POLLOUT, 0};
    while (poll(&w, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    Check(error == 0, "connect");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < pieces.size(); ++i) {
    size_t off = 0;
    while (off < pieces[i].size()) {
      ssize_t n = send(fd, pieces[i].data() + off, pieces[i].size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the listener may close after a request it cannot read
      off += static_cast<size_t>(n);
    }
    if (pausesUs[i] > 0) std::this_thread::sleep_for(std::chrono::microseconds(pausesUs[i]));
  }
  shutdown(fd, SHUT_WR);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Check(left.count() > 0, "listener did not close a half-closed connection");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    Check(got.size() < (1u << 20), "unbounded reply stream");
  }
  close(fd);
  return got;
}

// The line a well-formed post of body shows.
std::string ExpectedLine(const std::string& body) {
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Every exchange leaves a TIME_WAIT entry, hundreds a second: in a network namespace of its
// own (when allowed, as root) they stay on a loopback nobody else uses.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWNET) != 0) return 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0) abort();
  lo.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) abort();
  close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Listener();
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.clear();
  }
  FuzzedDataProvider in(data, size);
  const bool wellFormed = in.ConsumeBool();
  const int cuts = in.ConsumeIntegralInRange(0, 7);
  std::vector<size_t> cutAt;
  std::vector<int> pauses;
  for (int i = 0; i <= cuts; ++i) {
    cutAt.push_back(in.ConsumeIntegral<uint16_t>());
    pauses.push_back(in.ConsumeBool() ? 300 : 0);
  }

  std::string stream;
  std::vector<std::string> expected;
  if (wellFormed) {
    const int posts = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < posts; ++i) {
      std::string body;
      // Printable ASCII and line breaks: bytes that show as themselves.
      for (char c : in.ConsumeRandomLengthString(512))
        body +=
            (c == '\n' || c == '\r') ? c : static_cast<char>(' ' + (static_cast<uint8_t>(c) % 95));
      if (in.ConsumeBool()) {
        stream += "POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%zx", body.size());
        stream += "POST /nLog HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!body.empty()) stream += std::string(hex) + "\r\n" + body + "\r\n";
        stream += "0\r\n\r\n";
      }
      expected.push_back(ExpectedLine(body));
    }
  } else {
    stream = in.ConsumeRemainingBytesAsString();
  }

  // Cut points in order, each inside the stream.
  std::vector<std::string> pieces;
  std::vector<int> piecePauses;
  size_t from = 0;
  for (size_t i = 0; i < cutAt.size(); ++i) {
    size_t to = i + 1 == cutAt.size()
                    ? stream.size()
                    : from + (stream.empty() ? 0 : cutAt[i] % (stream.size() - from + 1));
    to = std::min(to, stream.size());
    pieces.push_back(stream.substr(from, to - from));
    piecePauses.push_back(pauses[i]);
    from = to;
  }

  std::string replies = Exchange(pieces, piecePauses);
  const size_t replyCount = Count(replies, "HTTP/1.1 200 OK\r\n");
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    got = lines;
  }
  if (wellFormed) {
    Check(replyCount == expected.size(), "well-formed posts: one reply each");
    Check(got == expected, "well-formed posts: each line once, in order");
  } else {
    size_t arrivals = 0;
    for (auto& p : pieces) arrivals += !p.empty();
    const size_t requests =
        Count(stream, "\r\n\r\n") + Count(stream, "\n\n") + Count(stream, "\n\r\n");
    Check(replyCount <= arrivals + requests, "more replies than arrivals and requests");
    // A request cut short by the half-close is shown unanswered, at the end; a batch of a
    // run's lines (phone/log_sequence.h) shows each line, and a note when it was cut.
    const size_t batchLines =
        Count(stream, std::string(zorulua::kLogBatchHead)) * (zorulua::kMaxBatchLines + 1);
    Check(got.size() <= replyCount + 1 + batchLines, "a line without a reply");
  }
  return 0;
}
