// The PC's discovery socket: one UDP socket bound to port 22333 on all interfaces with
// broadcast permission, a thread that receives every datagram, and a send that leaves
// through every adapter.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/discovery_protocol.h"

namespace zorulua {

struct DiscoveryOptions {
  std::uint16_t localPort = kDiscoveryLocalPort;  // 0: any free port
  std::uint16_t phonePort = kDiscoveryPhonePort;
  std::string broadcastAddress = kLimitedBroadcast;
  // The limited broadcast leaves through one adapter only on a PC with several; so the
  // request also goes to the directed broadcast of every other IPv4 adapter that is up (not
  // to the one the limited broadcast leaves through: one datagram per adapter).
  bool everyAdapter = true;
};

// The options that the device window uses; tests point them at loopback.
DiscoveryOptions DiscoveryDefaults();
void SetDiscoveryDefaults(const DiscoveryOptions& options);

class DiscoverySocket {
 public:
  // sender: the datagram's source address, dotted; "" when it was no IPv4 address or one of
  // this PC's loopback addresses.
  using DatagramHandler =
      std::function<void(const std::string& datagram, const std::string& sender)>;

  explicit DiscoverySocket(DiscoveryOptions options = DiscoveryDefaults());
  ~DiscoverySocket();  // closes
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  // Opens the socket and binds it; true when bound. A port that another program holds is no
  // error for the caller: the socket still sends, it just hears nothing. Each datagram that
  // arrives goes to onDatagram on the socket's own thread, one at a time, in arrival order.
  bool Open(DatagramHandler onDatagram);
  // Sends payload as one datagram to the broadcast address and, with everyAdapter, to the
  // directed broadcast of each adapter that the first does not leave through. Callable from any
  // thread; waits until sent. Returns how many datagrams went out.
  int Send(const std::string& payload);
  // The request this socket sends for localIp, naming the port it listens on.
  std::string Request(const std::string& localIp) const;
  // Stops receiving and closes; no handler call happens after it returns. Not from the
  // handler itself.
  void Close();
  // The bound port, 0 when not bound.
  std::uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorulua
