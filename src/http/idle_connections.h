// Connections to phones kept between exchanges, as a browser keeps them: a command on a kept
// connection costs neither side a connection set-up (on the phone often a thread of its own),
// which a group of phones pays ten times over. None is kept for long, since a phone may drop
// an idle one at any time; the road retries a request once on a new connection when a kept
// one turns out dropped before any byte of a reply.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorulua {

// Where a kept connection goes: an IPv4 address (network byte order) and a port.
struct ConnectionKey {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const ConnectionKey&) const = default;
};

// Connection is movable, and destroying one closes it: closing happens outside the lock, so
// a slow close (a round trip to the server under Wine) holds up no other thread.
template <typename Connection>
class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Every phone of the largest group may keep one between two of its commands (and its
  // run-state poll a second later).
  static constexpr std::size_t kMost = 64;
  static constexpr Clock::duration kKeepFor = std::chrono::seconds(2);

  explicit IdleConnections(std::size_t most = kMost, Clock::duration keepFor = kKeepFor)
      : most_(most), keepFor_(keepFor) {}

  // The connection to key given back last, or none; the ones past their time are closed.
  std::optional<Connection> Take(const ConnectionKey& key) {
    std::vector<Idle> closing;
    std::optional<Connection> found;
    std::lock_guard<std::mutex> lock(mutex_);
    DropOld(closing);
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (!(idle_[i].key == key)) continue;
      found.emplace(std::move(idle_[i].connection));
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    return found;
  }

  // Keeps the connection for a later Take; beyond the bound the oldest kept one is closed.
  void Give(const ConnectionKey& key, Connection connection) {
    std::vector<Idle> closing;
    std::lock_guard<std::mutex> lock(mutex_);
    DropOld(closing);
    if (most_ == 0) {
      closing.push_back({key, std::move(connection), Clock::now()});
      return;
    }
    if (idle_.size() >= most_) {
      closing.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    idle_.push_back({key, std::move(connection), Clock::now()});
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    ConnectionKey key;
    Connection connection;
    Clock::time_point since;
  };

  // Moves the connections past their time into `closing`, which the caller destroys after
  // the lock is released (it is declared before the lock).
  void DropOld(std::vector<Idle>& closing) {
    const auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      if (now - idle_[i].since >= keepFor_)
        closing.push_back(std::move(idle_[i]));
      else if (kept != i)
        idle_[kept++] = std::move(idle_[i]);
      else
        ++kept;
    }
    while (idle_.size() > kept) idle_.pop_back();
  }

  const std::size_t most_;
  const Clock::duration keepFor_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
};

}  // namespace zorulua
