// When the device window moves the replies that wait for it into its list. Each move costs the
// window a fixed price that does not shrink with the number of replies (the list's scroll bars
// and one repaint: about 30 ms under Wine), so during a burst few large moves beat many small
// ones: the window stays free for the user, and the threads that receive the replies are not
// slowed by it. The first reply after a quiet spell is shown at once; during a burst the
// replies are moved when it pauses, and at least every kLongestWait while it goes on.
#pragma once
#include <chrono>

namespace zorulua {

struct ReplyPacing {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kFrame{16};         // never two moves within one frame
  static constexpr Ms kPause{8};          // no reply for this long: the burst has paused
  static constexpr Ms kLongestWait{100};  // a long burst is still shown this often

  // How long to wait before the next move; zero: move now. lastMove: when the replies were
  // last moved (the epoch when never); firstWaiting and lastWaiting: when the oldest and the
  // newest waiting reply arrived.
  static Ms WaitBeforeMove(Clock::time_point now, Clock::time_point lastMove,
                           Clock::time_point firstWaiting, Clock::time_point lastWaiting) {
    const auto sinceMove = now - lastMove;
    if (sinceMove < kFrame) return Ceil(kFrame - sinceMove);
    if (firstWaiting - lastMove >= kLongestWait) return Ms{0};  // a new burst: its first at once
    if (now - lastWaiting >= kPause || sinceMove >= kLongestWait) return Ms{0};
    const auto untilPause = kPause - (now - lastWaiting), untilLongest = kLongestWait - sinceMove;
    return Ceil(untilPause < untilLongest ? untilPause : untilLongest);
  }

 private:
  static Ms Ceil(Clock::duration d) { return std::chrono::ceil<Ms>(d); }
};

}  // namespace zorulua
