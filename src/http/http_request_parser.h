// The log listener's reading of HTTP/1.1 requests: bytes in, messages out, no sockets.
//
// Framed requests (Content-Length, chunked, or no body) come out the same whatever way their
// bytes are split into arrivals, and the work done is linear in the bytes fed, however they
// are split. Two things are bound to arrivals by nature, since the listener answers data
// that is not HTTP once per arrival: bytes at a message start that cannot begin a request
// line are taken to the end of their arrival as one kNotHttp message, and a request without
// framing whose head is followed in the same arrival by such bytes takes them as its body.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

struct HttpRequestLimits {
  std::size_t maxBody = 1 << 20;          // body bytes kept; the rest are only counted
  std::size_t maxRequestLine = 8 * 1024;  // a longer first line is not taken as HTTP
  std::size_t maxHead = 64 * 1024;        // request line and headers; so are the trailers
  std::size_t maxChunkLine = 1024;        // one chunk-size line
};

struct HttpMessage {
  enum class Kind {
    kContinue,    // a head asking "Expect: 100-continue" whose body is still to come
    kRequest,     // a whole request
    kNotHttp,     // the rest of an arrival that does not begin a request; body holds it
    kIncomplete,  // the bytes ended inside a request (Finish)
    kBad,         // a request that cannot be read to its end; nothing after it is read
  };
  // Where a kIncomplete request stopped, or why a kBad one failed.
  enum class Stage { kNone, kRequestLine, kHead, kBody, kHeadTooLong, kBadFraming };

  Kind kind = Kind::kRequest;
  Stage stage = Stage::kNone;
  std::string method;  // empty for kNotHttp, and for kIncomplete in the request line
  std::string target;
  std::string body;             // at most maxBody bytes (kNotHttp, kIncomplete in the
                                // request line: the bytes that came)
  std::uint64_t bodyTotal = 0;  // every body byte seen, kept or not
  bool arrivalBound = false;    // a request without framing that took its arrival's rest

  friend bool operator==(const HttpMessage&, const HttpMessage&) = default;
};

class HttpRequestParser {
 public:
  explicit HttpRequestParser(const HttpRequestLimits& limits = {});

  // Bytes of the current arrival, in as many pieces as the caller likes; the messages they
  // complete are appended to out, in order.
  void Feed(std::string_view bytes, std::vector<HttpMessage>& out);
  // The current arrival has ended: what was bound to it comes out.
  void EndArrival(std::vector<HttpMessage>& out);
  // One whole arrival.
  void FeedArrival(std::string_view arrival, std::vector<HttpMessage>& out) {
    Feed(arrival, out);
    EndArrival(out);
  }
  // The bytes have ended: a request begun and not finished comes out as kIncomplete.
  // Nothing is read after it.
  void Finish(std::vector<HttpMessage>& out);
  // After a kBad message or Finish, every further byte is dropped.
  bool Ended() const { return state_ == State::kEnded; }

 private:
  enum class State {
    kRequestLine,
    kHeaderLine,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailer,
    kNotHttp,  // the rest of the arrival is not HTTP
    kEnded,
  };
  // Positions inside the request line.
  enum class LinePart { kMethod, kTarget, kVersion, kCr };

  // Each step takes bytes from data at pos and advances pos.
  void StepRequestLine(std::string_view data, std::size_t& pos, std::vector<HttpMessage>& out);
  bool TakeLine(std::string_view data, std::size_t& pos, std::size_t bound);
  bool NextLine(std::string_view data, std::size_t& pos, std::vector<HttpMessage>& out);
  void OnHeaderLine(std::string_view line, std::vector<HttpMessage>& out);
  void OnHeadEnd(std::vector<HttpMessage>& out);
  void OnChunkSizeLine(std::string_view line, std::vector<HttpMessage>& out);
  void TakeBody(std::string_view data, std::size_t& pos);
  void Complete(std::vector<HttpMessage>& out);
  void Fail(HttpMessage::Stage why, std::vector<HttpMessage>& out);
  void FlushHeld(std::vector<HttpMessage>& out);
  void Reset();

  HttpRequestLimits limits_;
  State state_ = State::kRequestLine;
  // The request line so far.
  LinePart part_ = LinePart::kMethod;
  std::size_t versionAt_ = 0;
  std::size_t methodEnd_ = 0, targetEnd_ = 0;
  unsigned candidates_ = 0;  // methods the line may still begin with, one bit each
  // The line being collected (request line, header, chunk size, trailer).
  std::string line_;
  std::size_t headBytes_ = 0;  // of the current head or trailer block
  // What the head said.
  bool chunked_ = false, haveLength_ = false, expectContinue_ = false, badLength_ = false;
  std::uint64_t length_ = 0;
  bool sawCr_ = false;  // after a chunk's data: the CR of its CR LF came
  std::uint64_t remaining_ = 0;
  HttpMessage current_;
  // A request without framing that ended with the head: whether the arrival's rest is its
  // body is known only once that rest is seen.
  bool holding_ = false;
  HttpMessage held_;
  std::string raw_;  // the arrival's bytes from where it stopped being HTTP
};

}  // namespace zorulua
