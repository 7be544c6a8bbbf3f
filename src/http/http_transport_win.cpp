// The platform's stack behind the road: WinHTTP's flat API, for what the road does not carry
// (proxies, credentials, host names, https), with the same TLS checks and proxy handling as
// the system's own HTTP request component.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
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
#include "http/http_transport.h"
#include "platform/handles.h"
#include "platform/system_library.h"

namespace zorulua::http_detail {

namespace {

// WinHTTP carries only what the road does not (proxies, credentials, host names, https), so
// it is loaded at its first need. As an import it brought user32, ole32 and oleaut32 into
// every process, zorulua-run's included; under Wine user32's start-up alone was a third of
// the runner's. Each WinHTTP call below goes through the forwarder of the same name, which
// hides the import. Without the library a call fails with ERROR_MOD_NOT_FOUND.
template <typename Fn>
Fn* Bind(const char* name) {
  return SystemFunction<Fn>(L"winhttp.dll", name);
}

template <typename R>
R Missing() {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return R{};
}

BOOL WinHttpCloseHandle(HINTERNET h) {
  static auto* const f = Bind<decltype(::WinHttpCloseHandle)>("WinHttpCloseHandle");
  return f ? f(h) : Missing<BOOL>();
}
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  static auto* const f = Bind<decltype(::WinHttpOpen)>("WinHttpOpen");
  return f ? f(agent, access, proxy, bypass, flags) : Missing<HINTERNET>();
}
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR host, INTERNET_PORT port, DWORD reserved) {
  static auto* const f = Bind<decltype(::WinHttpConnect)>("WinHttpConnect");
  return f ? f(session, host, port, reserved) : Missing<HINTERNET>();
}
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR path, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
  static auto* const f = Bind<decltype(::WinHttpOpenRequest)>("WinHttpOpenRequest");
  return f ? f(connection, verb, path, version, referrer, types, flags) : Missing<HINTERNET>();
}
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD length, DWORD flags, LPURL_COMPONENTS parts) {
  static auto* const f = Bind<decltype(::WinHttpCrackUrl)>("WinHttpCrackUrl");
  return f ? f(url, length, flags, parts) : Missing<BOOL>();
}
BOOL WinHttpSetTimeouts(HINTERNET h, int resolve, int connect, int send, int receive) {
  static auto* const f = Bind<decltype(::WinHttpSetTimeouts)>("WinHttpSetTimeouts");
  return f ? f(h, resolve, connect, send, receive) : Missing<BOOL>();
}
BOOL WinHttpSetOption(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) {
  static auto* const f = Bind<decltype(::WinHttpSetOption)>("WinHttpSetOption");
  return f ? f(h, option, buffer, length) : Missing<BOOL>();
}
BOOL WinHttpQueryOption(HINTERNET h, DWORD option, LPVOID buffer, LPDWORD length) {
  static auto* const f = Bind<decltype(::WinHttpQueryOption)>("WinHttpQueryOption");
  return f ? f(h, option, buffer, length) : Missing<BOOL>();
}
BOOL WinHttpAddRequestHeaders(HINTERNET h, LPCWSTR headers, DWORD length, DWORD modifiers) {
  static auto* const f = Bind<decltype(::WinHttpAddRequestHeaders)>("WinHttpAddRequestHeaders");
  return f ? f(h, headers, length, modifiers) : Missing<BOOL>();
}
BOOL WinHttpSendRequest(HINTERNET h, LPCWSTR headers, DWORD headersLength, LPVOID body,
                        DWORD bodyLength, DWORD totalLength, DWORD_PTR context) {
  static auto* const f = Bind<decltype(::WinHttpSendRequest)>("WinHttpSendRequest");
  return f ? f(h, headers, headersLength, body, bodyLength, totalLength, context) : Missing<BOOL>();
}
BOOL WinHttpReceiveResponse(HINTERNET h, LPVOID reserved) {
  static auto* const f = Bind<decltype(::WinHttpReceiveResponse)>("WinHttpReceiveResponse");
  return f ? f(h, reserved) : Missing<BOOL>();
}
BOOL WinHttpQueryHeaders(HINTERNET h, DWORD level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                         LPDWORD index) {
  static auto* const f = Bind<decltype(::WinHttpQueryHeaders)>("WinHttpQueryHeaders");
  return f ? f(h, level, name, buffer, length, index) : Missing<BOOL>();
}
BOOL WinHttpQueryDataAvailable(HINTERNET h, LPDWORD available) {
  static auto* const f = Bind<decltype(::WinHttpQueryDataAvailable)>("WinHttpQueryDataAvailable");
  return f ? f(h, available) : Missing<BOOL>();
}
BOOL WinHttpReadData(HINTERNET h, LPVOID buffer, DWORD length, LPDWORD read) {
  static auto* const f = Bind<decltype(::WinHttpReadData)>("WinHttpReadData");
  return f ? f(h, buffer, length, read) : Missing<BOOL>();
}
BOOL WinHttpQueryAuthSchemes(HINTERNET h, LPDWORD supported, LPDWORD first, LPDWORD target) {
  static auto* const f = Bind<decltype(::WinHttpQueryAuthSchemes)>("WinHttpQueryAuthSchemes");
  return f ? f(h, supported, first, target) : Missing<BOOL>();
}
BOOL WinHttpSetCredentials(HINTERNET h, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                           LPVOID reserved) {
  static auto* const f = Bind<decltype(::WinHttpSetCredentials)>("WinHttpSetCredentials");
  return f ? f(h, target, scheme, user, password, reserved) : Missing<BOOL>();
}

struct WinHttpCloseFree {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using UniqueInternet = UniqueOwner<HINTERNET, WinHttpCloseFree>;

HttpFailure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpFailure::kBadUrl;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpFailure::kRefused;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpFailure::kUnreachable;
    case ERROR_WINHTTP_TIMEOUT:
      return HttpFailure::kTimedOut;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpFailure::kBadReply;
    default:
      return HttpFailure::kCutOff;
  }
}

// Notes why the exchange failed, from the call that just failed, unless a reason is known.
void Fail(Exchange& ex) {
  if (ex.failure == HttpFailure::kNone) ex.failure = FailureOf(GetLastError());
}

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
    if (PastDeadline(ex)) {
      ex.failure = HttpFailure::kTimedOut;
      return false;
    }
    BoundReceive(request, ex, phaseMs);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return false;
    if (available == 0) return true;
    size_t at = body.size();
    if (!FitsBound(ex, already, at) || !FitsBound(ex, already + at, available)) {
      ex.failure = HttpFailure::kTooLarge;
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
  // The parentheses keep argument-dependent lookup (URL_COMPONENTS) off the import.
  if (url.empty() || !(WinHttpCrackUrl)(url.c_str(), (DWORD)url.size(), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (parts.dwHostNameLength == 0) return false;
  target.scheme = parts.nScheme;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return true;
}

class WinHttpTransport final : public Transport {
 public:
  void Run(Exchange& ex) override {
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
        UniqueInternet session(proxy.empty()
                                   ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                   : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                 proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
        if (session)
          RunOn(session.get(), job->ex);
        else
          Fail(job->ex);
        std::lock_guard<std::mutex> lock(job->mutex);
        job->finished = true;
        job->done.notify_all();
      }).detach();
    } catch (...) {
      ex.failure = HttpFailure::kUnreachable;  // no thread: no exchange
      return;
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->done.wait_until(lock, *ex.deadline, [&] { return job->finished; })) {
      ex.failure = HttpFailure::kTimedOut;
      return;
    }
    ex.status = job->ex.status;
    ex.failure = job->ex.failure;
    ex.responseHeaders = std::move(job->ex.responseHeaders);
    ex.responseBody = std::move(job->ex.responseBody);
  }

  static void RunOn(HINTERNET session, Exchange& ex) {
    Target where;
    if (!CrackTarget(ex.url, where)) {
      ex.failure = HttpFailure::kBadUrl;
      return;
    }
    if (!session) return Fail(ex);
    UniqueInternet connection(WinHttpConnect(session, where.host.c_str(), where.port, 0));
    if (!connection) return Fail(ex);
    std::wstring method = Utf8ToWide(ex.method);
    DWORD flags = where.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    UniqueInternet request(WinHttpOpenRequest(connection.get(), method.c_str(), where.path.c_str(),
                                              nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return Fail(ex);

    if (ex.timeoutMs >= 0 || ex.deadline) {
      int t = BoundedMs(ex, ex.timeoutMs);
      WinHttpSetTimeouts(request.get(), t, t, t, t);
      // The receive time-out alone does not bound the wait for the response headers on
      // every WinHTTP; this option does.
      DWORD value = (DWORD)t;
      WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                       sizeof value);
    } else {
      // The stack's own time-outs stay, but Wine leaves the wait for the response headers
      // unbounded where Windows bounds it: there the receive time-out stands in for it.
      DWORD response = 0, receive = 0, size = sizeof response;
      if (WinHttpQueryOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                             &size) &&
          response == INFINITE) {
        size = sizeof receive;
        if (WinHttpQueryOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, &size))
          WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive,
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
      WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    if (ex.noRedirect) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    for (const auto& [name, value] : ex.headers) {
      // Plain ADD: every line goes out as given, in order, a repeated name included.
      std::wstring line = Utf8ToWide(name + ": " + value);
      WinHttpAddRequestHeaders(request.get(), line.c_str(), (DWORD)line.size(),
                               WINHTTP_ADDREQ_FLAG_ADD);
    }

    std::wstring user = Utf8ToWide(ex.proxyUser), password = Utf8ToWide(ex.proxyPassword);
    DWORD body = (DWORD)ex.body.size();
    void* bodyData = body ? (void*)ex.body.data() : WINHTTP_NO_REQUEST_DATA;
    DWORD status = 0;
    for (int round = 0; round < 3; ++round) {
      if (PastDeadline(ex)) {
        ex.failure = HttpFailure::kTimedOut;
        return;
      }
      BoundReceive(request.get(), ex, ex.timeoutMs);
      if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, body, body,
                              0))
        return Fail(ex);
      BoundReceive(request.get(), ex, ex.timeoutMs);
      if (!WinHttpReceiveResponse(request.get(), nullptr)) return Fail(ex);
      if (PastDeadline(ex)) {
        ex.failure = HttpFailure::kTimedOut;
        return;
      }
      status = QueryNumber(request.get(), WINHTTP_QUERY_STATUS_CODE);
      bool challenged = (status == 407 && ex.credentialTarget != 0) ||
                        (status == 401 && ex.credentialTarget == 0);
      if (!challenged || user.empty() || round == 2) break;
      DWORD supported = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(request.get(), &supported, &first, &target)) break;
      DWORD scheme = ChooseScheme(supported);
      if (scheme == 0) break;
      std::string discard;
      if (!ReadBody(request.get(), ex, ex.timeoutMs, 0, discard)) return Fail(ex);
      if (!WinHttpSetCredentials(request.get(), target, scheme, user.c_str(), password.c_str(),
                                 nullptr))
        break;
    }
    if (status == 0) {
      ex.failure = HttpFailure::kBadReply;
      return;
    }

    std::wstring headers;
    QueryText(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, headers);
    std::string headerText = WideToUtf8(headers);
    if (!FitsBound(ex, 0, headerText.size())) {
      ex.failure = HttpFailure::kTooLarge;
      return;
    }
    std::string data;
    if (ex.method != "HEAD") {
      std::wstring length;
      std::wstring encoding;
      QueryText(request.get(), WINHTTP_QUERY_TRANSFER_ENCODING, encoding);
      bool bodyless = status == 204 || status == 304 || status < 200;
      bool declared = !bodyless && encoding.empty() &&
                      QueryText(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, length);
      // wcstoull saturates: a length written past 64 bits reads as the largest, never wraps.
      unsigned long long expected = declared ? wcstoull(length.c_str(), nullptr, 10) : 0;
      if (declared && ex.maxResponseBytes &&
          (expected > SIZE_MAX || !FitsBound(ex, headerText.size(), (size_t)expected))) {
        ex.failure = HttpFailure::kTooLarge;  // refused before its first byte is read
        return;
      }
      if (!ReadBody(request.get(), ex, ex.timeoutMs, headerText.size(), data)) return Fail(ex);
      // A connection that closed early may look like a normal end: a short body is a break.
      if (declared && data.size() < expected) {
        ex.failure = HttpFailure::kCutOff;
        return;
      }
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
        session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      return session_.get();
    }
    if (proxySession_ && proxy == proxyName_) return proxySession_.get();
    proxySession_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    proxyName_ = proxySession_ ? proxy : std::wstring();
    return proxySession_.get();
  }

  UniqueInternet session_;
  UniqueInternet proxySession_;
  std::wstring proxyName_;
};

}  // namespace

std::unique_ptr<Transport> CreatePlatformTransport() {
  return std::make_unique<WinHttpTransport>();
}

}  // namespace zorulua::http_detail
