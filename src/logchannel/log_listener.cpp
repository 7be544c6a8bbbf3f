// The log listener runs its own asio loop on one thread; every connection's bytes are
// handled there in arrival order, and the sink is called from there.
//
// The phone's log posts are HTTP requests, so data that begins with a request line is read
// as HTTP: a log text that holds line breaks, a request that splits into ten lines, or a
// header block that arrives apart from its body all still show the whole text once. Data
// that is not HTTP keeps the old rule: one reply per arrival, its last line shown, an
// arrival of exactly ten lines shown not at all.
#include "logchannel/log_listener.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "util/codecs.h"

namespace zorulua {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = asio::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds on what may be held while a request is incomplete.
constexpr std::size_t kMaxRequestLine = 8 * 1024;
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr auto kWriteWait = std::chrono::seconds(5);

std::string FixedReply() {
  return "HTTP/1.1 200 OK\r\nDate: " + HttpDate(UtcNow()) + "\r\nContent-Length: 2\r\n\r\nok\r\n";
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

enum class Opening { kRequest, kMaybe, kNotHttp };

// "HTTP/d.d", or while incomplete, a beginning of it.
bool VersionFits(std::string_view v, bool complete) {
  constexpr std::string_view kPattern = "HTTP/d.d";
  if (v.size() > kPattern.size() || (complete && v.size() != kPattern.size())) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool ok = kPattern[i] == 'd' ? (v[i] >= '0' && v[i] <= '9') : v[i] == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

// Whether data begins with an HTTP request line ("POST /nLog HTTP/1.1"), may still become
// one when more bytes come, or is something else.
Opening ClassifyOpening(std::string_view data) {
  static constexpr std::string_view kMethods[] = {"GET",     "POST",  "PUT",     "HEAD", "DELETE",
                                                  "OPTIONS", "PATCH", "CONNECT", "TRACE"};
  std::size_t eol = data.find('\n');
  bool complete = eol != std::string_view::npos;
  std::string_view line = complete ? data.substr(0, eol) : data;
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  else if (!complete && line.find('\r') != std::string_view::npos)
    return Opening::kNotHttp;
  if (!complete && data.size() >= kMaxRequestLine) return Opening::kNotHttp;
  const Opening incomplete = complete ? Opening::kNotHttp : Opening::kMaybe;

  std::size_t sp1 = line.find(' ');
  std::string_view method = line.substr(0, sp1);
  bool known = false, prefix = false;
  for (std::string_view m : kMethods) {
    if (method == m)
      known = true;
    else if (m.starts_with(method))
      prefix = true;
  }
  if (sp1 == std::string_view::npos) return (known || prefix) ? incomplete : Opening::kNotHttp;
  if (!known) return Opening::kNotHttp;

  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  std::string_view target = rest.substr(0, sp2);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return Opening::kNotHttp;
  if (sp2 == std::string_view::npos) return incomplete;
  if (target.empty()) return Opening::kNotHttp;
  std::string_view version = rest.substr(sp2 + 1);
  if (!VersionFits(version, complete)) return Opening::kNotHttp;
  return complete ? Opening::kRequest : Opening::kMaybe;
}

// The old rule's lines: split at CR LF; a piece after the last separator counts only when
// it is not empty.
void LastLine(std::string_view text, std::size_t& count, std::string_view& last) {
  count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t f = text.find("\r\n", pos);
    if (f == std::string_view::npos) {
      if (pos < text.size()) {
        ++count;
        last = text.substr(pos);
      }
      return;
    }
    ++count;
    last = text.substr(pos, f - pos);
    pos = f + 2;
  }
}

// A log text as one output line: its own line breaks become CR LF inside the line; the
// break that merely ends the text is dropped.
std::string BodyLine(const std::string& body) {
  std::string text = Utf8Text(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string line;
  line.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      line += "\r\n";
      ++i;
    } else if (c == '\n') {
      line += "\r\n";
    } else {
      line += c;
    }
  }
  return line;
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket, std::string peer, std::string peerIp);
  void Read();
  void Close();
  const std::string& Peer() const { return peer_; }
  Clock::time_point LastActive() const { return lastActive_; }

 private:
  enum class Phase { kStart, kHeaders, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  void OnArrival(std::string_view arrival);
  void OnPeerClosed();
  void Process();
  void HandleNotHttp(std::string_view data);
  void ParseHeaders(std::size_t headerEnd);
  void Keep(std::string_view data);
  void CompleteRequest();
  void AbandonRequest(const std::string& note);
  void Reply();
  void StartWrite();
  void Emit(const std::string& line);
  void EndAfterReply();

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer writeTimer_;
  std::string peer_;
  std::string peerIp_;
  std::string path_;  // the current request's target; empty for data that is not HTTP
  Clock::time_point lastActive_;
  std::vector<char> readBuf_;
  std::string pending_;  // bytes not yet consumed; bounded by the phase's limit
  Phase phase_ = Phase::kStart;
  std::uint64_t remaining_ = 0;  // body or chunk bytes still to come
  std::string body_;             // at most maxRequestBytes of it
  std::uint64_t bodyTotal_ = 0;  // every body byte seen, kept or not
  std::string outbox_, inflight_;
  bool writing_ = false, closed_ = false, closeWhenSent_ = false, peerClosed_ = false;
  bool draining_ = false;  // answered for the last time; what still comes is dropped
};

class Server {
 public:
  Server(PostSink sink, LogListener::Limits limits)
      : sink_(std::move(sink)), limits_(limits), acceptor_(io_), sweep_(io_), acceptRetry_(io_) {}

  ~Server() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    ErrorCode ec;
    acceptor_.close(ec);
    auto table = std::move(table_);
    for (auto& [peer, c] : table) c->Close();
  }

  bool Open(int port) {
    ErrorCode ec;
    acceptor_.open(tcp::v4(), ec);
    if (ec) return false;
#ifdef _WIN32
    // Windows would otherwise let a second socket take a port that one already holds.
    acceptor_.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)),
                   ec);
    if (ec) return false;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    port_ = acceptor_.local_endpoint(ec).port();
    return !ec;
  }

  void Run() {
    Accept();
    ScheduleSweep();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A fault in one handler must not end the listener for good.
        }
      }
    });
  }

  int Port() const { return port_; }
  const LogListener::Limits& Limits() const { return limits_; }

  void Emit(const LogPost& post) {
    try {
      if (sink_) sink_(post);
    } catch (...) {
    }
  }

  void Remove(Connection* c) {
    auto it = table_.find(c->Peer());
    if (it != table_.end() && it->second.get() == c) table_.erase(it);
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
      if (ec) {
        // A peer that reset its connection before it was taken fails only its own accept
        // (Windows says "unexpected network error"): take the next one at once, or a burst
        // of them would hold every later peer back 50 ms each.
        const bool outOfRoom = ec == asio::error::no_descriptors ||
                               ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                               ec == std::errc::too_many_files_open_in_system;
        if (!outOfRoom && ++acceptFailures_ < 1000) {
          Accept();
          return;
        }
        acceptFailures_ = 0;
        // Out of descriptors, most likely: make room and try again shortly.
        if (!table_.empty()) CloseLongestIdle();
        acceptRetry_.expires_after(std::chrono::milliseconds(50));
        acceptRetry_.async_wait([this](ErrorCode e) {
          if (!e) Accept();
        });
        return;
      }
      acceptFailures_ = 0;
      ErrorCode pec;
      tcp::endpoint peer = socket.remote_endpoint(pec);
      if (pec) {
        socket.close(pec);
      } else {
        std::string key = peer.address().to_string() + ":" + std::to_string(peer.port());
        while (!table_.empty() && table_.size() >= limits_.maxConnections) CloseLongestIdle();
        if (auto old = table_.find(key); old != table_.end()) old->second->Close();
        auto c =
            std::make_shared<Connection>(*this, std::move(socket), key, peer.address().to_string());
        table_[key] = c;
        c->Read();
      }
      Accept();
    });
  }

  void CloseLongestIdle() {
    auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
      return a.second->LastActive() < b.second->LastActive();
    });
    if (oldest != table_.end()) {
      auto c = oldest->second;
      c->Close();
    }
  }

  void ScheduleSweep() {
    auto tick = std::chrono::milliseconds(std::clamp(limits_.idleMs / 4, 10, 1000));
    sweep_.expires_after(tick);
    sweep_.async_wait([this](ErrorCode ec) {
      if (ec) return;
      auto now = Clock::now();
      std::vector<std::shared_ptr<Connection>> idle;
      for (auto& [peer, c] : table_)
        if (now - c->LastActive() >= std::chrono::milliseconds(limits_.idleMs)) idle.push_back(c);
      for (auto& c : idle) c->Close();
      ScheduleSweep();
    });
  }

  PostSink sink_;
  LogListener::Limits limits_;
  asio::io_context io_;  // first, so it outlives every socket and timer below
  tcp::acceptor acceptor_;
  asio::steady_timer sweep_, acceptRetry_;
  std::map<std::string, std::shared_ptr<Connection>> table_;
  std::thread thread_;
  int port_ = 0;
  int acceptFailures_ = 0;  // in a row, other than running out of room
};

Connection::Connection(Server& server, tcp::socket socket, std::string peer, std::string peerIp)
    : server_(server),
      socket_(std::move(socket)),
      writeTimer_(socket_.get_executor()),
      peer_(std::move(peer)),
      peerIp_(std::move(peerIp)),
      lastActive_(Clock::now()),
      readBuf_(kReadChunk) {}

void Connection::Read() {
  socket_.async_read_some(
      asio::buffer(readBuf_), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
        if (self->closed_) return;
        if (ec) {
          self->OnPeerClosed();
          return;
        }
        // What has come by now belongs to the same arrival, within a bound.
        std::string arrival(self->readBuf_.data(), n);
        const std::size_t cap = self->server_.Limits().maxRequestBytes + kReadChunk;
        ErrorCode aec;
        std::size_t more = self->socket_.available(aec);
        while (!aec && more > 0 && arrival.size() < cap) {
          std::size_t take = std::min({more, self->readBuf_.size(), cap - arrival.size()});
          std::size_t got = self->socket_.read_some(asio::buffer(self->readBuf_.data(), take), aec);
          if (aec) break;
          arrival.append(self->readBuf_.data(), got);
          more = self->socket_.available(aec);
        }
        self->lastActive_ = Clock::now();
        if (!self->draining_) self->OnArrival(arrival);
        if (!self->closed_) self->Read();
      });
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ec;
  socket_.close(ec);
  writeTimer_.cancel();
  server_.Remove(this);
}

void Connection::OnArrival(std::string_view arrival) {
  pending_.append(arrival);
  Process();
}

void Connection::OnPeerClosed() {
  // A beginning that never became a request line is data like any other.
  if (phase_ == Phase::kStart && !pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    HandleNotHttp(rest);
  } else if (phase_ != Phase::kStart && phase_ != Phase::kHeaders && !body_.empty()) {
    // A log text whose sender gave up before its announced end is shown as far as it came.
    Emit(BodyLine(body_));
    body_.clear();
    phase_ = Phase::kStart;
  }
  peerClosed_ = true;
  closeWhenSent_ = true;
  if (!writing_) Close();
}

void Connection::Process() {
  while (!closed_) {
    switch (phase_) {
      case Phase::kStart: {
        if (pending_.empty()) return;
        Opening o = ClassifyOpening(pending_);
        if (o == Opening::kMaybe) return;
        if (o == Opening::kNotHttp) {
          std::string data = std::move(pending_);
          pending_.clear();
          HandleNotHttp(data);
          return;
        }
        {
          std::string_view line = std::string_view(pending_).substr(0, pending_.find('\n'));
          std::size_t sp1 = line.find(' ');
          std::size_t sp2 = line.find(' ', sp1 + 1);
          path_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        phase_ = Phase::kHeaders;
        break;
      }
      case Phase::kHeaders: {
        std::size_t crlf = pending_.find("\r\n\r\n");
        std::size_t lf = pending_.find("\n\n");
        std::size_t end = std::string::npos;
        if (crlf != std::string::npos) end = crlf + 4;
        if (lf != std::string::npos && (end == std::string::npos || lf + 2 < end)) end = lf + 2;
        if (end == std::string::npos) {
          if (pending_.size() > kMaxHeaderBlock) AbandonRequest("(日志请求头过长,已丢弃)");
          return;
        }
        ParseHeaders(end);
        break;
      }
      case Phase::kBody:
      case Phase::kChunkData: {
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, pending_.size()));
        Keep(std::string_view(pending_).substr(0, take));
        pending_.erase(0, take);
        remaining_ -= take;
        if (remaining_ > 0) return;
        if (phase_ == Phase::kBody)
          CompleteRequest();
        else
          phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkEnd: {
        if (pending_.starts_with("\r\n"))
          pending_.erase(0, 2);
        else if (pending_.starts_with("\n"))
          pending_.erase(0, 1);
        else if (pending_.empty() || pending_ == "\r")
          return;
        else {
          AbandonRequest("");
          return;
        }
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kChunkSize:
      case Phase::kTrailer: {
        std::size_t eol = pending_.find('\n');
        if (eol == std::string::npos) {
          if (pending_.size() > kMaxChunkLine) AbandonRequest("");
          return;
        }
        std::string_view line = Trim(std::string_view(pending_).substr(0, eol));
        if (phase_ == Phase::kTrailer) {
          bool last = line.empty();
          pending_.erase(0, eol + 1);
          if (last) CompleteRequest();
          break;
        }
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (char c : line) {
          int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (v < 0) break;
          if (++digits > 15) break;
          size = size * 16 + static_cast<unsigned>(v);
        }
        if (digits == 0 || digits > 15) {
          AbandonRequest("");
          return;
        }
        pending_.erase(0, eol + 1);
        if (size == 0) {
          phase_ = Phase::kTrailer;
        } else {
          remaining_ = size;
          phase_ = Phase::kChunkData;
        }
        break;
      }
    }
  }
}

void Connection::ParseHeaders(std::size_t headerEnd) {
  std::string_view block = std::string_view(pending_).substr(0, headerEnd);
  std::uint64_t length = 0;
  bool chunked = false;
  std::size_t pos = block.find('\n') + 1;  // past the request line
  while (pos < block.size()) {
    std::size_t eol = block.find('\n', pos);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "content-length")) {
      length = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || length > (1ull << 50)) {
          length = 0;
          break;
        }
        length = length * 10 + static_cast<unsigned>(c - '0');
      }
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      std::string lower(value);
      for (char& c : lower) c = Lower(c);
      chunked = lower.find("chunked") != std::string::npos;
    }
  }
  pending_.erase(0, headerEnd);
  body_.clear();
  bodyTotal_ = 0;
  if (chunked) {
    phase_ = Phase::kChunkSize;
  } else if (length > 0) {
    remaining_ = length;
    phase_ = Phase::kBody;
  } else {
    CompleteRequest();
  }
}

void Connection::Keep(std::string_view data) {
  bodyTotal_ += data.size();
  const std::size_t max = server_.Limits().maxRequestBytes;
  if (body_.size() < max) body_.append(data.substr(0, max - body_.size()));
}

void Connection::CompleteRequest() {
  Reply();
  std::string line = BodyLine(body_);
  if (bodyTotal_ > body_.size())
    line += " (日志过长,只显示前 " + std::to_string(body_.size()) + " 字节,共 " +
            std::to_string(bodyTotal_) + " 字节)";
  body_.clear();
  body_.shrink_to_fit();
  bodyTotal_ = 0;
  phase_ = Phase::kStart;
  Emit(line);
}

// A request that cannot be read to its end: it is answered, what came is shown, and the
// connection ends, since nothing after it could be read in step.
void Connection::AbandonRequest(const std::string& note) {
  Reply();
  std::string line = BodyLine(body_);
  if (!note.empty()) line += line.empty() ? note : " " + note;
  if (!line.empty()) Emit(line);
  pending_.clear();
  body_.clear();
  phase_ = Phase::kStart;
  closeWhenSent_ = true;
  draining_ = true;
}

void Connection::HandleNotHttp(std::string_view data) {
  path_.clear();
  Reply();
  std::string text = Utf8Text(data);
  std::size_t count = 0;
  std::string_view last;
  LastLine(text, count, last);
  if (count != 10 && count > 0) Emit(std::string(last));
}

void Connection::Reply() {
  outbox_ += FixedReply();
  StartWrite();
}

void Connection::StartWrite() {
  if (writing_ || outbox_.empty() || closed_) return;
  inflight_.swap(outbox_);
  outbox_.clear();
  writing_ = true;
  // A peer that takes nothing for this long gets nothing more.
  writeTimer_.expires_after(kWriteWait);
  writeTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (!ec && self->writing_) self->Close();
  });
  asio::async_write(socket_, asio::buffer(inflight_),
                    [self = shared_from_this()](ErrorCode ec, std::size_t) {
                      self->writing_ = false;
                      self->writeTimer_.cancel();
                      if (self->closed_) return;
                      if (ec) {
                        self->Close();
                        return;
                      }
                      self->lastActive_ = Clock::now();
                      if (!self->outbox_.empty())
                        self->StartWrite();
                      else if (self->closeWhenSent_)
                        self->EndAfterReply();
                    });
}

void Connection::Emit(const std::string& line) { server_.Emit({peerIp_, path_, line}); }

// Closing with the peer's bytes still unread would reset the connection, and a reset can
// take the last reply with it: so the send side ends first and what still comes is read
// and dropped until the peer closes, or for two seconds at most.
void Connection::EndAfterReply() {
  if (peerClosed_) {
    Close();
    return;
  }
  draining_ = true;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  writeTimer_.expires_after(std::chrono::seconds(2));
  writeTimer_.async_wait([self = shared_from_this()](ErrorCode e) {
    if (!e) self->Close();
  });
}

}  // namespace

struct LogListener::Impl {
  PostSink sink;
  Limits limits;
  std::unique_ptr<Server> server;
  std::atomic<int> port{0};
};

LogListener::LogListener(PostSink sink) : LogListener(std::move(sink), Limits{}) {}

LogListener::LogListener(PostSink sink, const Limits& limits) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->limits = limits;
}

LogListener::~LogListener() { Stop(); }

bool LogListener::Start(int port) {
  if (impl_->server) return false;
  if (port < 0 || port > 65535) return false;
  auto server = std::make_unique<Server>(impl_->sink, impl_->limits);
  if (!server->Open(port)) return false;
  server->Run();
  impl_->port = server->Port();
  impl_->server = std::move(server);
  return true;
}

void LogListener::Stop() {
  impl_->server.reset();
  impl_->port = 0;
}

int LogListener::Port() const { return impl_->port; }

int StartLogListenerOnDrawnPort(LogListener& listener) {
  const std::uint32_t seed = LogPortSeed();
  // The first port is the one the seed gives; when it is taken, the same generator draws
  // again, so two starts in the same second still agree on their sequence.
  std::mt19937 generator(seed);
  generator.discard(1);
  std::set<int> tried;
  int port = DrawLogPort(seed);
  for (int draw = 0; draw < 20; ++draw) {
    if (tried.insert(port).second && listener.Start(port)) return port;
    port = 1000 + static_cast<int>(generator() % 9000);
  }
  return 0;
}

}  // namespace zorulua
