#include "http/http_fetch.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "base/ascii_text.h"
#include "http/http_transport.h"

namespace zorulua {

namespace {

// Pieces between separators; an empty piece at the very end is dropped, and an empty text
// has no pieces at all.
std::vector<std::string> SplitItems(std::string_view text, std::string_view separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  if (separator.empty()) {
    items.emplace_back(text);
    return items;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      if (start < text.size()) items.emplace_back(text.substr(start));
      break;
    }
    items.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  return items;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string RemoveAllSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) {
      i += kIdeographicSpace.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// A name or value that would end the header line early or cut it cannot go on the wire as
// one header; such a line is left out, as a stack that rejects it would.
bool FitsOneHeaderLine(std::string_view part) {
  return part.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int TimeoutMs(int seconds) {
  if (seconds == -1) return -1;
  if (seconds <= 0) return 15000;
  if (seconds > INT_MAX / 1000) return INT_MAX / 1000 * 1000;
  return seconds * 1000;
}

}  // namespace

namespace http_detail {

int BoundedMs(const Exchange& exchange, int phaseMs) {
  if (!exchange.deadline) return phaseMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *exchange.deadline - std::chrono::steady_clock::now())
                        .count();
  const long long bounded = phaseMs < 0 ? left : std::min<long long>(left, phaseMs);
  return static_cast<int>(std::clamp<long long>(bounded, 1, INT_MAX));
}

bool PastDeadline(const Exchange& exchange) {
  return exchange.deadline && std::chrono::steady_clock::now() >= *exchange.deadline;
}

bool FitsBound(const Exchange& exchange, std::size_t have, std::size_t more) {
  if (exchange.maxResponseBytes == 0) return true;
  return have <= exchange.maxResponseBytes && more <= exchange.maxResponseBytes - have;
}

}  // namespace http_detail

HttpRequestObject::HttpRequestObject() {
  try {
    transport_ = http_detail::CreateTransport();
  } catch (...) {
    transport_.reset();
  }
}

HttpRequestObject::~HttpRequestObject() = default;

std::string HeaderName(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(TrimSpaces(line.substr(0, colon)));
}

std::string HeaderValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(TrimSpaces(line.substr(colon + 1)));
}

std::string TextBetween(std::string_view text, std::string left, std::string right) {
  left = ReplaceAll(left, "#引号", "\"");
  right = ReplaceAll(right, "#引号", "\"");
  size_t at = text.find(left);
  if (at == std::string_view::npos) return {};
  size_t start = at + left.size();
  size_t end = text.find(right, start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

std::string CookieName(std::string_view item) {
  size_t eq = item.find('=');
  return std::string(TrimSpaces(eq == std::string_view::npos ? item : item.substr(0, eq)));
}

std::string RemoveDuplicateItems(const std::string& text, const std::string& separator) {
  std::vector<std::string> kept;
  for (auto& item : SplitItems(text, separator)) {
    bool seen = false;
    for (auto& k : kept) {
      if (k == item) {
        seen = true;
        break;
      }
    }
    if (!seen) kept.push_back(std::move(item));
  }
  std::string out;
  for (auto& k : kept) out += k + separator;
  out.resize(out.size() >= separator.size() ? out.size() - separator.size() : 0);
  return out;
}

std::string MergeCookies(std::string& cookies, std::string& responseCookies) {
  cookies = RemoveAllSpaces(cookies);
  responseCookies = RemoveAllSpaces(responseCookies);
  std::vector<std::string> items = SplitItems(responseCookies, ";");
  for (auto& old : SplitItems(cookies, ";")) {
    std::string name = CookieName(old);
    bool replaced = false;
    for (auto& item : items) {
      if (CookieName(item) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) items.push_back(old);
  }
  std::string merged;
  for (auto& item : items) {
    if (!EndsWith(item, "=deleted")) merged += item + "; ";
  }
  merged.resize(merged.size() >= 2 ? merged.size() - 2 : 0);
  merged = RemoveDuplicateItems(merged, "; ");
  cookies = merged;
  return merged;
}

std::string CompleteDefaultHeaders(const std::string& headers, const std::string& url) {
  std::string text = headers;
  auto complete = [&text](std::string_view probe, const std::string& line) {
    if (text.find(probe) != std::string::npos) return;
    if (text.empty()) {
      text = line;
    } else {
      text += "\r\n" + line;
    }
  };
  complete("Accept:", "Accept: */*");
  complete("Referer:", "Referer: " + url);
  complete("Accept-Language:", "Accept-Language: zh-cn");
  complete("User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
  complete("Content-Type:", "Content-Type: application/x-www-form-urlencoded");
  return text;
}

std::string NormaliseSetCookie(const std::string& responseHeaders) {
  static constexpr std::string_view kName = "Set-Cookie";
  std::string_view text = responseHeaders;
  std::string out;
  size_t start = 0;
  for (size_t at = FindNoCase(text, kName); at != std::string_view::npos;
       at = FindNoCase(text, kName, start)) {
    out.append(text.substr(start, at - start)).append(kName);
    start = at + kName.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string CollectResponseCookies(const std::string& responseHeaders) {
  std::string cookies;
  size_t start = 0;
  while (start <= responseHeaders.size()) {
    size_t end = responseHeaders.find("\r\n", start);
    if (end == std::string::npos) end = responseHeaders.size();
    std::string line = responseHeaders.substr(start, end - start);
    start = end + 2;
    if (line.find("Set-Cookie") == std::string::npos) continue;
    std::string item;
    if (line.find(';') != std::string::npos) {
      item = TrimSpaces(TextBetween(line, "Set-Cookie:", ";"));
    } else {
      for (size_t at = FindNoCase(line, "Set-Cookie:"); at != std::string::npos;
           at = FindNoCase(line, "Set-Cookie:", at))
        line.erase(at, 11);
      item = TrimSpaces(line);
    }
    cookies += item + "; ";
  }
  cookies.resize(cookies.size() >= 2 ? cookies.size() - 2 : 0);
  return cookies;
}

std::string HttpFetch(HttpFetchArgs& args) {
  try {
    std::unique_ptr<HttpRequestObject> own;
    HttpRequestObject* object = args.requestObject;
    if (object == nullptr) {
      own = std::make_unique<HttpRequestObject>();
      object = own.get();
    }
    if (!object->Valid()) {
      args.failure = HttpFailure::kUnreachable;
      return {};
    }

    const auto started = std::chrono::steady_clock::now();
    args.failure = HttpFailure::kNone;
    const HttpMethod method = args.method == HttpMethod::kPost || args.method == HttpMethod::kHead
                                  ? args.method
                                  : HttpMethod::kGet;

    http_detail::Exchange exchange;
    exchange.method = method == HttpMethod::kPost   ? "POST"
                      : method == HttpMethod::kHead ? "HEAD"
                                                    : "GET";
    if (args.totalTimeoutMs > 0)
      exchange.deadline = started + std::chrono::milliseconds(args.totalTimeoutMs);
    exchange.maxResponseBytes = args.maxResponseBytes;
    exchange.url = args.url;
    exchange.timeoutMs = TimeoutMs(args.timeoutSeconds);
    exchange.replyTimeoutMs = std::max(args.replyTimeoutMs, 0);
    exchange.noRedirect = args.noRedirect;
    if (!args.proxy.empty()) {
      exchange.proxy = args.proxy;
      if (!args.proxyUser.empty()) {
        exchange.proxyUser = args.proxyUser;
        exchange.proxyPassword = args.proxyPassword;
        exchange.credentialTarget = args.proxyCredentialTarget.value_or(1);
      }
    }

    args.headers = CompleteDefaultHeaders(args.headers, args.url);
    if (!args.cookies.empty() && FitsOneHeaderLine(args.cookies))
      exchange.headers.emplace_back("Cookie", args.cookies);
    for (const auto& line : SplitItems(args.headers, "\r\n")) {
      if (line.empty()) continue;
      std::string name = HeaderName(line);
      std::string value = HeaderValue(line);
      if (name.empty() || !FitsOneHeaderLine(name) || !FitsOneHeaderLine(value)) continue;
      exchange.headers.emplace_back(std::move(name), std::move(value));
    }

    // HEAD carries no body on any stack; the others send the bytes when there are any.
    if (method != HttpMethod::kHead)
      exchange.body = args.bodyBytes.empty() ? args.body : args.bodyBytes;

    object->transport()->Run(exchange);
    if (exchange.failure == HttpFailure::kNone && http_detail::PastDeadline(exchange))
      exchange.failure = HttpFailure::kTimedOut;
    if (exchange.failure == HttpFailure::kNone && exchange.status <= 0)
      exchange.failure = HttpFailure::kUnreachable;  // a stack that failed without saying why
    if (exchange.failure != HttpFailure::kNone) {
      // Whatever a transport kept of a response it did not finish in bounds is not an answer.
      exchange.status = 0;
      exchange.responseHeaders.clear();
      exchange.responseBody.clear();
    }
    args.failure = exchange.failure;

    args.responseHeaders = NormaliseSetCookie(exchange.responseHeaders);
    args.status = exchange.status;
    args.responseCookies = CollectResponseCookies(args.responseHeaders);
    MergeCookies(args.cookies, args.responseCookies);
    return std::move(exchange.responseBody);
  } catch (...) {
    args.failure = HttpFailure::kUnreachable;
    return {};
  }
}

}  // namespace zorulua
