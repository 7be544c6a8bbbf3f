// Every byte is looked at once: the request line is read by a small automaton that keeps
// its place across arrivals, lines are searched for their end only in bytes not yet
// searched, and bodies are taken in spans. Nothing is searched again when more bytes come.
#include "http/http_request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii_text.h"

namespace zorulua {

namespace {

// A method's index here is its bit in candidates_.
constexpr std::string_view kMethods[] = {"GET",     "POST",  "PUT",     "HEAD", "DELETE",
                                         "OPTIONS", "PATCH", "CONNECT", "TRACE"};
constexpr unsigned kAllMethods = (1u << std::size(kMethods)) - 1;
constexpr std::string_view kVersion = "HTTP/d.d";
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max();

bool ContainsNoCase(std::string_view text, std::string_view word) {
  return FindNoCase(text, word) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) { return TrimAscii(s, " \t"); }

// Digits only, no sign, no list; false when it is not a number or does not fit.
bool ParseLength(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a 5 still fits
    // and gives the largest 64-bit number, while for a 6 the bound is 1844674407370955160 and the
    // text is refused.
    if (value > (kMaxSize - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

// "1A", "0001a", "5;name=value", "5 ; x": hex digits (leading zeros are no digits of
// weight), then an extension; false when there is no digit or the size does not fit.
bool ParseChunkSize(std::string_view line, std::uint64_t& size) {
  line = Trim(line);
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const int v = HexDigitValue(line[i]);
    if (v < 0) break;
    // A set bit among the top four would be lost by the shift. Leading zeros leave size at 0 and
    // never trip this.
    if (size > (kMaxSize >> 4)) return false;
    size = (size << 4) | static_cast<unsigned>(v);
  }
  if (i == 0) return false;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i == line.size() || line[i] == ';';
}

}  // namespace

// Reset is needed even on a new object: candidates_ is declared as 0, with which no method could
// match.
HttpRequestParser::HttpRequestParser(const HttpRequestLimits& limits) : limits_(limits) { Reset(); }

// Clears what belongs to one message. held_, holding_ and raw_ are left as they are, because
// OnHeadEnd parks a request in held_ and then resets to read what follows it.
void HttpRequestParser::Reset() {
  state_ = State::kRequestLine;
  part_ = LinePart::kMethod;
  versionAt_ = 0;
  methodEnd_ = targetEnd_ = 0;
  candidates_ = kAllMethods;
  line_.clear();
  headBytes_ = 0;
  chunked_ = haveLength_ = expectContinue_ = badLength_ = false;
  length_ = 0;
  sawCr_ = false;
  remaining_ = 0;
  current_ = {};
}

// One arrival may hold several messages, so the loop goes on from pos in whatever state the last
// step left. It stops when the bytes run out, so a step that completes a message without needing
// more bytes has to do so itself, as OnHeadEnd does for a length of 0.
void HttpRequestParser::Feed(std::string_view data, std::vector<HttpMessage>& out) {
  std::size_t pos = 0;
  while (pos < data.size() && state_ != State::kEnded) {
    switch (state_) {
      case State::kRequestLine:
        StepRequestLine(data, pos, out);
        break;
      case State::kHeaderLine:
        if (NextLine(data, pos, out)) {
          OnHeaderLine(line_, out);
          line_.clear();
        }
        break;
      case State::kBody:
      case State::kChunkData:
        TakeBody(data, pos);
        if (remaining_ > 0) break;
        if (state_ == State::kBody) {
          Complete(out);
        } else {
          state_ = State::kChunkDataEnd;
          sawCr_ = false;
        }
        break;
      case State::kChunkDataEnd: {
        const char c = data[pos++];
        // CR LF or a lone LF may close a chunk. sawCr_ carries the CR over an arrival's end, and a
        // second CR fails.
        if (c == '\r' && !sawCr_) {
          sawCr_ = true;
        } else if (c == '\n') {
          state_ = State::kChunkSize;
        } else {
          Fail(HttpMessage::Stage::kBadFraming, out);
        }
        break;
      }
      case State::kChunkSize:
        if (NextLine(data, pos, out)) {
          OnChunkSizeLine(line_, out);
          line_.clear();
        }
        break;
      case State::kTrailer:
        if (NextLine(data, pos, out)) {
          const bool last = line_.empty();
          line_.clear();
          if (last) Complete(out);
        }
        break;
      case State::kNotHttp:
        raw_.append(data.substr(pos));
        pos = data.size();
        break;
      case State::kEnded:
        break;
    }
  }
}

void HttpRequestParser::EndArrival(std::vector<HttpMessage>& out) {
  if (state_ == State::kNotHttp) {
    if (holding_) {
      holding_ = false;
      // Counted before the cut, so bodyTotal tells the full size even when only maxBody bytes are
      // kept.
      held_.bodyTotal = raw_.size();
      if (raw_.size() > limits_.maxBody) raw_.resize(limits_.maxBody);
      held_.body = std::move(raw_);
      held_.arrivalBound = true;
      out.push_back(std::move(held_));
      held_ = {};
    } else {
      HttpMessage m;
      m.kind = HttpMessage::Kind::kNotHttp;
      m.body = std::move(raw_);
      out.push_back(std::move(m));
    }
    raw_.clear();
    Reset();
  }
  // Releases a request still waiting: with its arrival over, later bytes can no longer be its
  // body.
  FlushHeld(out);
}

// Takes bytes up to and including the next LF (which is not kept), or all that is there;
// at most bound bytes are kept, so a line too long is seen as such without being held.
bool HttpRequestParser::TakeLine(std::string_view data, std::size_t& pos, std::size_t bound) {
  const char* start = data.data() + pos;
  const std::size_t left = data.size() - pos;
  const void* lf = std::memchr(start, '\n', left);
  const std::size_t span =
      lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : left;
  // One byte above the bound is kept as evidence: with 1000 of 1024 chunk-line bytes held, bound
  // is 24, up to 25 more are stored, and NextLine sees 1025 and fails.
  line_.append(start, std::min(span, bound + 1));
  pos += lf ? span + 1 : span;
  return lf != nullptr && span <= bound;
}

// Collects the next line into line_ and says whether it is whole (its CR LF or LF dropped).
// A chunk-size line has a bound of its own; header and trailer lines share the head's.
// Past its bound the request fails.
bool HttpRequestParser::NextLine(std::string_view data, std::size_t& pos,
                                 std::vector<HttpMessage>& out) {
  const bool chunkLine = state_ == State::kChunkSize;
  const std::size_t max = chunkLine ? limits_.maxChunkLine : limits_.maxHead;
  const std::size_t before = line_.size();
  const bool whole = TakeLine(data, pos, max - std::min(max, chunkLine ? before : headBytes_));
  if (!chunkLine) headBytes_ += line_.size() - before + (whole ? 1 : 0);
  if ((chunkLine ? line_.size() : headBytes_) > max) {
    Fail(chunkLine ? HttpMessage::Stage::kBadFraming : HttpMessage::Stage::kHeadTooLong, out);
    return false;
  }
  if (!whole) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// Takes one byte at a time and gives up at the first that cannot belong to a request line.
// Accepted bytes collect in line_, so on a misfit line_ and the rest of data together are exactly
// what came since the message start.
void HttpRequestParser::StepRequestLine(std::string_view data, std::size_t& pos,
                                        std::vector<HttpMessage>& out) {
  while (pos < data.size()) {
    const char c = data[pos];
    bool fits = true;
    bool done = false;
    switch (part_) {
      case LinePart::kMethod:
        if (c == ' ') {
          // The space is right only if a remaining candidate ends here: after "PUT" it does, after
          // "PU" it does not, though PUT is still a candidate.
          fits = false;
          for (std::size_t m = 0; m < std::size(kMethods); ++m)
            if ((candidates_ >> m & 1) && kMethods[m].size() == line_.size()) fits = true;
          methodEnd_ = line_.size();
          part_ = LinePart::kTarget;
        } else {
          // Keeps the candidates whose next character is c: "P" leaves POST, PUT and PATCH, "PO"
          // leaves POST alone.
          unsigned left = 0;
          for (std::size_t m = 0; m < std::size(kMethods); ++m)
            if ((candidates_ >> m & 1) && kMethods[m].size() > line_.size() &&
                kMethods[m][line_.size()] == c)
              left |= 1u << m;
          candidates_ = left;
          fits = left != 0;
        }
        break;
      case LinePart::kTarget:
        if (c == ' ') {
          targetEnd_ = line_.size();
          // Refuses an empty target: for "GET / " the two ends are 3 and 5, and 5 > 4; with two
          // spaces after GET they are 3 and 4.
          fits = targetEnd_ > methodEnd_ + 1;
          part_ = LinePart::kVersion;
        } else {
          const auto u = static_cast<unsigned char>(c);
          fits = u > 0x20 && u < 0x7f;
        }
        break;
      case LinePart::kVersion:
        if (versionAt_ < kVersion.size()) {
          const char want = kVersion[versionAt_++];
          fits = want == 'd' ? (c >= '0' && c <= '9') : c == want;
        } else if (c == '\r') {
          part_ = LinePart::kCr;
        } else {
          fits = c == '\n';
          done = fits;
        }
        break;
      case LinePart::kCr:
        fits = c == '\n';
        done = fits;
        break;
    }
    // The limit counts the closing LF: with 8192, line_ may grow to 8191 bytes, and the LF, exempt
    // through done, fills it up.
    if (fits && !done && line_.size() + 1 >= limits_.maxRequestLine) fits = false;
    if (!fits) {
      // Not a request: the rest of the arrival is data of the old kind, or the body of a
      // request without framing just before it.
      raw_ = std::move(line_);
      line_.clear();
      // pos was not advanced past the misfit, so that byte is part of this rest and not lost.
      raw_.append(data.substr(pos));
      pos = data.size();
      state_ = State::kNotHttp;
      return;
    }
    ++pos;
    if (done) {
      // A whole request line proves that the waiting request had no body. It has to go out first
      // to keep the order.
      FlushHeld(out);
      current_.method = line_.substr(0, methodEnd_);
      current_.target = line_.substr(methodEnd_ + 1, targetEnd_ - methodEnd_ - 1);
      headBytes_ = line_.size() + 1;
      line_.clear();
      state_ = State::kHeaderLine;
      return;
    }
    line_ += c;
  }
}

void HttpRequestParser::OnHeaderLine(std::string_view line, std::vector<HttpMessage>& out) {
  if (line.empty()) {
    OnHeadEnd(out);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsNoCase(name, "content-length")) {
    std::uint64_t n = 0;
    // Repeated lengths are accepted when equal; 5 and then 6, or a value such as "5, 5", marks the
    // head as bad. The mark is judged in OnHeadEnd, because a later header may still make the
    // request chunked.
    if (!ParseLength(value, n) || (haveLength_ && n != length_)) badLength_ = true;
    haveLength_ = true;
    length_ = n;
  } else if (EqualsNoCase(name, "transfer-encoding")) {
    chunked_ = ContainsNoCase(value, "chunked");
  } else if (EqualsNoCase(name, "expect")) {
    expectContinue_ = EqualsNoCase(value, "100-continue");
  }
}

void HttpRequestParser::OnHeadEnd(std::vector<HttpMessage>& out) {
  // Chunk sizes frame the body by themselves, so a bad length matters only without them.
  if (badLength_ && !chunked_) {
    Fail(HttpMessage::Stage::kBadFraming, out);
    return;
  }
  const bool bodyComes = chunked_ || (haveLength_ && length_ > 0);
  if (bodyComes && expectContinue_) {
    HttpMessage ask;
    ask.kind = HttpMessage::Kind::kContinue;
    ask.method = current_.method;
    ask.target = current_.target;
    out.push_back(std::move(ask));
  }
  if (chunked_) {
    state_ = State::kChunkSize;
    line_.clear();
  } else if (bodyComes) {
    remaining_ = length_;
    state_ = State::kBody;
  } else if (haveLength_) {
    // A length of 0 is framing: the request is whole now and does not take later bytes as its
    // body.
    Complete(out);
  } else {
    // No framing at all, so what follows decides: another request line or the arrival's end sends
    // it out without a body, while bytes that are no request become its body.
    held_ = std::move(current_);
    held_.kind = HttpMessage::Kind::kRequest;
    holding_ = true;
    Reset();
  }
}

void HttpRequestParser::OnChunkSizeLine(std::string_view line, std::vector<HttpMessage>& out) {
  std::uint64_t size = 0;
  if (!ParseChunkSize(line, size)) {
    Fail(HttpMessage::Stage::kBadFraming, out);
    return;
  }
  if (size == 0) {
    state_ = State::kTrailer;
    // Trailers get a maxHead of their own, not what the head left over.
    headBytes_ = 0;
  } else {
    remaining_ = size;
    state_ = State::kChunkData;
  }
}

void HttpRequestParser::TakeBody(std::string_view data, std::size_t& pos) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - pos));
  std::string& body = current_.body;
  // Bytes past maxBody are still counted and skipped, so the next message is found at the right
  // place. The test also keeps the subtraction from wrapping.
  if (body.size() < limits_.maxBody)
    body.append(data.substr(pos, std::min(n, limits_.maxBody - body.size())));
  current_.bodyTotal += n;
  remaining_ -= n;
  pos += n;
}

void HttpRequestParser::Complete(std::vector<HttpMessage>& out) {
  current_.kind = HttpMessage::Kind::kRequest;
  out.push_back(std::move(current_));
  Reset();
}

void HttpRequestParser::Fail(HttpMessage::Stage why, std::vector<HttpMessage>& out) {
  FlushHeld(out);
  current_.kind = HttpMessage::Kind::kBad;
  current_.stage = why;
  out.push_back(std::move(current_));
  Reset();
  // Set after Reset, which puts the state back to kRequestLine.
  state_ = State::kEnded;
}

void HttpRequestParser::FlushHeld(std::vector<HttpMessage>& out) {
  if (!holding_) return;
  holding_ = false;
  out.push_back(std::move(held_));
  held_ = {};
}

void HttpRequestParser::Finish(std::vector<HttpMessage>& out) {
  // Goes first: it turns kNotHttp into a message and resets, so the switch below then sees an
  // empty request line.
  EndArrival(out);
  HttpMessage m = std::move(current_);
  m.kind = HttpMessage::Kind::kIncomplete;
  switch (state_) {
    case State::kRequestLine:
      if (!line_.empty()) {
        m.stage = HttpMessage::Stage::kRequestLine;
        // Method and target are cut out only once the line is whole, so the raw bytes are handed
        // over here.
        m.body = line_;
        out.push_back(std::move(m));
      }
      break;
    case State::kHeaderLine:
      m.stage = HttpMessage::Stage::kHead;
      out.push_back(std::move(m));
      break;
    case State::kBody:
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkDataEnd:
    case State::kTrailer:
      m.stage = HttpMessage::Stage::kBody;
      out.push_back(std::move(m));
      break;
    case State::kNotHttp:  // taken by EndArrival
    case State::kEnded:
      break;
  }
  Reset();
  state_ = State::kEnded;
}

}  // namespace zorulua
