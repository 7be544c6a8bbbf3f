// The exchange over WinHTTP's flat API: the same stack, TLS checks and proxy handling as the
// system's own HTTP request component.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/codecs.h"
#include "http/http_response_reader.h"
#include "http/http_transport.h"
#include "http/idle_connections.h"

namespace zorulua::http_detail {

namespace {

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

bool QueryText(HINTERNET request, DWORD level, std::wstring& out) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return false;
  buffer.resize(size / sizeof(wchar_t));
  out = std::move(buffer);
  return true;
}

DWORD QueryNumber(HINTERNET request, DWORD level) {
  DWORD value = 0, size = sizeof value;
  if (!WinHttpQueryHeaders(request, level | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &value, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return value;
}

// Each blocking call gets what is left of the deadline as its receive time-out, so a peer
// that trickles one byte at a time cannot stretch the exchange past it.
void BoundReceive(HINTERNET request, const Exchange& ex, int phaseMs) {
  if (!ex.deadline) return;
  const int t = BoundedMs(ex, phaseMs);
  WinHttpSetTimeouts(request, t, t, t, t);
  DWORD value = static_cast<DWORD>(t);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
}

// Reads the whole body; false when the connection broke before its end, the deadline
// passed or the body went past the bound (counted after `already` bytes of headers).
bool ReadBody(HINTERNET request, Exchange& ex, int phaseMs, size_t already, std::string& body) {
  while (true) {
    if (PastDeadline(ex)) return false;
    BoundReceive(request, ex, phaseMs);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return false;
    if (available == 0) return true;
    size_t at = body.size();
    if (!FitsBound(ex, already, at) || !FitsBound(ex, already + at, available)) {
      ex.tooLarge = true;
      return false;
    }
    body.resize(at + available);
    DWORD got = 0;
    if (!WinHttpReadData(request, body.data() + at, available, &got)) return false;
    body.resize(at + got);
    if (got == 0) return true;
  }
}

// The strongest scheme both sides know, the way the request component picks it.
DWORD ChooseScheme(DWORD supported) {
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM,
                       WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC})
    if (supported & scheme) return scheme;
  return 0;
}

// What a request goes to: an http:// or https:// URL cracked into its parts.
struct Target {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, "/" when the URL has none
  bool credentials = false;
};

bool CrackTarget(const std::string& utf8, Target& target) {
  const std::wstring url = Utf8ToWide(utf8);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = (DWORD)-1;
  parts.dwHostNameLength = (DWORD)-1;
  parts.dwUserNameLength = (DWORD)-1;
  parts.dwPasswordLength = (DWORD)-1;
  parts.dwUrlPathLength = (DWORD)-1;
  parts.dwExtraInfoLength = (DWORD)-1;
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), (DWORD)url.size(), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (parts.dwHostNameLength == 0) return false;
  target.scheme = parts.nScheme;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.credentials = parts.dwUserNameLength || parts.dwPasswordLength;
  return true;
}

// The phone's channel: plain HTTP to an address literal, every exchange bound by a deadline.
// Over WinHTTP such an exchange needs a thread and a session of its own (its calls block past
// any deadline) and goes out in two sends, head and body, which Nagle's algorithm and delayed
// acknowledgements can hold apart. Here one send carries the whole request with TCP_NODELAY
// on, and every wait (connect, send, each arrival) is a select on the one socket bounded by
// the phase's time-out and the deadline, so a peer that stalls or trickles cannot hold the
// caller past either.
struct Socket {
  SOCKET s = INVALID_SOCKET;
  Socket() = default;
  Socket(Socket&& other) noexcept : s(std::exchange(other.s, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      s = std::exchange(other.s, INVALID_SOCKET);
    }
    return *this;
  }
  ~Socket() { Close(); }
  void Close() {
    if (s != INVALID_SOCKET) closesocket(std::exchange(s, INVALID_SOCKET));
  }
};

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// The address when host is the plain dotted form of one (no other spelling of a number).
bool PlainIpv4(const std::wstring& host, in_addr& address) {
  if (InetPtonW(AF_INET, host.c_str(), &address) != 1) return false;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  wchar_t plain[16];
  swprintf(plain, 16, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return host == plain;
}

// Waits until the socket can be written (or read); false at the phase's time-out or the
// deadline.
bool WaitFor(SOCKET s, bool write, const Exchange& ex) {
  if (PastDeadline(ex)) return false;
  const int ms = BoundedMs(ex, ex.timeoutMs);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(s, &failed);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, &tv);
  return n > 0 && !FD_ISSET(s, &failed);
}

// A kept connection that has something to read before a request went out holds a reply
// nobody asked for (or the phone's close): taken as the next command's answer, it would put
// every later command one reply behind.
bool Quiet(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval none{0, 0};
  return select(0, &set, nullptr, nullptr, &none) == 0;
}

// Connections to phones kept for the next command (a kept one saves several server round
// trips of socket set-up under Wine).
IdleConnections<Socket>& KeptConnections() {
  static auto* kept = new IdleConnections<Socket>;  // never torn down: threads may use it
  return *kept;                                     // until the process ends
}

// A new connection, non-blocking, TCP_NODELAY on; INVALID_SOCKET when none came in bounds.
SOCKET Connect(const in_addr& address, u_short port, const Exchange& ex) {
  Socket sock;
  sock.s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock.s == INVALID_SOCKET) return INVALID_SOCKET;
  u_long nonBlocking = 1;
  BOOL noDelay = TRUE;
  if (ioctlsocket(sock.s, FIONBIO, &nonBlocking) != 0) return INVALID_SOCKET;
  setsockopt(sock.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof noDelay);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  // A connection that fails shows in the exception set, so a writable socket is connected.
  if (connect(sock.s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      (WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(sock.s, true, ex)))
    return INVALID_SOCKET;
  return std::exchange(sock.s, INVALID_SOCKET);
}

enum class Outcome { kReply, kFailed, kNothingCame };

// One request out, its reply read into the reader.
Outcome Carry(SOCKET s, const std::string& request, const Exchange& ex,
              HttpResponseReader& reader) {
  for (size_t sent = 0; sent < request.size();) {
    const int chunk = static_cast<int>(std::min<size_t>(request.size() - sent, 1 << 30));
    const int n = send(s, request.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!WaitFor(s, true, ex)) return Outcome::kFailed;
    } else {
      return sent == 0 ? Outcome::kNothingCame : Outcome::kFailed;
    }
  }
  std::string buffer(64 * 1024, '\0');
  bool anything = false;
  // Each wave of the reply is waited for before it is read: under Wine every socket call is a
  // round trip to the server, and a read that finds nothing yet is one wasted.
  while (reader.state() == HttpResponseReader::State::kMore) {
    if (!WaitFor(s, false, ex)) return Outcome::kFailed;
    const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n > 0) {
      anything = true;
      reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      if (!anything) return Outcome::kNothingCame;
      if (n != 0) return Outcome::kFailed;
      reader.End();
    }
  }
  return Outcome::kReply;
}

void RunPlain(Exchange& ex, const Target& target, const in_addr& address) {
  if (!WinsockReady()) return;
  std::string request = ex.method + " " + WideToUtf8(target.path) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : ex.headers) request += name + ": " + value + "\r\n";
  request.append("Host: ").append(WideToUtf8(target.host));
  if (target.port != 80) request.append(":").append(std::to_string(target.port));
  request.append("\r\n");
  const bool headOnly = ex.method == "HEAD";
  if (!headOnly && (ex.method == "POST" || !ex.body.empty()))
    request += "Content-Length: " + std::to_string(ex.body.size()) + "\r\n";
  request += "\r\n";
  if (!headOnly) request += ex.body;

  // A kept connection the phone has dropped meanwhile fails before any byte of a reply: the
  // request then goes once more on a new connection, as a browser does.
  for (int round = 0; round < 2; ++round) {
    Socket sock;
    const ConnectionKey key{address.s_addr, target.port};
    while (round == 0 && sock.s == INVALID_SOCKET) {
      std::optional<Socket> idle = KeptConnections().Take(key);
      if (!idle) break;
      if (Quiet(idle->s)) sock = std::move(*idle);  // else closed with it
    }
    const bool kept = sock.s != INVALID_SOCKET;
    if (!kept) {
      round = 1;
      sock.s = Connect(address, target.port, ex);
      if (sock.s == INVALID_SOCKET) return;
    }
    HttpResponseReader reader(headOnly, ex.maxResponseBytes);
    const Outcome outcome = Carry(sock.s, request, ex, reader);
    if (outcome == Outcome::kNothingCame && kept) continue;
    if (reader.state() == HttpResponseReader::State::kTooLarge) ex.tooLarge = true;
    if (outcome != Outcome::kReply || reader.state() != HttpResponseReader::State::kDone ||
        PastDeadline(ex))
      return;
    ex.status = reader.status();
    ex.responseHeaders = reader.headers();
    ex.responseBody = std::move(reader.body());
    if (reader.ConnectionReusable()) KeptConnections().Give(key, std::move(sock));
    return;
  }
}

// The plain road takes an exchange only when WinHTTP would add nothing to it: http:// to an
// address literal, no proxy, a deadline that bounds it whole. Its reply is taken as it is,
// a redirect included.
bool TakesPlainRoad(const Exchange& ex, Target& target, in_addr& address) {
  if (!ex.deadline || !ex.proxy.empty()) return false;
  if (!CrackTarget(ex.url, target) || target.scheme != INTERNET_SCHEME_HTTP || target.credentials)
    return false;
  if (!PlainIpv4(target.host, address)) return false;
  // Only bytes that may stand in a request line as they are.
  for (wchar_t c : target.path)
    if (c <= L' ' || c >= 0x7F) return false;
  return true;
}

class WinHttpTransport final : public Transport {
 public:
  ~WinHttpTransport() override {
    if (proxySession_) WinHttpCloseHandle(proxySession_);
    if (session_) WinHttpCloseHandle(session_);
  }

  void Run(Exchange& ex) override {
    Target target;
    in_addr address{};
    if (TakesPlainRoad(ex, target, address)) {
      RunPlain(ex, target, address);
      return;
    }
    if (ex.deadline) {
      RunAgainstDeadline(ex);
      return;
    }
    RunOn(SessionFor(Utf8ToWide(ex.proxy)), ex);
  }

 private:
  // WinHTTP's calls block, and no time-out of theirs bounds a peer that trickles its header
  // lines: Wine's wait for the response headers restarts with every byte. The exchange runs
  // on a thread of its own, with a session of its own, and the caller leaves it at the
  // deadline; an abandoned thread ends when the peer stops or the process does, and touches
  // nothing but its own copy.
  static void RunAgainstDeadline(Exchange& ex) {
    struct Job {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      Exchange ex;
    };
    auto job = std::make_shared<Job>();
    job->ex = ex;
    try {
      std::thread([job] {
        const std::wstring proxy = Utf8ToWide(job->ex.proxy);
        HINTERNET session = proxy.empty()
                                ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                              proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
        if (session) {
          RunOn(session, job->ex);
          WinHttpCloseHandle(session);
        }
        std::lock_guard<std::mutex> lock(job->mutex);
        job->finished = true;
        job->done.notify_all();
      }).detach();
    } catch (...) {
      return;  // no thread: no exchange, a failure like any other
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->done.wait_until(lock, *ex.deadline, [&] { return job->finished; })) return;
    ex.status = job->ex.status;
    ex.tooLarge = job->ex.tooLarge;
    ex.responseHeaders = std::move(job->ex.responseHeaders);
    ex.responseBody = std::move(job->ex.responseBody);
  }

  static void RunOn(HINTERNET session, Exchange& ex) {
    Target where;
    if (!CrackTarget(ex.url, where)) return;
    if (!session) return;
    Handle connection(WinHttpConnect(session, where.host.c_str(), where.port, 0));
    if (!connection.h) return;
    std::wstring method = Utf8ToWide(ex.method);
    DWORD flags = where.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(connection.h, method.c_str(), where.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request.h) return;

    if (ex.timeoutMs >= 0 || ex.deadline) {
      int t = BoundedMs(ex, ex.timeoutMs);
      WinHttpSetTimeouts(request.h, t, t, t, t);
      // The receive time-out alone does not bound the wait for the response headers on
      // every WinHTTP; this option does.
      DWORD value = (DWORD)t;
      WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    } else {
      // The stack's own time-outs stay, but Wine leaves the wait for the response headers
      // unbounded where Windows bounds it: there the receive time-out stands in for it.
      DWORD response = 0, receive = 0, size = sizeof response;
      if (WinHttpQueryOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                             &size) &&
          response == INFINITE) {
        size = sizeof receive;
        if (WinHttpQueryOption(request.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, &size))
          WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive,
                           sizeof receive);
      }
    }
    if (!ex.body.empty()) {
      // WinHTTP writes the header block and the body in two sends. On a connection kept from
      // an earlier request the peer holds back its acknowledgement of the first (delayed
      // ACK) while Nagle's algorithm holds back the second: about 40 ms lost per request. A
      // request with a body goes on a connection of its own, where the first segments are
      // acknowledged at once.
      DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    if (ex.noRedirect) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    for (const auto& [name, value] : ex.headers) {
      // Plain ADD: every line goes out as given, in order, a repeated name included.
      std::wstring line = Utf8ToWide(name + ": " + value);
      WinHttpAddRequestHeaders(request.h, line.c_str(), (DWORD)line.size(),
                               WINHTTP_ADDREQ_FLAG_ADD);
    }

    std::wstring user = Utf8ToWide(ex.proxyUser), password = Utf8ToWide(ex.proxyPassword);
    DWORD body = (DWORD)ex.body.size();
    void* bodyData = body ? (void*)ex.body.data() : WINHTTP_NO_REQUEST_DATA;
    DWORD status = 0;
    for (int round = 0; round < 3; ++round) {
      if (PastDeadline(ex)) return;
      BoundReceive(request.h, ex, ex.timeoutMs);
      if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, body, body, 0))
        return;
      BoundReceive(request.h, ex, ex.timeoutMs);
      if (!WinHttpReceiveResponse(request.h, nullptr)) return;
      if (PastDeadline(ex)) return;
      status = QueryNumber(request.h, WINHTTP_QUERY_STATUS_CODE);
      bool challenged = (status == 407 && ex.credentialTarget != 0) ||
                        (status == 401 && ex.credentialTarget == 0);
      if (!challenged || user.empty() || round == 2) break;
      DWORD supported = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(request.h, &supported, &first, &target)) break;
      DWORD scheme = ChooseScheme(supported);
      if (scheme == 0) break;
      std::string discard;
      if (!ReadBody(request.h, ex, ex.timeoutMs, 0, discard)) return;
      if (!WinHttpSetCredentials(request.h, target, scheme, user.c_str(), password.c_str(),
                                 nullptr))
        break;
    }
    if (status == 0) return;

    std::wstring headers;
    QueryText(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, headers);
    std::string headerText = WideToUtf8(headers);
    if (!FitsBound(ex, 0, headerText.size())) {
      ex.tooLarge = true;
      return;
    }
    std::string data;
    if (ex.method != "HEAD") {
      std::wstring length;
      std::wstring encoding;
      QueryText(request.h, WINHTTP_QUERY_TRANSFER_ENCODING, encoding);
      bool bodyless = status == 204 || status == 304 || status < 200;
      bool declared = !bodyless && encoding.empty() &&
                      QueryText(request.h, WINHTTP_QUERY_CONTENT_LENGTH, length);
      // wcstoull saturates: a length written past 64 bits reads as the largest, never wraps.
      unsigned long long expected = declared ? wcstoull(length.c_str(), nullptr, 10) : 0;
      if (declared && ex.maxResponseBytes &&
          (expected > SIZE_MAX || !FitsBound(ex, headerText.size(), (size_t)expected))) {
        ex.tooLarge = true;  // refused before its first byte is read
        return;
      }
      if (!ReadBody(request.h, ex, ex.timeoutMs, headerText.size(), data)) return;
      // A connection that closed early may look like a normal end: a short body is a break.
      if (declared && data.size() < expected) return;
    }
    ex.status = (int)status;
    ex.responseHeaders = std::move(headerText);
    ex.responseBody = std::move(data);
  }

  // A named proxy goes with a session of its own: Wine's WinHTTP heeds the proxy only when
  // the session is opened with it, not when it is set on a request later. The session is
  // kept for the next call with the same proxy, so its connections stay open too.
  HINTERNET SessionFor(const std::wstring& proxy) {
    if (proxy.empty()) {
      // Opened at first use: a request object that only ever takes the plain road (one per
      // command to the phone) never pays for a session. No agent name: the request's own
      // User-Agent line is the only one that goes out.
      if (!session_)
        session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
      return session_;
    }
    if (proxySession_ && proxy == proxyName_) return proxySession_;
    if (proxySession_) WinHttpCloseHandle(proxySession_);
    proxySession_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                WINHTTP_NO_PROXY_BYPASS, 0);
    proxyName_ = proxySession_ ? proxy : std::wstring();
    return proxySession_;
  }

  HINTERNET session_ = nullptr;
  HINTERNET proxySession_ = nullptr;
  std::wstring proxyName_;
};

}  // namespace

std::unique_ptr<Transport> CreateTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace zorulua::http_detail
