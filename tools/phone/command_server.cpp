#include "command_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "sockets.h"
#include "base/ascii_text.h"

namespace phone {

namespace {

using Clock = std::chrono::steady_clock;

std::string JsonError(int status, std::string_view message) {
  // Only fixed ASCII messages reach here, so no escaping is needed.
  return "{\"code\":1,\"message\":\"" + std::string(message) +
         "\",\"status\":" + std::to_string(status) + "}";
}

std::string PeerText(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET) return "?";
  const auto* sa = reinterpret_cast<const sockaddr_in*>(info->client_addr);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa->sin_port));
}

std::string Header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? v : "";
}

// Every value of one header, for headers that must not come twice with different values.
std::vector<std::string> HeaderValues(MHD_Connection* c, const char* name) {
  struct Collect {
    const char* name;
    std::vector<std::string> values;
  } collect{name, {}};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* col = static_cast<Collect*>(cls);
        if (key && strcasecmp(key, col->name) == 0) col->values.emplace_back(value ? value : "");
        return MHD_YES;
      },
      &collect);
  return collect.values;
}

bool ParseDecimal(const std::string& s, unsigned long long& out) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoull(s);
  return true;
}

// Queues a response; the library writes the head and a body of this size in one send.
MHD_Result Queue(MHD_Connection* c, const HttpResponse& r, bool close) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!resp) return MHD_NO;
  if (!r.contentType.empty()) MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
  if (close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
  MHD_destroy_response(resp);
  return ok;
}

bool IsIpLiteral(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
}

}  // namespace

std::string ForeignRequestReason(std::string_view origin, std::string_view host) {
  if (!origin.empty()) return "requests from web pages are not accepted";
  if (host.empty()) return {};  // HTTP/1.0 without Host: no name to check
  std::string h = zorulua::AsciiLower(host);
  // Strip the port: the last colon after any bracketed IPv6 literal.
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    std::string port = h.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos) return "bad Host";
    h.resize(colon);
  }
  if (h == "localhost" || IsIpLiteral(h)) return {};
  return "Host must be an address or localhost";
}

// One request under way on a connection.
struct CommandServer::Exchange {
  HttpRequest request;
  Clock::time_point deadline;
  bool refused = false;
};

namespace {

MHD_Result Refuse(MHD_Connection* c, CommandServer::Exchange& ex, int status,
                  std::string_view message) {
  ConsoleLine("http " + ex.request.peer + ": refused with " + std::to_string(status) + " (" +
              std::string(message) + ")");
  ex.refused = true;
  HttpResponse r;
  r.status = status;
  r.body = JsonError(status, message);
  return Queue(c, r, true);
}

// Once a body is under way the library takes no reply before its end: the connection is
// closed instead.
MHD_Result Abort(CommandServer::Exchange& ex, std::string_view why) {
  ConsoleLine("http " + ex.request.peer + ": connection closed (" + std::string(why) + ")");
  return MHD_NO;
}

// The first call for a request: everything but the body is known.
MHD_Result Begin(CommandServer& server, MHD_Connection* c, const char* url, const char* method,
                 const char* version, CommandServer::Exchange& ex) {
  HttpRequest& req = ex.request;
  req.method = method ? method : "";
  req.version = version ? version : "";
  req.target = url ? url : "";
  req.peer = PeerText(c);
  std::string path = req.target;
  size_t scheme = path.find("://");
  if (scheme != std::string::npos && !path.empty() && path[0] != '/') {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  req.path = path;
  ex.deadline = Clock::now() + std::chrono::seconds(server.Limits().requestSeconds);

  std::string why = ForeignRequestReason(Header(c, "Origin"), Header(c, "Host"));
  if (!why.empty()) return Refuse(c, ex, 403, why);
  std::string encoding = zorulua::AsciiLower(Header(c, "Content-Encoding"));
  if (!encoding.empty() && encoding != "identity")
    return Refuse(c, ex, 415, "content encoding not supported");
  std::string te = zorulua::AsciiLower(Header(c, "Transfer-Encoding"));
  if (!te.empty() && te != "identity" && te != "chunked")
    return Refuse(c, ex, 501, "transfer encoding not supported");
  std::vector<std::string> lengths = HeaderValues(c, "Content-Length");
  // Both framings at once is how requests are smuggled past a proxy; no client sends it.
  if (!te.empty() && !lengths.empty())
    return Refuse(c, ex, 400, "both Content-Length and Transfer-Encoding");
  for (const std::string& v : lengths) {
    unsigned long long n = 0;
    if (v != lengths.front() || !ParseDecimal(v, n))
      return Refuse(c, ex, 400, "bad Content-Length");
    if (n > server.Limits().maxBodyBytes) return Refuse(c, ex, 413, "request body too large");
  }
  return MHD_YES;
}

MHD_Result AccessUnguarded(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* data, size_t* size, void** state) {
  auto& server = *static_cast<CommandServer*>(cls);
  auto* ex = static_cast<CommandServer::Exchange*>(*state);
  if (!ex) {
    ex = new CommandServer::Exchange;
    *state = ex;
    server.Entered(c, CommandServer::Phase::kBody);
    return Begin(server, c, url, method, version, *ex);
  }
  if (ex->refused) {
    *size = 0;  // the rest of the body is dropped; the connection closes after the refusal
    return MHD_YES;
  }
  if (*size > 0) {
    // Counted as it arrives, so no chunk size, however large it claims to be, gets a body
    // past the cap.
    if (ex->request.body.size() + *size > server.Limits().maxBodyBytes)
      return Abort(*ex, "request body too large");
    if (Clock::now() > ex->deadline) return Abort(*ex, "request timed out");
    ex->request.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  server.Entered(c, CommandServer::Phase::kReplying);
  HttpResponse resp;
  try {
    resp = server.Handler()(ex->request);
  } catch (const std::exception& e) {
    ConsoleLine("http " + ex->request.peer + ": handler failed: " + e.what());
    resp = HttpResponse{};
    resp.status = 500;
    resp.body = JsonError(500, "internal error");
  }
  return Queue(c, resp, false);
}

// No C++ exception (out of memory, say) may unwind through the library's C frames.
MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* version, const char* data, size_t* size, void** state) {
  try {
    return AccessUnguarded(cls, c, url, method, version, data, size, state);
  } catch (...) {
    return MHD_NO;
  }
}

void Completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
  delete static_cast<CommandServer::Exchange*>(*state);
  *state = nullptr;
  static_cast<CommandServer*>(cls)->Entered(c, CommandServer::Phase::kWaiting);
}

// Called once the request line is in: the head's time starts.
void* RequestLine(void* cls, const char*, MHD_Connection* c) {
  static_cast<CommandServer*>(cls)->Entered(c, CommandServer::Phase::kHead);
  return nullptr;
}

// Replies go out as one write of head and body; with Nagle's algorithm on, a client that
// delays its acknowledgements (Windows does) would still wait ~40 ms for a reply that the
// library had to split.
void Connected(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<CommandServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    server.Closed(c);
    return;
  }
  if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  int one = 1;
  setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string peer = PeerText(c);
  server.Opened(c, info->connect_fd, peer.substr(0, peer.rfind(':')));
}

// The library's own printf-style lines: the format comes from it, checked as one.
[[gnu::format(printf, 2, 0)]] void Log(void*, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Said already, by the line of the refusal that made the handler close the connection.
  if (line.rfind("Application reported internal error", 0) == 0) return;
  // Its refusals of malformed requests quote their whole HTML page; the status is enough.
  const std::string code = "HTTP response code is ";
  size_t at = line.find(code);
  if (at != std::string::npos)
    line = "refused a malformed request with " + line.substr(at + code.size(), 3);
  ConsoleLine("http: " + ConsoleSafe(line, 400));
}

}  // namespace

CommandServer::~CommandServer() { Stop(); }

bool CommandServer::Start(const std::string& address, uint16_t port, HttpHandler handler,
                          HttpLimits limits, std::string& error) {
  handler_ = std::move(handler);
  limits_ = limits;
  sockaddr_in sa{};
  int fd = OpenBoundIpv4Socket(address, port, SOCK_STREAM, sa, error);
  if (fd < 0) return false;
  if (::listen(fd, 64) != 0) {
    error =
        "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  port_ = ntohs(sa.sin_port);
  {
    std::lock_guard<std::mutex> lock(trackMutex_);
    watching_ = true;
  }
  watcher_ = std::thread([this] { Watch(); });
  // The head, the library's own buffers and the reply share one pool per connection.
  size_t pool = limits_.maxHeaderBytes + 32 * 1024;
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Access, this, MHD_OPTION_EXTERNAL_LOGGER, &Log, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits_.maxConnections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool,
      MHD_OPTION_NOTIFY_COMPLETED, &Completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Connected, this,
      MHD_OPTION_URI_LOG_CALLBACK, &RequestLine, this, MHD_OPTION_END);
  if (!daemon_) {
    error = "cannot start the HTTP service on " + address + ":" + std::to_string(port);
    ::close(fd);
    Stop();
    return false;
  }
  return true;
}

void CommandServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(trackMutex_);
    watching_ = false;
  }
  trackChanged_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

void CommandServer::CloseLocked(Tracked& t, const char* why) {
  if (t.closing) return;
  t.closing = true;
  ConsoleLine("http " + t.peer + ": connection closed (" + why + ")");
  ::shutdown(t.fd, SHUT_RDWR);
}

CommandServer::Tracked* CommandServer::OldestWaitingLocked(const std::string* peer,
                                                           const void* except) {
  Tracked* oldest = nullptr;
  for (auto& [key, t] : tracked_) {
    if (key == except || t.closing || (peer && t.peer != *peer)) continue;
    if (t.phase != Phase::kWaiting && t.phase != Phase::kHead) continue;
    if (!oldest || t.since < oldest->since) oldest = &t;
  }
  return oldest;
}

void CommandServer::Opened(const void* connection, int fd, const std::string& peer) {
  std::lock_guard<std::mutex> lock(trackMutex_);
  Tracked& mine = tracked_[connection] = Tracked{fd, peer, Phase::kWaiting, Clock::now()};
  int fromPeer = 0, open = 0;
  for (const auto& [key, t] : tracked_) {
    if (t.closing) continue;
    ++open;
    if (t.peer == peer) ++fromPeer;
  }
  if (fromPeer > limits_.maxPerPeer) {
    Tracked* victim = OldestWaitingLocked(&peer, connection);
    CloseLocked(victim ? *victim : mine, "too many connections from one address");
    if (!victim) return;
    --open;
  }
  if (open > limits_.maxConnections - limits_.spareConnections) {
    if (Tracked* victim = OldestWaitingLocked(nullptr, connection))
      CloseLocked(*victim, "a slot for a new connection");
  }
}

void CommandServer::Entered(const void* connection, Phase phase) {
  std::lock_guard<std::mutex> lock(trackMutex_);
  auto it = tracked_.find(connection);
  if (it == tracked_.end()) return;
  it->second.phase = phase;
  it->second.since = Clock::now();
}

void CommandServer::Closed(const void* connection) {
  std::lock_guard<std::mutex> lock(trackMutex_);
  tracked_.erase(connection);
}

// The library resets its idle time-out on every byte; these bounds are not reset.
void CommandServer::Watch() {
  std::unique_lock<std::mutex> lock(trackMutex_);
  while (watching_) {
    trackChanged_.wait_for(lock, std::chrono::milliseconds(200));
    const auto now = Clock::now();
    for (auto& [key, t] : tracked_) {
      int bound = 0;
      const char* why = "";
      switch (t.phase) {
        case Phase::kWaiting:
          bound = limits_.idleSeconds, why = "no request";
          break;
        case Phase::kHead:
          bound = limits_.headSeconds, why = "request head too slow";
          break;
        case Phase::kBody:
          bound = limits_.requestSeconds, why = "request timed out";
          break;
        case Phase::kReplying:
          continue;
      }
      if (now - t.since > std::chrono::seconds(bound)) CloseLocked(t, why);
    }
  }
}

}  // namespace phone
