// The HTTP client behind a script's http.post, on libcurl: http:// only, no proxy, the whole
// exchange bounded by the time-out and abandoned as soon as the cancel flag is raised (the
// script is being stopped). A connection is kept for the next post to the same host while the
// server's reply allows it (HTTP/1.1, framed, no "Connection: close"), as the HTTP libraries
// of phones commonly do; SetPostKeepAlive(false) opens one per post, as LuaSocket does.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace phone {

struct HttpClientResult {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // why status is 0
  bool cancelled = false;
};

// The address scripts' posts leave from: the simulator's own --bind address, as a real phone
// posts from its own, so that several simulators on loopback addresses are told apart by
// the receiver. Empty or 0.0.0.0: the system chooses. Set once before any script runs.
void SetPostSource(const std::string& address);

// Set once before any script runs.
void SetPostKeepAlive(bool keep);

HttpClientResult HttpPost(const std::string& url, double timeoutSeconds,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, const std::atomic<bool>& cancel);

}  // namespace phone
