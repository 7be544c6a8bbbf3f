#include "http/idle_connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

using zorulua::ConnectionKey;
using zorulua::IdleConnections;

namespace {

// A connection that says when it is closed, by its number.
struct Fake {
  int id = 0;
  std::function<void(int)> onClose;
  Fake(int i, std::function<void(int)> close) : id(i), onClose(std::move(close)) {}
  Fake(Fake&& other) noexcept : id(other.id), onClose(std::exchange(other.onClose, nullptr)) {}
  Fake& operator=(Fake&& other) noexcept {
    if (this != &other) {
      if (onClose) onClose(id);
      id = other.id;
      onClose = std::exchange(other.onClose, nullptr);
    }
    return *this;
  }
  ~Fake() {
    if (onClose) onClose(id);
  }
};

const ConnectionKey kPhoneA{0x0100007F, 46952};  // 127.0.0.1:46952
const ConnectionKey kPhoneB{0x0200007F, 46952};  // 127.0.0.2, same port
const ConnectionKey kOtherPort{0x0100007F, 46953};

}  // namespace

TEST(IdleConnections, TakeGivesBackOnlyWhatWasKeptForThatPhone) {
  std::vector<int> closed;
  auto close = [&](int id) { closed.push_back(id); };
  IdleConnections<Fake> pool;
  EXPECT_FALSE(pool.Take(kPhoneA));
  pool.Give(kPhoneA, Fake(1, close));
  pool.Give(kPhoneA, Fake(2, close));
  pool.Give(kPhoneB, Fake(3, close));
  EXPECT_FALSE(pool.Take(kOtherPort));
  // The newest first: the older one is the likelier to have been dropped by the phone.
  std::optional<Fake> a = pool.Take(kPhoneA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 2);
  std::optional<Fake> b = pool.Take(kPhoneB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 3);
  EXPECT_FALSE(pool.Take(kPhoneB));
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_TRUE(closed.empty());
}

TEST(IdleConnections, ClosesTheOldestBeyondTheBoundAndWhatOutlivedItsTime) {
  std::vector<int> closed;
  auto close = [&](int id) { closed.push_back(id); };
  {
    IdleConnections<Fake> pool(2);
    pool.Give(kPhoneA, Fake(1, close));
    pool.Give(kPhoneB, Fake(2, close));
    pool.Give(kPhoneA, Fake(3, close));
    EXPECT_EQ(closed, std::vector<int>{1});
    EXPECT_EQ(pool.Size(), 2u);
    std::optional<Fake> a = pool.Take(kPhoneA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 3);
  }
  closed.clear();
  IdleConnections<Fake> none(0);
  none.Give(kPhoneA, Fake(4, close));
  EXPECT_EQ(closed, std::vector<int>{4});
  closed.clear();
  IdleConnections<Fake> expired(8, std::chrono::seconds(0));
  expired.Give(kPhoneA, Fake(5, close));
  EXPECT_FALSE(expired.Take(kPhoneA));
  EXPECT_EQ(closed, std::vector<int>{5});
  EXPECT_EQ(expired.Size(), 0u);
}

// Closing may take long (a round trip under Wine): it must not happen under the pool's lock,
// which a close that asks the pool again shows.
TEST(IdleConnections, ClosesOutsideItsLock) {
  IdleConnections<Fake>* self = nullptr;
  std::vector<std::size_t> sizesSeen;
  auto close = [&](int) { sizesSeen.push_back(self->Size()); };
  IdleConnections<Fake> pool(1, std::chrono::seconds(0));
  self = &pool;
  pool.Give(kPhoneA, Fake(1, close));  // kept, and too old by the next call
  pool.Give(kPhoneA, Fake(2, close));
  EXPECT_FALSE(pool.Take(kPhoneA));
  EXPECT_EQ(sizesSeen.size(), 2u);
}
