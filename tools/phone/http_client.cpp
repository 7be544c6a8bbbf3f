#include "http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "base/ascii_text.h"

namespace phone {

namespace {

constexpr size_t kMaxResponse = 16 * 1024 * 1024;

struct Received {
  HttpClientResult* result;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * n;
  if (r->result->body.size() + len > kMaxResponse) {
    r->tooLarge = true;
    return 0;  // aborts the transfer
  }
  r->result->body.append(data, len);
  return len;
}

// Header lines of the final response only: a new status line (after "100 Continue", say)
// starts the list again.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    r->result->headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return len;
  std::string v(zorulua::TrimAscii(std::string_view(line).substr(colon + 1), " \t"));
  r->result->headers.emplace_back(line.substr(0, colon), std::move(v));
  return len;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string& PostSource() {
  static std::string source;
  return source;
}

bool& KeepAlive() {
  static bool keep = true;
  return keep;
}

// The connections kept between posts, shared by every post of the process (each has its own
// handles, and a script may post from a coroutine or after a stop of another post).
class ConnectionShare {
 public:
  ConnectionShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  CURLSH* Get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->mutex_.lock();
  }
  static void Unlock(CURL*, curl_lock_data, void* self) {
    static_cast<ConnectionShare*>(self)->mutex_.unlock();
  }
  CURLSH* share_;
  std::mutex mutex_;
};

// Never cleaned up: the runner ends with _Exit, and a kept connection lives until then.
CURLSH* Share() {
  static ConnectionShare* share = new ConnectionShare();
  return share->Get();
}

}  // namespace

void SetPostSource(const std::string& address) {
  PostSource() = address == "0.0.0.0" ? std::string() : address;
}

void SetPostKeepAlive(bool keep) { KeepAlive() = keep; }

HttpClientResult HttpPost(const std::string& url, double timeoutSeconds,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, const std::atomic<bool>& cancel) {
  HttpClientResult result;
  if (zorulua::AsciiLower(url.substr(0, 7)) != "http://") {
    result.error = "only http:// URLs are supported";
    return result;
  }
  if (!(timeoutSeconds > 0)) timeoutSeconds = 1;
  if (timeoutSeconds > 3600) timeoutSeconds = 3600;
  GlobalInit();

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* list = nullptr;
  bool haveType = false;
  for (const auto& [k, v] : headers) {
    std::string key = zorulua::AsciiLower(k);
    if (key == "host" || key == "content-length" || key == "connection" ||
        key == "transfer-encoding" || key == "expect" || k.empty())
      continue;
    if (k.find_first_of("\r\n: \t") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      continue;  // a header that would split the request is dropped
    if (key == "content-type") haveType = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  if (!haveType) list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
  // One exchange, no interim wait for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  CURLSH* share = KeepAlive() ? Share() : nullptr;
  if (!share) list = curl_slist_append(list, "Connection: close");

  Received received{&result};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never through a proxy from the environment
  if (!PostSource().empty())
    curl_easy_setopt(easy, CURLOPT_INTERFACE, ("host!" + PostSource()).c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
  curl_multi_add_handle(multi, easy);

  // Driven in short waits so that a stop ends the exchange within a few tens of ms.
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    if (cancel) {
      result.cancelled = true;
      result.error = "stopped";
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result.error = "transfer failed";
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        code = m->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  if (done) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) {
      result.status = static_cast<int>(status);
    } else {
      result.error = received.tooLarge ? "response too large" : curl_easy_strerror(code);
    }
  }
  if (result.status == 0) {
    result.headers.clear();
    result.body.clear();
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(list);
  return result;
}

}  // namespace phone
