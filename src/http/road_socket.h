// The few socket calls the phone's road needs, one TCP connection at a time: non-blocking,
// Nagle's algorithm off, every wait bounded by the caller. POSIX sockets and Winsock behind
// one face, so the road above it is the same code in both builds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorulua::http_detail {

enum class SocketStatus {
  kDone,         // the call did what it was asked (Receive: at least one byte)
  kWouldBlock,   // nothing yet: wait and call again
  kClosed,       // Receive: the peer closed its side
  kRefused,      // Connect: nobody listens there
  kUnreachable,  // Connect: no way to the address (or no socket to be had)
  kFailed,       // the connection broke (reset, aborted)
};

enum class SocketWait { kReady, kTimedOut, kFailed };

class RoadSocket {
 public:
  RoadSocket();
  ~RoadSocket();
  RoadSocket(RoadSocket&&) noexcept;
  RoadSocket& operator=(RoadSocket&&) noexcept;
  RoadSocket(const RoadSocket&) = delete;
  RoadSocket& operator=(const RoadSocket&) = delete;

  explicit operator bool() const;

  // Starts a connection to an IPv4 address (network byte order) and port: kDone, kWouldBlock
  // (wait to write, then FinishConnect), kRefused or kUnreachable.
  SocketStatus StartConnect(std::uint32_t address, std::uint16_t port);
  // After a wait to write: kDone, kRefused or kUnreachable.
  SocketStatus FinishConnect();
  // Until the socket can be written (or read), at most ms milliseconds. A connection that
  // fails meanwhile counts as ready; the next call tells what happened.
  SocketWait Wait(bool write, int ms);
  // Some of the bytes; `done` says how many went.
  SocketStatus Send(const char* data, std::size_t size, std::size_t& done);
  // What has arrived, up to size bytes.
  SocketStatus Receive(char* data, std::size_t size, std::size_t& done);
  // Nothing waits to be read and the peer has not closed: a kept connection that may carry
  // the next request.
  bool Quiet() const;
  // Closes with a reset, dropping whatever of a request is not yet out: a plain close would
  // let the system go on resending it, and a phone could act on a command (write a script
  // file) long after the exchange was given up, when a later one has already replaced it.
  void Abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorulua::http_detail
