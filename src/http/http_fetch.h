// One synchronous HTTP request with the toolbar's fixed default headers and its cookie
// bookkeeping. Plain http:// to an IPv4 address (every command to a phone) goes over the
// program's own socket road, the same code in both builds; the platform's HTTP stack
// (WinHTTP on Windows, libcurl elsewhere) carries the rest: proxies, credentials, host
// names, https.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorulua {

namespace http_detail {
class Transport;
}

// A reusable request handle: the caller makes it, may pass it to several calls one after the
// other (its connections stay open between them) and destroys it. One call at a time only.
class HttpRequestObject {
 public:
  HttpRequestObject();
  ~HttpRequestObject();
  HttpRequestObject(const HttpRequestObject&) = delete;
  HttpRequestObject& operator=(const HttpRequestObject&) = delete;

  // False when no request handle could be made; a call with it then does nothing. (The
  // platform's stack behind the road is made at its first need; one that cannot be had
  // fails that exchange alone.)
  bool Valid() const { return transport_ != nullptr; }
  http_detail::Transport* transport() const { return transport_.get(); }

 private:
  std::unique_ptr<http_detail::Transport> transport_;
};

// Why an exchange brought no response. Inside the program a failed exchange is this, never
// a made-up reply.
enum class HttpFailure {
  kNone,         // a whole response arrived, whatever its status
  kBadUrl,       // not a URL that can be sent to
  kRefused,      // nobody listens at the address
  kUnreachable,  // no connection could be had (no route, no such name, no socket)
  kTimedOut,     // a phase, or the whole exchange, went past its time
  kCutOff,       // the connection broke or closed before the response's end
  kBadReply,     // what came is not an HTTP response (or redirects without end)
  kTooLarge,     // the response went past maxResponseBytes
};

// The method codes of a request; the numbers are those callers have always passed.
enum class HttpMethod { kGet = 0, kPost = 1, kHead = 2 };

// The sixteen parameters of one request. A member the caller does not set acts as "left out":
// zero values for the inputs; outputs are written back into their members, and a caller that
// does not want them simply ignores them. Texts are UTF-8; bodies are bytes.
struct HttpFetchArgs {
  std::string url;                       // required, scheme included
  HttpMethod method = HttpMethod::kGet;  // a value outside the three acts as GET
  std::string body;                      // sent (as its UTF-8 bytes) when bodyBytes is empty
  std::string cookies;                   // in and out: sent as "Cookie"; comes back merged
  std::string responseCookies;           // out: name=value items set by the response, joined by ";"
  std::string headers;                   // in and out: extra lines; comes back with the defaults
  std::string responseHeaders;           // out: the response's header text
  int status = 0;                        // out: HTTP status, 0 when no response came
  bool noRedirect = false;               // true: redirects are not followed
  std::string bodyBytes;                 // when not empty, sent in place of body
  std::string proxy;                     // named proxy server; empty: the system's own handling
  int timeoutSeconds = 0;                // -1: the stack's own; 0 or less: 15 s; n: n s per phase
  std::string proxyUser;                 // empty: no credentials
  std::string proxyPassword;
  std::optional<int> proxyCredentialTarget;    // 0 server, 1 proxy; left out: 1
  HttpRequestObject* requestObject = nullptr;  // left out: a new one for this call

  // Bounds for a peer that cannot be trusted, beyond the sixteen (0: none). The whole
  // exchange ends after totalTimeoutMs however slowly the bytes keep coming, and a response
  // (header block and body) longer than maxResponseBytes is not read on: both are failures
  // (status 0, nothing returned).
  int totalTimeoutMs = 0;
  std::size_t maxResponseBytes = 0;
  // A request whose body is many segments may still be on its way, TCP resending what was
  // lost, while the reply's wait (a phase of timeoutSeconds) runs: after the connection is
  // made, sending and that wait may last this long instead, when it is longer (0: no change).
  // The connection's own phase keeps timeoutSeconds, so a phone that is off fails as fast.
  // Plain http:// to an IPv4 address (the road) only; the platform stacks ignore it.
  int replyTimeoutMs = 0;
  // Out, beyond the sixteen: kNone when a response came (status tells which), else why none.
  HttpFailure failure = HttpFailure::kNone;
};

// Performs the request and returns the response body (empty for HEAD, an empty body or no
// response). Never throws: failure shows as status 0 with empty responseHeaders, and its
// reason in `failure`. When no request handle can be had it returns at once, writing
// nothing but `failure` (kUnreachable).
std::string HttpFetch(HttpFetchArgs& args);

// The header texts that HttpFetch completes, for a caller that wants to see them.
std::string CompleteDefaultHeaders(const std::string& headers, const std::string& url);
// Rewrites every "Set-Cookie" in any letter case to "Set-Cookie".
std::string NormaliseSetCookie(const std::string& responseHeaders);
// The name=value items of the response's "Set-Cookie" lines, joined by "; " (HttpFetch's
// merge then takes the spaces out).
std::string CollectResponseCookies(const std::string& responseHeaders);

// Text before / after the first ":", trimmed; empty without a ":".
std::string HeaderName(std::string_view line);
std::string HeaderValue(std::string_view line);
// Text after the first left up to the next right; "#引号" in a marker stands for '"'.
std::string TextBetween(std::string_view text, std::string left, std::string right);
// Text before the first "=", trimmed; the whole item trimmed without "=".
std::string CookieName(std::string_view item);
// Response cookies first, then old ones whose name the response did not set; "=deleted"
// items dropped. Both arguments come back with all spaces removed.
std::string MergeCookies(std::string& cookies, std::string& responseCookies);
// Keeps the first of equal items, in order.
std::string RemoveDuplicateItems(const std::string& text, const std::string& separator);

}  // namespace zorulua
