// The PC's end of the phone's log posts: a TCP server on the log port that answers each
// request with the fixed 200 reply and hands each log text on as one line.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace zorulua {

class LogListener {
 public:
  // Called on the listener's own thread, one line at a time, in arrival order.
  using LineSink = std::function<void(const std::string& line)>;

  explicit LogListener(LineSink sink);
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

// Start-up step 7 with the mend: the first draw from the seed, then further draws (up to 20
// in all) while the port cannot be bound. Returns the port bound, or 0.
int StartLogListenerOnDrawnPort(LogListener& listener);

}  // namespace zorulua
