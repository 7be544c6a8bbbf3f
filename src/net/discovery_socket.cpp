#include "net/discovery_socket.h"

#include <array>
#include <atomic>
#include <asio.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/adapters.h"

namespace zorulua {
namespace {

std::mutex gDefaultsMutex;
DiscoveryOptions gDefaults;

}  // namespace

DiscoveryOptions DiscoveryDefaults() {
  std::lock_guard<std::mutex> lock(gDefaultsMutex);
  return gDefaults;
}

void SetDiscoveryDefaults(const DiscoveryOptions& options) {
  std::lock_guard<std::mutex> lock(gDefaultsMutex);
  gDefaults = options;
}

struct DiscoverySocket::Impl {
  DiscoveryOptions options;
  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ip::udp::socket socket{io};
  std::thread thread;
  std::mutex handlerMutex;  // held while the handler runs, and by Close to end it
  DatagramHandler handler;
  std::array<char, 65536> buffer{};
  asio::ip::udp::endpoint sender;
  std::atomic<std::uint16_t> boundPort{0};  // read by senders on other threads
  int errorsInARow = 0;
  std::mutex stateMutex;  // orders Send's posts against Close's
  bool running = false;

  void Receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](const asio::error_code& error, std::size_t n) {
                                if (error == asio::error::operation_aborted || !socket.is_open())
                                  return;
                                if (error) {
                                  // Windows reports an earlier send's ICMP "port unreachable" on
                                  // the next receive; that is no reason to stop listening. Anything
                                  // that keeps failing is.
                                  if (++errorsInARow < 100) Receive();
                                  return;
                                }
                                errorsInARow = 0;
                                Deliver(n);
                                DrainWaiting();
                                Receive();
                              });
  }

  void Deliver(std::size_t n) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (!handler) return;
    // A reply from this PC's own loopback comes from a program of the user's, not from a
    // host of the LAN: its sender counts as not known. (Wine also sends from 127.0.0.1
    // whatever loopback address a socket is bound to.)
    const asio::ip::address from = sender.address();
    handler(std::string(buffer.data(), n),
            from.is_v4() && !from.is_loopback() ? from.to_string() : std::string());
  }

  // A burst of replies waits in the socket: what is there already is read straight away
  // (the socket does not block), not one completion at a time. Under Wine each completion is
  // further round trips to its server, which made the receiving thread the slow end of a
  // burst. Bounded, so that a flood still lets the thread's other work (a send, the close) in.
  void DrainWaiting() {
    for (int k = 0; k < 256 && socket.is_open(); ++k) {
      asio::error_code error;
      const std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, error);
      if (error) return;  // nothing more (would block), or an error for the next receive
      Deliver(n);
    }
  }

  // The adapter address that the limited broadcast leaves from, as the system routes it
  // (a connected datagram socket is given the source address a send would use); empty
  // when it cannot be told.
  std::string LimitedBroadcastSource() {
    if (options.broadcastAddress != kLimitedBroadcast) return {};
    asio::error_code error;
    asio::ip::udp::socket probe(io);
    probe.open(asio::ip::udp::v4(), error);
    if (error) return {};
    probe.set_option(asio::socket_base::broadcast(true), error);
    probe.connect({asio::ip::address_v4::broadcast(), options.phonePort}, error);
    if (error) return {};
    auto local = probe.local_endpoint(error);
    if (error || local.address().is_unspecified()) return {};
    return local.address().to_string();
  }

  int SendNow(const std::string& payload) {
    if (!socket.is_open()) return 0;
    std::vector<std::string> targets{options.broadcastAddress};
    if (options.everyAdapter) {
      // One datagram per adapter: the limited broadcast covers the adapter it leaves
      // through; only the others, which it never reaches, get their subnet's broadcast.
      const std::string covered = LimitedBroadcastSource();
      std::set<std::string> seen{options.broadcastAddress};
      for (const Ipv4Adapter& a : Ipv4Adapters())
        if (a.up && !a.loopback && !a.broadcast.empty() && a.address != covered &&
            seen.insert(a.broadcast).second)
          targets.push_back(a.broadcast);
    }
    int sent = 0;
    for (const std::string& target : targets) {
      asio::error_code error;
      auto address = asio::ip::make_address_v4(target, error);
      if (error) continue;
      socket.send_to(asio::buffer(payload), {address, options.phonePort}, 0, error);
      if (!error) ++sent;
    }
    return sent;
  }
};

DiscoverySocket::DiscoverySocket(DiscoveryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DiscoverySocket::~DiscoverySocket() { Close(); }

bool DiscoverySocket::Open(DatagramHandler onDatagram) {
  Impl& d = *impl_;
  if (d.thread.joinable()) return d.boundPort != 0;  // opened once per socket
  asio::error_code error;
  d.socket.open(asio::ip::udp::v4(), error);
  if (error) return false;
  d.socket.set_option(asio::socket_base::broadcast(true), error);
  // A rack of phones answers at once: room for a burst of replies while the receiving
  // thread catches up, so none is dropped by the system.
  d.socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), error);
#ifdef _WIN32
  // Without this, one ICMP "port unreachable" for a send shows up as a failed receive.
  {
    DWORD off = FALSE, bytes = 0;
    WSAIoctl(d.socket.native_handle(), _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0,
             &bytes, nullptr, nullptr);
  }
#endif
  // No address reuse: on Windows it would let this socket take the port from whoever holds
  // it; a port in use simply means no replies for this window.
  d.socket.bind({asio::ip::address_v4::any(), d.options.localPort}, error);
  if (!error) d.boundPort = d.socket.local_endpoint(error).port();
  // For reading what has arrived already without waiting (DrainWaiting).
  asio::error_code ignored;
  d.socket.non_blocking(true, ignored);
  d.handler = std::move(onDatagram);
  d.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      d.io.get_executor());
  if (d.boundPort) asio::post(d.io, [&d] { d.Receive(); });
  d.thread = std::thread([&d] { d.io.run(); });
  {
    std::lock_guard<std::mutex> lock(d.stateMutex);
    d.running = true;
  }
  return d.boundPort != 0;
}

int DiscoverySocket::Send(const std::string& payload) {
  Impl& d = *impl_;
  auto task =
      std::make_shared<std::packaged_task<int()>>([&d, payload] { return d.SendNow(payload); });
  std::future<int> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(d.stateMutex);
    if (!d.running) return 0;
    // Sends run on the socket's own thread, so the socket is never used by two at once.
    asio::post(d.io, [task] { (*task)(); });
  }
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 0;
  return result.get();
}

std::string DiscoverySocket::Request(const std::string& localIp) const {
  std::uint16_t bound = impl_->boundPort;
  return DiscoveryRequest(localIp, bound ? bound : impl_->options.localPort);
}

void DiscoverySocket::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.handlerMutex);
    d.handler = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(d.stateMutex);
    if (!d.running) return;
    d.running = false;
    asio::post(d.io, [&d] {
      asio::error_code ignored;
      d.socket.close(ignored);
      d.work.reset();
    });
  }
  d.thread.join();
  d.boundPort = 0;
}

std::uint16_t DiscoverySocket::LocalPort() const { return impl_->boundPort; }

}  // namespace zorulua
