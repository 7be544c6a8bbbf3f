#include "device/run_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/recording_front_end.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct AnswerCase {
  const char* name;
  Strings codes;  // the loop's poll answers, in order
  RunOutcome outcome;
  Strings logs;
  bool goesOn;
};

TEST(RunSession, LoopAnswersDecideTheOutcome) {
  const AnswerCase cases[] = {
      {"still running", {"2", "7"}, RunOutcome::kFollowing, {}, true},
      {"ended", {"2", "0"}, RunOutcome::kEndedOnPhone, {"脚本运行结束"}, false},
      {"lost", {"2", "1"}, RunOutcome::kPhoneLost, {}, false},
      // The loop's later polls no longer count, so the line comes once.
      {"ended, then asked again", {"0", "0"}, RunOutcome::kEndedOnPhone, {"脚本运行结束"}, false},
      {"lost, then ended", {"1", "0"}, RunOutcome::kPhoneLost, {}, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    SharedText ip("10.0.0.2");
    RunSession session(ip);
    testsupport::RecordingFrontEnd ui;
    EXPECT_EQ(session.Outcome(), RunOutcome::kNotStarted);
    const RunSession::Loop loop = session.RunStarted(ui);
    for (const std::string& code : c.codes)
      session.PollAnswered(session.PollStarting(loop), code, ui);
    EXPECT_EQ(session.Outcome(), c.outcome);
    EXPECT_EQ(ui.Logs(), c.logs);
    EXPECT_EQ(session.LoopGoesOn(loop), c.goesOn);
    EXPECT_EQ(session.Following(), c.goesOn);
  }
}

// An answer that was under way while Run or Stop set the buttons, or that belongs to a loop
// a newer Run replaced, must not touch the buttons or the run.
TEST(RunSession, StaleAnswersAreDropped) {
  SharedText ip("10.0.0.2");
  RunSession session(ip);
  testsupport::RecordingFrontEnd ui;
  const RunSession::Loop first = session.RunStarted(ui);
  const RunSession::Poll ofFirst = session.PollStarting(first);
  const RunSession::Poll single = session.PollStarting();
  const RunSession::Loop second = session.RunStarted(ui);
  EXPECT_FALSE(session.LoopGoesOn(first));
  ui.Clear();
  session.PollAnswered(ofFirst, "0", ui);
  session.PollAnswered(single, "0", ui);
  EXPECT_EQ(ui.Events(), Strings{});
  EXPECT_TRUE(session.LoopGoesOn(second));

  const RunSession::Poll beforeStop = session.PollStarting(second);
  session.Stopped(ui);
  session.PollAnswered(beforeStop, "2", ui);
  EXPECT_EQ(ui.Buttons(), (Strings{"1:enabled", "2:disabled"}));
  EXPECT_EQ(session.Outcome(), RunOutcome::kStopped);
  // A single poll after Stop still sets the buttons as the phone says, without a line.
  session.PollAnswered(session.PollStarting(), "2", ui);
  EXPECT_EQ(ui.Buttons(), (Strings{"1:enabled", "2:disabled", "2:enabled", "1:disabled"}));
  EXPECT_EQ(ui.Logs(), Strings{});
}

TEST(RunSession, WaitForTheLoopsIsBoundedAndWokenByTheirEnd) {
  SharedText ip("10.0.0.2");
  RunSession session(ip);
  testsupport::RecordingFrontEnd ui;
  EXPECT_TRUE(session.WaitUntilLoopsEnded(0ms));  // none started

  const RunSession::Loop loop = session.RunStarted(ui);
  EXPECT_FALSE(session.WaitUntilLoopsEnded(50ms));  // one that never ends holds no one for good
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    session.LoopEnded(loop);
  });
  EXPECT_TRUE(session.WaitUntilLoopsEnded(10s));
  EXPECT_EQ(session.LoopCount(), 0);
  ender.join();
  session.LoopEnded(loop);  // a second end does not make the count go below nothing
  EXPECT_EQ(session.LoopCount(), 0);
}

// One session per phone: stopping or giving up one leaves the other's run and pause alone,
// and a pause is cut short by its own session's Stop.
TEST(RunSession, SessionsOfTwoPhonesAreIndependent) {
  SharedText ipA("10.0.0.2"), ipB("10.0.0.3");
  RunSession a(ipA), b(ipB);
  testsupport::RecordingFrontEnd uiA, uiB;
  const RunSession::Loop loopA = a.RunStarted(uiA);
  const RunSession::Loop loopB = b.RunStarted(uiB);
  EXPECT_EQ(&a.DeviceIp(), &ipA);

  std::atomic<bool> pausedGoesOn{true};
  std::thread pausing([&] { pausedGoesOn = a.Pause(loopA, 30s); });
  std::this_thread::sleep_for(50ms);
  b.Stopped(uiB);
  b.EndFollowing();
  EXPECT_TRUE(a.LoopGoesOn(loopA));
  EXPECT_EQ(uiA.Buttons(), (Strings{"2:enabled", "1:disabled"}));
  a.Stopped(uiA);
  pausing.join();  // woken, not after its 30 s
  EXPECT_FALSE(pausedGoesOn);
  EXPECT_EQ(b.Outcome(), RunOutcome::kStopped);  // giving up after Stop keeps Stop's word
  EXPECT_FALSE(b.LoopGoesOn(loopB));
}

}  // namespace
}  // namespace zorulua
