// Reading one HTTP/1.1 response off a connection that carries nothing else: bytes in as they
// arrive, the status, header block and body out. No sockets; the caller bounds the time.
//
// Every byte that arrives counts against the bound (the header block and the body's framing
// included), a declared length past it is refused before its first byte, and no size read
// from the peer can wrap: a response past the bound ends as kTooLarge, one whose framing
// cannot be read to its end as kBad.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorulua {

// The value of the header line named `name` (any letter case) in a response head, trimmed
// (the last one when repeated); empty when there is none.
std::string ResponseHeaderValue(std::string_view head, std::string_view name);

class HttpResponseReader {
 public:
  enum class State { kMore, kDone, kBad, kTooLarge };

  // maxBytes 0: no bound. A reply to HEAD has no body whatever its head says.
  HttpResponseReader(bool replyToHead, std::size_t maxBytes);

  // The next bytes; once the state is no longer kMore, further bytes are ignored.
  State Feed(std::string_view bytes);
  // The peer closed: a body without framing ends here, anything else unfinished is broken.
  State End();
  State state() const { return state_; }

  // Whether the connection may carry another exchange: a whole HTTP/1.1 reply, framed, with
  // nothing after it and no "Connection: close".
  bool ConnectionReusable() const;

  int status() const { return status_; }
  // The final response's status line and headers, CR LF lines, the empty line included.
  const std::string& headers() const { return headers_; }
  std::string& body() { return body_; }

 private:
  enum class Part { kHead, kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailer };
  void OnHead();
  bool TakeLine(std::string_view data, std::size_t& pos, std::size_t bound, std::string& line);
  void OnChunkSize(std::string_view line);
  State Finish(State s);

  bool replyToHead_;
  std::size_t maxBytes_;
  std::size_t seen_ = 0;  // every byte that arrived
  State state_ = State::kMore;
  Part part_ = Part::kHead;
  std::string head_;  // the head being collected, or a chunk-size or trailer line
  int status_ = 0;
  std::string headers_;
  std::string body_;
  std::uint64_t remaining_ = 0;  // of the declared length or the current chunk
  std::size_t trailerBytes_ = 0;
  bool bytesAfter_ = false;  // bytes came after the reply's end
};

}  // namespace zorulua
