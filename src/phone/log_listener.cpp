// The log listener runs its own asio loop on one thread; every connection's bytes are
// handled there in arrival order, and the sink is called from there.
//
// The phone's log posts are HTTP requests, so data that begins with a request line is read
// as HTTP (HttpRequestParser): a log text that holds line breaks, a request that splits into
// ten lines, or a header block that arrives apart from its body all still show the whole
// text once. Data that is not HTTP keeps the old rule: one reply per arrival, its last line
// shown, an arrival of exactly ten lines shown not at all.
//
// A request received in full is always shown. Each turn of the loop handles a bounded
// number of one connection's requests, so a peer that pipelines thousands of them does not
// hold the others back; replies not yet taken by a peer are bounded by reading no more from
// it, and a peer that takes none for a while gets no more replies, but its posts are still
// read and shown.
#include "phone/log_listener.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_request_parser.h"
#include "base/codecs.h"

namespace zorulua {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = asio::error_code;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kWriteWait = std::chrono::seconds(5);
// Requests of one connection handled in one turn of the loop.
constexpr std::size_t kTurnRequests = 64;
// Arrival bytes parsed at a time, so that what waits to be handled stays small however
// many tiny requests an arrival holds.
constexpr std::size_t kParseSlice = 16 * 1024;
// Reply bytes a peer may leave untaken before no more is read from it.
constexpr std::size_t kMaxUnsent = 256 * 1024;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kIncompleteNote = "(日志不完整,连接已关闭)";
constexpr const char* kHeadTooLongNote = "(日志请求头过长,已丢弃)";
constexpr const char* kBadFramingNote = "(日志请求格式有误,已丢弃)";
constexpr const char* kTooLongNote = "(日志过长,其余的行未显示)";

// The reply's date changes once a second; a flood of posts should not format it for each.
// Per thread: each listener runs on a thread of its own.
const std::string& FixedReply() {
  thread_local std::string reply;
  thread_local std::time_t second = -1;
  const std::time_t now = std::time(nullptr);
  if (now != second || reply.empty()) {
    second = now;
    reply =
        "HTTP/1.1 200 OK\r\nDate: " + HttpDate(UtcNow()) + "\r\nContent-Length: 2\r\n\r\nok\r\n";
  }
  return reply;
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

// The body as shown, with a note when it was cut.
std::string ShownBody(const HttpMessage& m) {
  std::string line = BodyLine(m.body);
  if (m.bodyTotal > m.body.size())
    line += " (日志过长,只显示前 " + std::to_string(m.body.size()) + " 字节,共 " +
            std::to_string(m.bodyTotal) + " 字节)";
  return line;
}

// The sequence line in front of a request's body is the wire's, not the author's: it is
// taken off, and the cut note counts the text's bytes only.
LogSequence TakeSequence(HttpMessage& m) {
  LogSequence sequence;
  const std::size_t line = ReadLogSequence(m.body, sequence);
  m.body.erase(0, line);
  m.bodyTotal -= line;
  return sequence;
}

std::string WithNote(std::string line, const char* note) {
  return line.empty() ? std::string(note) : line + " " + note;
}

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket, std::string peer, std::string peerIp);
  // The first read: a post usually comes with its connection, so it is read at once.
  void Start();
  void Read();
  // show: what was received and not yet shown is shown first; a stopping listener says
  // nothing more.
  void Close(bool show);
  const std::string& Peer() const { return peer_; }
  Clock::time_point LastActive() const { return lastActive_; }

 private:
  void OnRead(ErrorCode ec, std::size_t n);
  bool ParseMore(bool toTheEnd);
  bool Pending() const;
  bool RepliesBackedUp() const;
  void Pump();
  void Handle(HttpMessage& m, bool replies);
  void Reply(std::string_view text);
  void StartWrite();
  void WriteSome();
  void ReadIfRoom();
  void Emit(std::string text, std::string path, LogSequence sequence = {}, bool whole = true);
  // A batch's lines, each as a post of its own would be shown, then `cutNote` when the
  // batch did not come whole; false, and nothing emitted, when the body is no batch.
  bool EmitBatch(const HttpMessage& m, const char* cutNote);
  void EndAfterReply();

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer writeTimer_, endTimer_;
  std::string peer_;
  std::string peerIp_;
  Clock::time_point lastActive_, lastWritten_;
  std::unique_ptr<char[]>
      readBuf_;  // kReadChunk bytes, not cleared: a connection per post is common
  HttpRequestParser parser_;
  std::vector<HttpMessage> parsed_;  // scratch for one arrival
  std::deque<HttpMessage> queue_;    // received, not yet handled
  std::string arrival_;              // the last arrival; parsed a slice at a time
  std::size_t arrivalAt_ = 0;
  bool finished_ = false;  // the parser has been told that the bytes have ended
  std::string outbox_, inflight_;
  std::size_t inflightSent_ = 0;
  bool reading_ = false, writing_ = false, pumping_ = false, closed_ = false;
  bool closeWhenSent_ = false, peerClosed_ = false;
  bool draining_ = false;  // answered for the last time; what still comes is dropped
  bool deaf_ = false;      // took no reply for too long: gets none any more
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
    for (auto& [peer, c] : table) c->Close(false);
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
    // The peer's address comes with the accept itself.
    acceptor_.async_accept(acceptPeer_, [this](ErrorCode ec, tcp::socket socket) {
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
      const tcp::endpoint peer = acceptPeer_;
      // Replies are sent at once where the peer takes them (Connection::StartWrite).
      socket.non_blocking(true, pec);
      if (pec || !peer.address().is_v4()) {
        socket.close(pec);
      } else {
        std::string key = peer.address().to_string() + ":" + std::to_string(peer.port());
        while (!table_.empty() && table_.size() >= limits_.maxConnections) CloseLongestIdle();
        if (auto old = table_.find(key); old != table_.end()) old->second->Close(true);
        auto c =
            std::make_shared<Connection>(*this, std::move(socket), key, peer.address().to_string());
        table_[key] = c;
        c->Start();
      }
      // After the new connection's first read has been handled: a post that came with its
      // connection is answered before the next accept is tried.
      asio::post(io_, [this] { Accept(); });
    });
  }

  void CloseLongestIdle() {
    auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
      return a.second->LastActive() < b.second->LastActive();
    });
    if (oldest != table_.end()) {
      auto c = oldest->second;
      c->Close(true);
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
      for (auto& c : idle) c->Close(true);
      ScheduleSweep();
    });
  }

  PostSink sink_;
  LogListener::Limits limits_;
  asio::io_context io_;  // first, so it outlives every socket and timer below
  tcp::acceptor acceptor_;
  asio::steady_timer sweep_, acceptRetry_;
  std::map<std::string, std::shared_ptr<Connection>> table_;
  tcp::endpoint acceptPeer_;
  std::thread thread_;
  int port_ = 0;
  int acceptFailures_ = 0;  // in a row, other than running out of room
};

Connection::Connection(Server& server, tcp::socket socket, std::string peer, std::string peerIp)
    : server_(server),
      socket_(std::move(socket)),
      writeTimer_(socket_.get_executor()),
      endTimer_(socket_.get_executor()),
      peer_(std::move(peer)),
      peerIp_(std::move(peerIp)),
      lastActive_(Clock::now()),
      readBuf_(new char[kReadChunk]),
      parser_(HttpRequestLimits{.maxBody = server.Limits().maxRequestBytes}) {}

void Connection::Start() {
  ErrorCode ec;
  const std::size_t n = socket_.read_some(asio::buffer(readBuf_.get(), kReadChunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    Read();
    return;
  }
  OnRead(ec, n);
}

void Connection::Read() {
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(readBuf_.get(), kReadChunk),
      [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(ErrorCode ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    peerClosed_ = true;
    Pump();
    return;
  }
  // What has come by now belongs to the same arrival, within a bound. A read that did not
  // fill the buffer took all there was, so only a full one asks for more.
  arrival_.assign(readBuf_.get(), n);
  arrivalAt_ = 0;
  const std::size_t cap = server_.Limits().maxRequestBytes + kReadChunk;
  ErrorCode aec;
  std::size_t more = n == kReadChunk ? socket_.available(aec) : 0;
  while (!aec && more > 0 && arrival_.size() < cap) {
    std::size_t take = std::min({more, kReadChunk, cap - arrival_.size()});
    std::size_t got = socket_.read_some(asio::buffer(readBuf_.get(), take), aec);
    if (aec) break;
    arrival_.append(readBuf_.get(), got);
    more = socket_.available(aec);
  }
  lastActive_ = Clock::now();
  Pump();
}

// Parses the next slice of the arrival, or, toTheEnd, the end of the bytes once the
// arrival is done; false when there was nothing to parse.
bool Connection::ParseMore(bool toTheEnd) {
  if (draining_ || finished_) {
    arrivalAt_ = arrival_.size();
    return false;
  }
  if (arrivalAt_ < arrival_.size()) {
    const std::size_t n = std::min(kParseSlice, arrival_.size() - arrivalAt_);
    parser_.Feed(std::string_view(arrival_).substr(arrivalAt_, n), parsed_);
    arrivalAt_ += n;
    if (arrivalAt_ == arrival_.size()) {
      parser_.EndArrival(parsed_);
      if (arrival_.capacity() > kReadChunk) std::string().swap(arrival_);
      arrival_.clear();
      arrivalAt_ = 0;
    }
  } else if (toTheEnd) {
    parser_.Finish(parsed_);
    finished_ = true;
  } else {
    return false;
  }
  for (auto& m : parsed_) queue_.push_back(std::move(m));
  parsed_.clear();
  return true;
}

bool Connection::Pending() const {
  return !queue_.empty() || arrivalAt_ < arrival_.size() ||
         (peerClosed_ && !finished_ && !draining_);
}

// Replies a peer has not taken hold back what it sent next: no more of it is handled, nor
// read, until they have gone or the peer has been given up on.
bool Connection::RepliesBackedUp() const {
  return !deaf_ && !draining_ && outbox_.size() + inflight_.size() - inflightSent_ > kMaxUnsent;
}

// Handles a bounded share of what was received, then lets the other connections have
// their turn before the rest.
void Connection::Pump() {
  if (closed_) return;
  for (std::size_t i = 0; i < kTurnRequests && !closed_ && !RepliesBackedUp();) {
    if (queue_.empty()) {
      if (!ParseMore(peerClosed_)) break;
      continue;
    }
    HttpMessage m = std::move(queue_.front());
    queue_.pop_front();
    Handle(m, true);
    ++i;
  }
  if (closed_) return;
  StartWrite();
  if (Pending()) {
    if (RepliesBackedUp()) return;  // the write's end pumps again
    if (!pumping_) {
      pumping_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->pumping_ = false;
        self->Pump();
      });
    }
    return;
  }
  if (peerClosed_) {
    closeWhenSent_ = true;
    if (!writing_ || deaf_) Close(true);
    return;
  }
  ReadIfRoom();
}

void Connection::ReadIfRoom() {
  if (closed_ || reading_ || peerClosed_ || Pending() || RepliesBackedUp()) return;
  Read();
}

void Connection::Handle(HttpMessage& m, bool replies) {
  using Kind = HttpMessage::Kind;
  using Stage = HttpMessage::Stage;
  switch (m.kind) {
    case Kind::kContinue:
      if (replies) Reply(kContinue);
      break;
    case Kind::kRequest: {
      if (replies) {
        Reply(FixedReply());
        // The poster waits for this reply: it goes before the line is handed on, unless
        // more requests of this arrival follow, whose replies then go with it.
        if (queue_.empty() && arrivalAt_ >= arrival_.size()) StartWrite();
      }
      LogSequence sequence = TakeSequence(m);
      if (sequence.Present() ||
          !EmitBatch(m, m.bodyTotal > m.body.size() ? kTooLongNote : kIncompleteNote))
        Emit(ShownBody(m), std::move(m.target), std::move(sequence));
      break;
    }
    case Kind::kNotHttp: {
      if (replies) Reply(FixedReply());
      std::string text = Utf8Text(m.body);
      std::size_t count = 0;
      std::string_view last;
      LastLine(text, count, last);
      if (count != 10 && count > 0) Emit(std::string(last), "");
      break;
    }
    case Kind::kIncomplete: {
      // Not answered: the post did not arrive, but what came of it is shown.
      LogSequence sequence = TakeSequence(m);
      if (sequence.Present() || m.stage == Stage::kHead || !EmitBatch(m, kIncompleteNote))
        Emit(WithNote(m.stage == Stage::kHead ? "" : ShownBody(m), kIncompleteNote),
             std::move(m.target), std::move(sequence), false);
      break;
    }
    case Kind::kBad: {
      // A request that cannot be read to its end: it is answered, what came is shown, and
      // the connection ends, since nothing after it could be read in step.
      if (replies) Reply(FixedReply());
      LogSequence sequence = TakeSequence(m);
      std::string line = ShownBody(m);
      if (line.empty()) line = m.stage == Stage::kHeadTooLong ? kHeadTooLongNote : kBadFramingNote;
      if (sequence.Present() || !EmitBatch(m, kBadFramingNote))
        Emit(std::move(line), std::move(m.target), std::move(sequence), false);
      if (!replies) break;  // closing already
      closeWhenSent_ = true;
      draining_ = true;
      if (deaf_ || (!writing_ && outbox_.empty())) EndAfterReply();
      break;
    }
  }
}

void Connection::Close(bool show) {
  if (closed_) return;
  if (show) {
    // Whatever was received is shown, whether or not its reply can still go.
    while (!queue_.empty() || ParseMore(true)) {
      while (!queue_.empty()) {
        HttpMessage m = std::move(queue_.front());
        queue_.pop_front();
        Handle(m, false);
      }
    }
  }
  closed_ = true;
  queue_.clear();
  ErrorCode ec;
  socket_.close(ec);
  writeTimer_.cancel();
  endTimer_.cancel();
  server_.Remove(this);
}

void Connection::Reply(std::string_view text) {
  if (!deaf_) outbox_ += text;
}

void Connection::StartWrite() {
  if (writing_ || outbox_.empty() || closed_ || deaf_) return;
  // Most peers take a reply at once: it goes now, without a wait or a timer. What does not
  // fit goes the bounded way below; an error there ends the connection.
  ErrorCode ec;
  std::size_t sent = socket_.write_some(asio::buffer(outbox_), ec);
  if (ec) sent = 0;
  if (sent == outbox_.size()) {
    outbox_.clear();
    lastActive_ = lastWritten_ = Clock::now();
    if (closeWhenSent_)
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_ && !self->writing_ && self->outbox_.empty() && !self->Pending())
          self->EndAfterReply();
      });
    return;
  }
  inflight_.swap(outbox_);
  outbox_.clear();
  inflightSent_ = sent;
  writing_ = true;
  lastWritten_ = Clock::now();
  WriteSome();
}

// The write bound is on progress: a peer that takes nothing for kWriteWait gets no more
// replies. What it sends is still read and shown.
void Connection::WriteSome() {
  writeTimer_.expires_after(kWriteWait);
  writeTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (ec || !self->writing_ || self->closed_) return;
    if (Clock::now() - self->lastWritten_ < kWriteWait) return;
    self->deaf_ = true;
    self->outbox_.clear();
    self->outbox_.shrink_to_fit();
    if (self->closeWhenSent_ && !self->peerClosed_) {
      self->Close(true);
      return;
    }
    if (self->peerClosed_ && !self->Pending()) {
      self->Close(true);
      return;
    }
    self->Pump();
  });
  socket_.async_write_some(
      asio::buffer(inflight_.data() + inflightSent_, inflight_.size() - inflightSent_),
      [self = shared_from_this()](ErrorCode ec, std::size_t n) {
        if (self->closed_) return;
        if (ec) {
          self->writing_ = false;
          self->Close(true);
          return;
        }
        self->lastActive_ = self->lastWritten_ = Clock::now();
        self->inflightSent_ += n;
        if (self->inflightSent_ < self->inflight_.size()) {
          self->WriteSome();
          return;
        }
        self->writing_ = false;
        self->writeTimer_.cancel();
        self->inflight_.clear();
        self->inflightSent_ = 0;
        if (self->deaf_) return;
        if (!self->outbox_.empty()) {
          self->StartWrite();
        } else if (self->closeWhenSent_ && !self->Pending()) {
          self->EndAfterReply();
          return;
        }
        self->Pump();
      });
}

void Connection::Emit(std::string text, std::string path, LogSequence sequence, bool whole) {
  server_.Emit({peerIp_, std::move(path), std::move(text), std::move(sequence), whole});
}

bool Connection::EmitBatch(const HttpMessage& m, const char* cutNote) {
  LogBatch batch;
  if (!ReadLogBatch(m.body, batch)) return false;
  // Each line keeps its framing as it came (the batch's head with the first), shown when
  // the batch turns out to be no run's.
  std::string framing = m.body.substr(0, m.body.find("\r\n") + 2);
  for (LogBatchLine& line : batch.lines) {
    framing += std::to_string(line.number) + " " + std::to_string(line.text.size()) + "\r\n";
    Emit(BodyLine(line.text), m.target, LogSequence{batch.token, line.number, framing});
    framing.clear();
  }
  if (!batch.complete || m.bodyTotal > m.body.size()) Emit(cutNote, m.target, {}, false);
  return true;
}

// Closing with the peer's bytes still unread would reset the connection, and a reset can
// take the last reply with it: so the send side ends first and what still comes is read
// and dropped until the peer closes, or for two seconds at most.
void Connection::EndAfterReply() {
  if (peerClosed_) {
    Close(true);
    return;
  }
  draining_ = true;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  endTimer_.expires_after(std::chrono::seconds(2));
  endTimer_.async_wait([self = shared_from_this()](ErrorCode e) {
    if (!e) self->Close(true);
  });
  ReadIfRoom();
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

int DrawLogPort(std::uint32_t seed) {
  std::mt19937 generator(seed);
  const std::uint32_t r = generator();
  return 1000 + static_cast<int>(r % 9000);
}

std::uint32_t LogPortSeed() {
  const std::string seconds = UnixTimestamp(true);
  std::uint64_t value = 0;
  for (char c : seconds) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<std::uint32_t>(value);
}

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
