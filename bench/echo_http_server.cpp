/*
 * Loop runs on one thread, appending what each ready connection received to that connection's
 * buffer; Serve then cuts whole requests out of it and calls the sink on the same thread. A
 * partial request stays buffered until later reads complete it. Only the loop thread touches
 * connections_, so it needs no lock; the destructor ends the loop through stop_.
 */
#include "echo_http_server.h"

#include <cctype>
#include <cstdlib>

#include "base/codecs.h"

namespace bench {
namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int PollAll(PollEntry* entries, std::size_t n, int ms) {
  return WSAPoll(entries, static_cast<ULONG>(n), ms);
}
#else
using PollEntry = pollfd;
int PollAll(PollEntry* entries, std::size_t n, int ms) {
  return ::poll(entries, static_cast<nfds_t>(n), ms);
}
#endif

// Content-Length of a header block, 0 without one.
std::size_t BodyLength(std::string_view head) {
  // The leading CR LF lets the name match only at the start of a header line; it is lower case
  // because only the head's characters are lowered.
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t i = 0; i + kName.size() <= head.size(); ++i) {
    std::size_t k = 0;
    while (k < kName.size() && std::tolower(static_cast<unsigned char>(head[i + k])) == kName[k])
      ++k;
    // strtoul skips the blank and stops at the CR that follows: "Content-Length: 12" gives 12.
    if (k == kName.size()) return std::strtoul(head.data() + i + k, nullptr, 10);
  }
  return 0;
}

}  // namespace

EchoHttpServer::EchoHttpServer(Sink sink) : sink_(std::move(sink)) {}

EchoHttpServer::~EchoHttpServer() {
  // Loop sees this within about 50 ms, its poll limit, when idle.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool EchoHttpServer::Start() {
  if (!listener_.Listen(0)) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

bool EchoHttpServer::Serve(Connection& c) {
  std::string replies;
  std::size_t used = 0;
  for (;;) {
    const std::size_t headEnd = c.in.find("\r\n\r\n", used);
    if (headEnd == std::string::npos) break;
    const std::string_view head(c.in.data() + used, headEnd - used);
    const std::size_t length = BodyLength(head);
    // With 10 body bytes announced and 6 here, the head stays too and is parsed again after the
    // next read.
    if (c.in.size() - headEnd - 4 < length) break;
    sink_(std::string_view(c.in.data() + headEnd + 4, length));
    replies += "HTTP/1.1 200 OK\r\nDate: " + zorulua::HttpDate(zorulua::UtcNow()) +
               "\r\nContent-Length: 2\r\n\r\nok\r\n";
    used = headEnd + 4 + length;
  }
  c.in.erase(0, used);
  return replies.empty() || c.socket.Send(replies);
}

void EchoHttpServer::Loop() {
  std::vector<PollEntry> entries;
  char buf[65536];
  while (!stop_) {
    entries.clear();
    entries.push_back({listener_.Handle(), POLLIN, 0});
    for (const Connection& c : connections_) entries.push_back({c.socket.Handle(), POLLIN, 0});
    if (PollAll(entries.data(), entries.size(), 50) <= 0) continue;
    // Removal waits until after the pass, since entries[i] pairs with connections_[i - 1].
    std::vector<bool> closed(connections_.size(), false);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = connections_[i - 1];
      const int n = ::recv(c.socket.Handle(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed[i - 1] = true;
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!Serve(c)) closed[i - 1] = true;
    }
    for (std::size_t i = connections_.size(); i-- > 0;)
      if (closed[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    if (entries[0].revents & POLLIN) {
      Connection c;
      if (listener_.Accept(c.socket, 0)) connections_.push_back(std::move(c));
    }
  }
}

}  // namespace bench
