// What carries one exchange for HttpFetch: the program's own road (http:// to an address) or
// the platform's HTTP stack behind it. Everything around it (default headers, cookies,
// parameter defaults) is shared code.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http_fetch.h"

namespace zorulua::http_detail {

struct Exchange {
  // Request.
  std::string method;  // "GET", "POST" or "HEAD"
  std::string url;
  // Sent in this order, duplicates and letter case kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // bytes; none sent for HEAD
  int timeoutMs = -1;  // bound of every phase; -1 leaves the stack's own
  // On the road, once connected: the bound of sending and of the wait for the reply instead,
  // when longer (see HttpFetchArgs::replyTimeoutMs); 0: timeoutMs.
  int replyTimeoutMs = 0;
  bool noRedirect = false;
  std::string proxy;      // empty: the system's default handling
  std::string proxyUser;  // empty: no credentials
  std::string proxyPassword;
  int credentialTarget = 1;  // 0: the server's credentials, otherwise the proxy's
  // The whole exchange ends here, whatever each phase's time-out still allows.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t maxResponseBytes = 0;  // 0: no bound; headers and body together

  // Response: all left empty / 0 unless a whole response arrived; failure says why not.
  HttpFailure failure = HttpFailure::kNone;
  int status = 0;
  std::string responseHeaders;  // raw header block of the final response, CR LF lines
  std::string responseBody;
};

// Milliseconds left before the deadline, never more than phaseMs (-1: the stack's own) and
// never less than 1; phaseMs when there is no deadline.
int BoundedMs(const Exchange& exchange, int phaseMs);
// True once the deadline has passed.
bool PastDeadline(const Exchange& exchange);
// Whether `more` further bytes on top of `have` stay within the bound, without overflow.
bool FitsBound(const Exchange& exchange, std::size_t have, std::size_t more);

class Transport {
 public:
  virtual ~Transport() = default;
  // Runs the exchange; on any failure the response members stay empty, status 0, and
  // failure names the reason.
  virtual void Run(Exchange& exchange) = 0;
};

// The road with the platform's stack behind it.
std::unique_ptr<Transport> CreateTransport();
// The platform's stack alone; null when the platform cannot give a handle.
std::unique_ptr<Transport> CreatePlatformTransport();

}  // namespace zorulua::http_detail
