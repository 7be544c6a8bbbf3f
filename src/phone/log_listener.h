// The PC's end of the phone's log posts: a TCP server on the log port that answers each
// request with the fixed 200 reply and hands each log text on as one line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "phone/log_sequence.h"

namespace zorulua {

// One log post as the listener hands it on.
struct LogPost {
  std::string peerIp;    // dotted IPv4 of the poster
  std::string path;      // request target, e.g. "/nLog"; empty when the bytes were not HTTP
  std::string text;      // the line to show, UTF-8, without the sequence line
  LogSequence sequence;  // the run's token and the line's number, when the body began so
  bool whole = true;     // false: the request was cut off, and text is what came of it

  // The text with its sequence line put back, as the post came: for a post whose token is
  // not the run's, so that the sequence line shows and a third host's post is not taken for
  // the author's text. A batch's line comes with its own framing, the first with the
  // batch's head too.
  std::string AsPosted() const {
    if (sequence.line.empty()) return text;
    if (text.empty()) return sequence.line.substr(0, sequence.line.size() - 2);
    return sequence.line + text;
  }
};

// A batch of lines (phone/log_sequence.h) is handed on as one post per line, each with its
// token and number, in order; when the batch did not come whole, one more without a
// sequence holds the note that says so.
// Called on the listener's own thread, one post at a time, in arrival order.
using PostSink = std::function<void(const LogPost&)>;

class LogListener {
 public:
  // What a peer may hold of the listener; tests shorten them.
  struct Limits {
    int idleMs = 60000;                     // a connection silent this long is closed
    std::size_t maxConnections = 256;       // beyond this the longest idle one is closed
    std::size_t maxRequestBytes = 1 << 20;  // a longer log text is shown cut, with a note
  };

  explicit LogListener(PostSink sink);
  LogListener(PostSink sink, const Limits& limits);
  ~LogListener();
  LogListener(const LogListener&) = delete;
  LogListener& operator=(const LogListener&) = delete;

  // Listens on all IPv4 interfaces at port; false when it cannot be bound.
  bool Start(int port);
  void Stop();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The log port drawn from a seed: 1000 + r mod 9000.
int DrawLogPort(std::uint32_t seed);
// The seed of the first draw: UnixTimestamp(true) read as a number, truncated to 32 bits.
std::uint32_t LogPortSeed();

// The log port at start-up: the first draw from the seed, then, while the port cannot be
// bound (another program holds it), further draws up to 20 in all. Returns the port bound,
// or 0.
int StartLogListenerOnDrawnPort(LogListener& listener);

}  // namespace zorulua
