/*
 * Turns the bytes of one HTTP response, fed in pieces of any size, into a status, a header block
 * and a body. Feed loops over part_: the head gathers in head_ up to its empty line, OnHead picks
 * the framing, and the body is then taken by declared length, by chunks or until the connection
 * closes. part_ says what is being read and state_ whether reading is over. head_ also serves for
 * chunk-size and trailer lines, so it must be empty whenever the part changes. End has to be
 * called when the peer closes, since a body without framing finishes only there.
 */
#include "http/http_response_reader.h"

#include <algorithm>

#include "base/ascii_text.h"

namespace zorulua {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;  // status line and headers; so are the trailers
constexpr std::size_t kMaxChunkLine = 1024;

// The value of a header named `name` in the head (lines after the status line), each line
// checked on its own; found says whether there was one, repeated says whether two disagreed.
struct HeaderValue {
  bool found = false;
  bool disagree = false;
  std::string value;
};

// The search starts at the first CR LF, which skips the status line. The last match gives the
// value, and disagree stays set once two values in a row differ.
HeaderValue FindHeader(std::string_view head, std::string_view name) {
  HeaderValue out;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, (end == std::string_view::npos ? head.size() : end) - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(TrimAscii(line.substr(0, colon)), name)) {
      const std::string value(TrimAscii(line.substr(colon + 1)));
      if (out.found && value != out.value) out.disagree = true;
      out.found = true;
      out.value = value;
    }
    at = end;
  }
  return out;
}

}  // namespace

std::string ResponseHeaderValue(std::string_view head, std::string_view name) {
  return FindHeader(head, name).value;
}

HttpResponseReader::HttpResponseReader(bool replyToHead, std::size_t maxBytes)
    : replyToHead_(replyToHead), maxBytes_(maxBytes) {}

HttpResponseReader::State HttpResponseReader::Finish(State s) {
  state_ = s;
  head_.clear();
  // Only a finished reply keeps its status, headers and body, so a caller cannot take part of a
  // broken one for an answer.
  if (s != State::kDone) {
    status_ = 0;
    headers_.clear();
    body_.clear();
  }
  return s;
}

// Appends up to and including the LF, which stays in line. False means that more bytes are needed
// or that the bound was passed; state_ tells which.
bool HttpResponseReader::TakeLine(std::string_view data, std::size_t& pos, std::size_t bound,
                                  std::string& line) {
  const std::size_t lf = data.find('\n', pos);
  const std::size_t end = lf == std::string_view::npos ? data.size() : lf + 1;
  if (line.size() + (end - pos) > bound) {
    Finish(State::kBad);
    return false;
  }
  line.append(data.substr(pos, end - pos));
  pos = end;
  return lf != std::string_view::npos;
}

void HttpResponseReader::OnHead() {
  // "HTTP/1.x NNN reason"
  if (head_.size() < 12 || head_.compare(0, 7, "HTTP/1.") != 0 || head_[8] != ' ') {
    Finish(State::kBad);
    return;
  }
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (head_[i] < '0' || head_[i] > '9') {
      Finish(State::kBad);
      return;
    }
    status = status * 10 + (head_[i] - '0');
  }
  // part_ stays kHead, so Feed collects the next head from the following byte. 101 is let through
  // as final.
  if (status >= 100 && status < 200 && status != 101) {
    head_.clear();  // an interim response: the final one follows
    return;
  }
  status_ = status;
  headers_ = std::move(head_);
  head_.clear();
  // These replies end with the head whatever length it declares; status < 200 catches the 101 let
  // through above.
  if (replyToHead_ || status == 204 || status == 304 || status < 200) {
    Finish(State::kDone);
    return;
  }
  const HeaderValue encoding = FindHeader(headers_, "Transfer-Encoding");
  if (encoding.found) {
    if (FindNoCase(encoding.value, "chunked") == std::string::npos) {
      part_ = Part::kUntilClose;
      return;
    }
    part_ = Part::kChunkSize;
    return;
  }
  const HeaderValue length = FindHeader(headers_, "Content-Length");
  if (!length.found) {
    part_ = Part::kUntilClose;
    return;
  }
  if (length.disagree || length.value.empty()) {
    Finish(State::kBad);
    return;
  }
  std::uint64_t n = 0;
  for (char c : length.value) {
    if (c < '0' || c > '9') {
      Finish(State::kBad);
      return;
    }
    // Saturates: a length written past 64 bits reads as the largest, never wraps.
    const unsigned digit = unsigned(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  if (maxBytes_ && n > maxBytes_ - std::min(seen_, maxBytes_)) {
    Finish(State::kTooLarge);  // refused before its first byte is read
    return;
  }
  remaining_ = n;
  part_ = Part::kLength;
  // Feed's loop ends with the data, so an empty body has to be finished here.
  if (n == 0) Finish(State::kDone);
}

void HttpResponseReader::OnChunkSize(std::string_view line) {
  // Drops an extension and the line end: "1A;x=1" leaves "1A", which the loop turns into 1 * 16 +
  // 10 = 26.
  line = TrimAscii(line.substr(0, line.find_first_of(";\n")));
  if (line.empty()) {
    Finish(State::kBad);
    return;
  }
  std::uint64_t n = 0;
  for (char c : line) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      Finish(State::kBad);
      return;
    }
    if (n > (UINT64_MAX >> 4)) {
      // The size does not fit 64 bits: it is past whatever bound was set, and unreadable without
      // one.
      Finish(maxBytes_ ? State::kTooLarge : State::kBad);
      return;
    }
    n = (n << 4) | unsigned(digit);
  }
  if (maxBytes_ && n > maxBytes_ - std::min(seen_, maxBytes_)) {
    Finish(State::kTooLarge);
    return;
  }
  if (n > SIZE_MAX - body_.size()) {
    Finish(State::kBad);
    return;
  }
  remaining_ = n;
  part_ = n == 0 ? Part::kTrailer : Part::kChunkData;
  trailerBytes_ = 0;
}

HttpResponseReader::State HttpResponseReader::Feed(std::string_view data) {
  if (state_ != State::kMore) return state_;
  // Compared with the room left, so that no sum can wrap: with a bound of 100 and 90 seen, 10 more
  // bytes pass and 11 are refused before one of them is read.
  if (maxBytes_ && data.size() > maxBytes_ - std::min(seen_, maxBytes_))
    return Finish(State::kTooLarge);
  seen_ += data.size();
  std::size_t pos = 0;
  while (pos < data.size() && state_ == State::kMore) {
    switch (part_) {
      case Part::kHead: {
        // The head ends at its first empty line; looking back three bytes finds an end that
        // straddles two arrivals.
        const std::size_t from = head_.size() > 3 ? head_.size() - 3 : 0;
        // head_ holds at most kMaxHead here, since a longer one without its end fails below, so
        // the subtraction cannot wrap.
        const std::size_t take = std::min(data.size() - pos, kMaxHead + 4 - head_.size());
        head_.append(data.substr(pos, take));
        const std::size_t end = head_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (head_.size() > kMaxHead) return Finish(State::kBad);
          pos += take;
          break;
        }
        // Gives back what was appended past the head's end: 10 bytes held, 20 appended and a head
        // of 25 advance pos by 15.
        pos += take - (head_.size() - (end + 4));
        head_.resize(end + 4);
        OnHead();
        break;
      }
      case Part::kLength:
      case Part::kChunkData: {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos));
        body_.append(data.substr(pos, n));
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          if (part_ == Part::kLength) {
            Finish(State::kDone);
            break;
          }
          part_ = Part::kChunkEnd;
        }
        break;
      }
      case Part::kUntilClose:
        body_.append(data.substr(pos));
        pos = data.size();
        break;
      case Part::kChunkSize:
        if (TakeLine(data, pos, kMaxChunkLine, head_)) {
          // Moved out first, because a Finish inside OnChunkSize clears head_, and the view must
          // not point into it.
          const std::string line = std::move(head_);
          head_.clear();
          OnChunkSize(line);
        }
        break;
      case Part::kChunkEnd:
        // The CR LF after a chunk's data.
        if (TakeLine(data, pos, 2, head_)) {
          if (head_ != "\r\n" && head_ != "\n") return Finish(State::kBad);
          head_.clear();
          part_ = Part::kChunkSize;
        }
        break;
      case Part::kTrailer:
        if (TakeLine(data, pos, kMaxHead - std::min(trailerBytes_, kMaxHead), head_)) {
          const bool empty = head_ == "\r\n" || head_ == "\n";
          trailerBytes_ += head_.size();
          head_.clear();
          if (empty) Finish(State::kDone);
        }
        break;
    }
  }
  if (state_ == State::kDone && pos < data.size()) bytesAfter_ = true;
  return state_;
}

bool HttpResponseReader::ConnectionReusable() const {
  if (state_ != State::kDone || bytesAfter_ || part_ == Part::kUntilClose) return false;
  // HTTP/1.0 closes after a reply unless agreed otherwise, so only 1.1 counts.
  if (headers_.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  const HeaderValue connection = FindHeader(headers_, "Connection");
  return !connection.found || FindNoCase(connection.value, "close") == std::string::npos;
}

HttpResponseReader::State HttpResponseReader::End() {
  if (state_ != State::kMore) return state_;
  // Only the close ends a body without framing. In the other parts something is still owed, and
  // Finish drops what came.
  return Finish(part_ == Part::kUntilClose ? State::kDone : State::kBad);
}

}  // namespace zorulua
