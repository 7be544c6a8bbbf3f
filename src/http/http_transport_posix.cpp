// The platform's stack behind the road: libcurl, for what the road does not carry (proxies,
// credentials, host names, https). The multi interface drives it so that every phase can be
// bounded the way WinHTTP bounds it: no phase (connect, send, wait, receive) may stay idle
// longer than the time-out, while a transfer that keeps moving may take longer in total.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_transport.h"

namespace zorulua::http_detail {

namespace {

constexpr int kStackConnectMs = 60000;
constexpr int kStackIdleMs = 30000;

struct Received {
  const Exchange* exchange = nullptr;
  std::string headers;
  std::string body;
  size_t bytes = 0;  // everything that arrived, for the idle check
  bool tooLarge = false;

  // False (and the transfer is abandoned) when n more bytes would pass the bound.
  bool Take(size_t n) {
    if (!FitsBound(*exchange, bytes, n)) {
      tooLarge = true;
      return false;
    }
    bytes += n;
    return true;
  }
};

// curl hands size 1 and count n; the product is checked all the same, as a wrapped one
// would pass every bound.
bool Product(size_t size, size_t count, size_t& n) {
  if (size != 0 && count > SIZE_MAX / size) return false;
  n = size * count;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t n = 0;
  if (!Product(size, count, n) || !r->Take(n)) return 0;
  std::string_view line(data, n);
  // A new status line starts the block of another response (a redirect, a 100 Continue):
  // only the final response's headers are kept.
  if (line.substr(0, 5) == "HTTP/") r->headers.clear();
  r->headers.append(line);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t n = 0;
  if (!Product(size, count, n) || !r->Take(n)) return 0;
  r->body.append(data, n);
  return n;
}

// One libcurl transfer handle and the multi handle that drives it. The connections live in
// the multi handle, so they outlive each transfer.
struct Engine {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};
using EnginePtr = std::unique_ptr<Engine>;

EnginePtr NewEngine() {
  auto engine = std::make_unique<Engine>();
  if (engine->easy == nullptr || engine->multi == nullptr) return nullptr;
  return engine;
}

HttpFailure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpFailure::kBadUrl;
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::kRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::kUnreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFailure::kTooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure::kBadReply;
    default:
      return HttpFailure::kCutOff;
  }
}

class CurlTransport final : public Transport {
 public:
  void Run(Exchange& ex) override {
    if (!engine_) engine_ = NewEngine();
    if (!engine_) {
      ex.failure = HttpFailure::kUnreachable;
      return;
    }
    RunOn(*engine_, ex);
  }

 private:
  static void RunOn(Engine& engine, Exchange& ex) {
    CURL* easy = engine.easy;
    // Reset keeps the open connections (they live in the multi handle) but forgets every
    // option of the previous call.
    curl_easy_reset(easy);
    Received received;
    received.exchange = &ex;
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : ex.headers) {
      // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // curl's own "Expect: 100-continue" for larger bodies is not something WinHTTP sends.
    headerList = curl_slist_append(headerList, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, ex.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, ex.noRedirect ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);

    if (ex.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (ex.method == "POST" || !ex.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)ex.body.size());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex.body.data());
      if (ex.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    // Without a time-out of the caller's, the bounds are those WinHTTP has of its own.
    int connectMs = ex.timeoutMs >= 0 ? ex.timeoutMs : kStackConnectMs;
    int idleMs = ex.timeoutMs >= 0 ? ex.timeoutMs : kStackIdleMs;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, (long)BoundedMs(ex, connectMs));
    if (ex.deadline) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, (long)BoundedMs(ex, -1));
    // A declared length past the bound is refused before its first byte is read.
    if (ex.maxResponseBytes)
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)ex.maxResponseBytes);
    if (!ex.proxy.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXY, ex.proxy.c_str());
      if (!ex.proxyUser.empty()) {
        if (ex.credentialTarget == 0) {
          curl_easy_setopt(easy, CURLOPT_USERNAME, ex.proxyUser.c_str());
          curl_easy_setopt(easy, CURLOPT_PASSWORD, ex.proxyPassword.c_str());
          curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        } else {
          curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, ex.proxyUser.c_str());
          curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, ex.proxyPassword.c_str());
          curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        }
      }
    }

    const HttpFailure failure = Drive(engine, ex, idleMs, received);
    curl_slist_free_all(headerList);
    if (failure != HttpFailure::kNone) {
      ex.failure = failure;
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
      ex.failure = HttpFailure::kBadReply;
      return;
    }
    ex.status = (int)status;
    ex.responseHeaders = std::move(received.headers);
    ex.responseBody = std::move(received.body);
  }

  // kNone when the transfer ended complete. Idle for idleMs ends it.
  static HttpFailure Drive(Engine& engine, const Exchange& ex, int idleMs, Received& received) {
    CURL* easy = engine.easy;
    CURLM* multi = engine.multi;
    using Clock = std::chrono::steady_clock;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return HttpFailure::kUnreachable;
    auto lastActivity = Clock::now();
    curl_off_t lastSeen = -1;
    bool timedOut = false;
    int running = 1;
    while (running) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (!running) break;
      // Anything that moved (connected, request sent, bytes either way) restarts the clock.
      curl_off_t connect = 0, pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      curl_off_t seen = connect + pretransfer + uploaded + (curl_off_t)received.bytes;
      auto now = Clock::now();
      if (PastDeadline(ex)) {
        timedOut = true;
        break;
      }
      if (seen != lastSeen) {
        lastSeen = seen;
        lastActivity = now;
      } else if (now - lastActivity >= std::chrono::milliseconds(idleMs)) {
        timedOut = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    CURLcode result = CURLE_COULDNT_CONNECT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    curl_multi_remove_handle(multi, easy);
    if (received.tooLarge) return HttpFailure::kTooLarge;
    if (timedOut) return HttpFailure::kTimedOut;
    if (running) return HttpFailure::kCutOff;
    return result == CURLE_OK ? HttpFailure::kNone : FailureOf(result);
  }

  // The request object's own engine: its connections stay open between its calls.
  EnginePtr engine_;
};

}  // namespace

std::unique_ptr<Transport> CreatePlatformTransport() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ready) return nullptr;
  return std::make_unique<CurlTransport>();
}

}  // namespace zorulua::http_detail
