// The exchange over WinHTTP's flat API: the same stack, TLS checks and proxy handling as the
// system's own HTTP request component.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/codecs.h"
#include "util/http_transport.h"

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

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(HINTERNET session) : session_(session) {}
  ~WinHttpTransport() override {
    if (proxySession_) WinHttpCloseHandle(proxySession_);
    WinHttpCloseHandle(session_);
  }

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
    std::wstring url = Utf8ToWide(ex.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = (DWORD)-1;
    parts.dwHostNameLength = (DWORD)-1;
    parts.dwUrlPathLength = (DWORD)-1;
    parts.dwExtraInfoLength = (DWORD)-1;
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), (DWORD)url.size(), 0, &parts)) return;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return;
    if (parts.dwHostNameLength == 0) return;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    if (!session) return;
    Handle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (!connection.h) return;
    std::wstring method = Utf8ToWide(ex.method);
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle request(WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr,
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
    if (proxy.empty()) return session_;
    if (proxySession_ && proxy == proxyName_) return proxySession_;
    if (proxySession_) WinHttpCloseHandle(proxySession_);
    proxySession_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                WINHTTP_NO_PROXY_BYPASS, 0);
    proxyName_ = proxySession_ ? proxy : std::wstring();
    return proxySession_;
  }

  HINTERNET session_;
  HINTERNET proxySession_ = nullptr;
  std::wstring proxyName_;
};

}  // namespace

std::unique_ptr<Transport> CreateTransport() {
  // No agent name: the request's own User-Agent line is the only one that goes out.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return nullptr;
  return std::make_unique<WinHttpTransport>(session);
}

}  // namespace zorulua::http_detail
