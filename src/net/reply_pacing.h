// When the device window moves the replies that wait for it into its list. A move costs the
// window the list's layout and a repaint (under Wine about 5 ms, and 10 ms more when the
// rows first outgrow the list and its scroll bars appear), whatever the number of replies,
// so a burst is best shown in few moves. A burst after a quiet spell (the answers to a
// broadcast) is taken as soon as it pauses briefly: a rack's replies come back to back, so
// they are all listed in one move, a few milliseconds after the last. Later in a burst the
// replies are taken when it pauses for longer, never two moves within one frame, and no
// reply waits longer than kLongestWait however long the burst goes on.
#pragma once
#include <algorithm>
#include <chrono>

namespace zorulua {

struct ReplyPacing {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kFrame{16};      // never two moves within one frame
  static constexpr Ms kFirstPause{1};  // a new burst: moved once no reply came for this long
  static constexpr Ms kPause{8};       // later in a burst: the same, for this long
  static constexpr Ms kLongestWait{
      100};  // no reply waits longer; and the quiet spell before a burst

  // How long to wait before the next move; zero: move now. lastMove: when the replies were
  // last moved (the epoch when never); firstWaiting and lastWaiting: when the oldest and the
  // newest waiting reply arrived.
  static Ms WaitBeforeMove(Clock::time_point now, Clock::time_point lastMove,
                           Clock::time_point firstWaiting, Clock::time_point lastWaiting) {
    const auto sinceMove = now - lastMove;
    if (sinceMove < kFrame) return Ceil(kFrame - sinceMove);
    const Ms pause = firstWaiting - lastMove >= kLongestWait ? kFirstPause : kPause;
    const auto wait =
        std::min(pause - (now - lastWaiting), Clock::duration(kLongestWait - (now - firstWaiting)));
    return wait.count() > 0 ? Ceil(wait) : Ms{0};
  }

 private:
  static Ms Ceil(Clock::duration d) { return std::chrono::ceil<Ms>(d); }
};

}  // namespace zorulua
