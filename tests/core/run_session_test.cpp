#include "phone/run_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/recording_front_end.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A poll in the tables: the phone's code, or kNoAnswer for an exchange that failed.
const std::string kNoAnswer = "(no answer)";

void Answer(RunSession& session, const RunSession::Poll& poll, const std::string& code,
            FrontEnd& ui) {
  if (code == kNoAnswer)
    session.PollUnanswered(poll, ui);
  else
    session.PollAnswered(poll, code, ui);
}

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
      // A phone that does not answer may still run the script: following goes on.
      {"lost", {"2", kNoAnswer}, RunOutcome::kFollowing, {}, true},
      {"lost, then back and running",
       {kNoAnswer, kNoAnswer, "2"},
       RunOutcome::kFollowing,
       {},
       true},
      // The phone's own "1": it answered that the question failed, so asking ends; the
      // buttons stay as they are.
      {"the phone's own 1", {"2", "1"}, RunOutcome::kCannotTell, {}, false},
      {"lost, then the phone's own 1", {kNoAnswer, "1"}, RunOutcome::kCannotTell, {}, false},
      // The loop's later polls no longer count, so the line comes once.
      {"ended, then asked again", {"0", "0"}, RunOutcome::kEndedOnPhone, {"脚本运行结束"}, false},
      {"lost, then ended", {kNoAnswer, "0"}, RunOutcome::kEndedOnPhone, {"脚本运行结束"}, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    SharedText ip("10.0.0.2");
    zorulua::Workers workers;
    RunSession session(ip, workers);
    testsupport::RecordingFrontEnd ui;
    EXPECT_EQ(session.Outcome(), RunOutcome::kNotStarted);
    const RunSession::Loop loop = session.RunStarted(ui);
    for (const std::string& code : c.codes) Answer(session, session.PollStarting(loop), code, ui);
    EXPECT_EQ(session.Outcome(), c.outcome);
    EXPECT_EQ(ui.Logs(), c.logs);
    EXPECT_EQ(session.LoopGoesOn(loop), c.goesOn);
    EXPECT_EQ(session.Following(), c.goesOn);
  }
}

// With the wrapper the run's end message is due before the phone says no script runs: an
// end without it (the phone restarted, a third host's "recycle") is told as such, and a
// running answer that names another script ends following. Without the wrapper "0" is the
// end, as always.
TEST(RunSession, AnEndWithoutTheEndMessageIsNoNormalEnd) {
  struct Step {
    enum { kPoll, kEnd, kLine } what;
    std::string code;  // the poll's code
    std::string message = "";
  };
  struct Case {
    const char* name;
    bool wrapped;
    std::vector<Step> steps;
    RunOutcome outcome;
    EndFault fault;
    std::string lastLog;  // what the last line starts with, "" for none
  };
  const Case cases[] = {
      {"no wrapper: 0 ends",
       false,
       {{Step::kPoll, "0"}},
       RunOutcome::kEndedOnPhone,
       EndFault::kNone,
       "脚本运行结束"},
      {"one 0 waits for the end message",
       true,
       {{Step::kLine, ""}, {Step::kPoll, "0"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
      {"end message after the first 0",
       true,
       {{Step::kLine, ""}, {Step::kPoll, "0"}, {Step::kEnd, ""}, {Step::kPoll, "0"}},
       RunOutcome::kEndedOnPhone,
       EndFault::kNone,
       "脚本运行结束"},
      {"two 0 still wait",
       true,
       {{Step::kLine, ""}, {Step::kPoll, "0"}, {Step::kPoll, "0"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
      {"three 0 without it, lines came",
       true,
       {{Step::kLine, ""}, {Step::kPoll, "0"}, {Step::kPoll, "0"}, {Step::kPoll, "0"}},
       RunOutcome::kEndedOnPhone,
       EndFault::kNoEndMessage,
       "脚本已在手机上结束,但没有收到它的结束消息"},
      {"three 0 and nothing ever came",
       true,
       {{Step::kPoll, "0"}, {Step::kPoll, "0"}, {Step::kPoll, "0"}},
       RunOutcome::kEndedOnPhone,
       EndFault::kNeverReached,
       "脚本已在手机上结束,但没有收到它的任何消息:手机可能连不上本机地址 10.0.0.1"},
      {"an end message later still than that takes the fault back",
       true,
       {{Step::kPoll, "0"}, {Step::kPoll, "0"}, {Step::kPoll, "0"}, {Step::kEnd, ""}},
       RunOutcome::kEndedOnPhone,
       EndFault::kNone,
       "结束消息迟到,脚本已正常结束"},
      {"a running answer between starts afresh",
       true,
       {{Step::kLine, ""},
        {Step::kPoll, "0"},
        {Step::kPoll, "0"},
        {Step::kPoll, "2"},
        {Step::kPoll, "0"},
        {Step::kPoll, "0"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
      {"another script runs there",
       true,
       {{Step::kPoll, "2", "脚本正在运行: other.lua"}},
       RunOutcome::kOtherScript,
       EndFault::kNone,
       "手机上运行的是另一个脚本: other.lua"},
      {"ours by its path",
       true,
       {{Step::kPoll, "2", "running /sdcard/lua/Zoru_test.lua"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
      {"a message that names no script",
       true,
       {{Step::kPoll, "2", "脚本正在运行"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
      {"not a Lua file name",
       true,
       {{Step::kPoll, "2", "x.luac runs"}},
       RunOutcome::kFollowing,
       EndFault::kNone,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedText ip("10.0.0.2");
    zorulua::Workers workers;
    RunSession session(ip, workers);
    testsupport::RecordingFrontEnd ui;
    session.RunToken().Set(kToken);
    session.UploadSent(c.wrapped, "10.0.0.1");
    const RunSession::Loop loop = session.RunStarted(ui);
    for (const Step& step : c.steps) {
      if (step.what == Step::kPoll)
        session.PollAnswered(session.PollStarting(loop), step.code, ui, step.message);
      else if (step.what == Step::kEnd)
        session.EndPosted("/nEnd", kToken + " ok", ui);
      else
        session.SequencedLine(LogSequence{kToken, 1, ""}, true);
    }
    EXPECT_EQ(session.Outcome(), c.outcome);
    EXPECT_EQ(session.Fault(), c.fault);
    const Strings logs = ui.Logs();
    if (c.lastLog.empty())
      EXPECT_TRUE(logs.empty()) << logs.back();
    else
      EXPECT_TRUE(!logs.empty() && logs.back().starts_with(c.lastLog))
          << (logs.empty() ? "" : logs.back());
  }
}

// Stop pressed while a poll is under way: the phone's "not running" (or the run's end
// message) is the Stop's doing, and the Stop's own answer says so; "脚本运行结束" before
// "脚本已停止" would tell the user the script ended by itself. A new Run ends the wait.
TEST(RunSession, AnEndWhileStopAwaitsItsAnswerIsTheStops) {
  SharedText ip("10.0.0.2");
  zorulua::Workers workers;
  RunSession session(ip, workers);
  testsupport::RecordingFrontEnd ui;
  session.RunToken().Set(kToken);
  const RunSession::Loop loop = session.RunStarted(ui);
  const RunSession::Poll underWay = session.PollStarting(loop);
  session.StopStarting();
  session.PollAnswered(underWay, "0", ui);
  session.EndPosted("/nEnd", kToken + " ok", ui);
  EXPECT_EQ(ui.Logs(), Strings{});
  EXPECT_EQ(session.Outcome(), RunOutcome::kFollowing) << "until the Stop's answer";
  session.Stopped(ui);
  EXPECT_EQ(session.Outcome(), RunOutcome::kStopped);
  EXPECT_FALSE(session.LoopGoesOn(loop));
  EXPECT_EQ(ui.Logs(), Strings{});

  // A Stop that a new Run cancelled waits for nothing: the new run's end is its own.
  session.RunToken().Set("");
  session.StopStarting();
  const RunSession::Loop next = session.RunStarted(ui);
  session.PollAnswered(session.PollStarting(next), "0", ui);
  EXPECT_EQ(ui.Logs(), Strings{"脚本运行结束"});
}

// The phone's silence is told once when it begins and once when it ends, and only while a
// run is followed; Stop forgets it.
TEST(RunSession, SilenceIsToldOnceEachWay) {
  SharedText ip("10.0.0.2");
  zorulua::Workers workers;
  RunSession session(ip, workers);
  testsupport::RecordingFrontEnd ui;
  session.PollUnanswered(session.PollStarting(), ui);  // no run followed: nothing
  EXPECT_TRUE(session.PhoneAnswers());
  const RunSession::Loop loop = session.RunStarted(ui);
  ui.Clear();
  for (const std::string& code : {kNoAnswer, kNoAnswer, kNoAnswer, std::string("2"), kNoAnswer})
    Answer(session, session.PollStarting(loop), code, ui);
  EXPECT_EQ(ui.Events(),
            (Strings{"phone:10.0.0.2:silent", "phone:10.0.0.2:answering", "button:2:enabled",
                     "button:1:disabled", "phone:10.0.0.2:silent"}));
  EXPECT_FALSE(session.PhoneAnswers());
  ui.Clear();
  session.Stopped(ui);
  EXPECT_EQ(ui.Events(),
            (Strings{"button:1:enabled", "button:2:disabled", "phone:10.0.0.2:answering"}));
  EXPECT_TRUE(session.PhoneAnswers());

  // The run's end message while the phone seems silent: it has been heard.
  session.RunToken().Set(kToken);
  const RunSession::Loop next = session.RunStarted(ui);
  session.PollUnanswered(session.PollStarting(next), ui);
  ui.Clear();
  session.EndPosted("/nEnd", kToken + " ok", ui);
  EXPECT_EQ(ui.Events(), (Strings{"phone:10.0.0.2:answering", "button:1:enabled",
                                  "button:2:disabled", "log:脚本运行结束"}));
}

// An answer that was under way while Run or Stop set the buttons, or that belongs to a loop
// a newer Run replaced, must not touch the buttons or the run.
TEST(RunSession, StaleAnswersAreDropped) {
  SharedText ip("10.0.0.2");
  zorulua::Workers workers;
  RunSession session(ip, workers);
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
  zorulua::Workers workers;
  RunSession session(ip, workers);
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
  Workers workers;
  RunSession a(ipA, workers), b(ipB, workers);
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

// The run's own end message against the polls, in each order: the end line comes once, the
// buttons end idle, and only this run's token counts.
TEST(RunSession, EndMessageEndsTheRunOnce) {
  struct Step {
    enum { kEnd, kPoll, kRun, kStop } what;
    std::string text;  // the end message's body, or the poll's code
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    RunOutcome outcome;
    int endLines;
    RunEnd end;
  };
  const std::string ok = kToken + " ok";
  const std::string error = kToken + " error";
  const Case cases[] = {
      {"end while following",
       {{Step::kRun, ""}, {Step::kEnd, ok}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
      {"error end",
       {{Step::kRun, ""}, {Step::kEnd, error}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kError},
      {"end, then the poll's 0",
       {{Step::kRun, ""}, {Step::kEnd, ok}, {Step::kPoll, "0"}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
      {"the poll's 0, then the end",
       {{Step::kRun, ""}, {Step::kPoll, "0"}, {Step::kEnd, ok}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
      {"end sent twice",
       {{Step::kRun, ""}, {Step::kEnd, ok}, {Step::kEnd, ok}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
      // A script that ends at once may say so before "launch_script_file" is answered.
      {"end before the run is started",
       {{Step::kEnd, ok}, {Step::kRun, ""}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
      {"another run's token",
       {{Step::kRun, ""}, {Step::kEnd, "ffffffffffffffffffffffffffffffff ok"}},
       RunOutcome::kFollowing,
       0,
       RunEnd::kNone},
      {"token cut short",
       {{Step::kRun, ""}, {Step::kEnd, kToken.substr(0, 31) + " ok"}},
       RunOutcome::kFollowing,
       0,
       RunEnd::kNone},
      {"end after Stop",
       {{Step::kRun, ""}, {Step::kStop, ""}, {Step::kEnd, ok}},
       RunOutcome::kStopped,
       0,
       RunEnd::kOk},
      {"phone silent, then the end",
       {{Step::kRun, ""}, {Step::kPoll, kNoAnswer}, {Step::kEnd, ok}},
       RunOutcome::kEndedOnPhone,
       1,
       RunEnd::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedText ip("10.0.0.2");
    zorulua::Workers workers;
    RunSession session(ip, workers);
    session.RunToken().Set(kToken);
    testsupport::RecordingFrontEnd ui;
    RunSession::Loop loop;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::kEnd:
          session.EndPosted("/nEnd", step.text, ui);
          break;
        case Step::kPoll:
          Answer(session, session.PollStarting(loop), step.text, ui);
          break;
        case Step::kRun:
          loop = session.RunStarted(ui);
          break;
        case Step::kStop:
          session.Stopped(ui);
          break;
      }
    }
    EXPECT_EQ(session.Outcome(), c.outcome);
    const Strings logs = ui.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), c.endLines);
    EXPECT_EQ(session.EndMessage(), c.end);
    if (c.endLines == 1) {
      EXPECT_EQ(ui.Buttons().back(), "2:disabled");
    }
    EXPECT_EQ(session.LoopGoesOn(loop), c.outcome == RunOutcome::kFollowing);
  }
}

// The end message names the run's last line: the lines that never came whole are counted
// in one line before the end; repeats and cut lines do not count as come.
TEST(RunSession, EndMessageCountsTheLinesThatNeverCame) {
  struct Line {
    std::uint64_t number;
    bool whole;
  };
  const struct {
    const char* name;
    std::vector<Line> lines;
    std::string end;
    bool endBeforeRun;
    std::uint64_t undelivered;
  } cases[] = {
      {"all came", {{1, true}, {2, true}}, " ok 2", false, 0},
      {"a gap and a repeat", {{1, true}, {2, true}, {2, true}, {4, true}}, " ok 5", false, 2},
      {"a cut line", {{1, false}, {2, true}}, " error 2", false, 1},
      {"none came", {}, " ok 3", false, 3},
      {"the short form does not say", {}, " ok", false, 0},
      {"end before the run is started", {{1, true}}, " ok 4", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedText ip("10.0.0.2");
    zorulua::Workers workers;
    RunSession session(ip, workers);
    session.RunToken().Set(kToken);
    testsupport::RecordingFrontEnd ui;
    if (!c.endBeforeRun) session.RunStarted(ui);
    for (const Line& l : c.lines) session.SequencedLine({kToken, l.number, ""}, l.whole);
    session.EndPosted("/nEnd", kToken + c.end, ui);
    if (c.endBeforeRun) session.RunStarted(ui);
    EXPECT_EQ(session.UndeliveredLines(), c.undelivered);
    Strings expected;
    if (c.undelivered > 0)
      expected.push_back(std::to_string(c.undelivered) + " 行日志未送达,见手机日志");
    expected.push_back("脚本运行结束");
    EXPECT_EQ(ui.Logs(), expected);
  }
}

// A poll that was asked before the end message and answered after it ("still running": the
// phone had not yet noticed) must not set the running pair again; a new run's token makes
// the old end message count for nothing.
TEST(RunSession, EndMessageOutrunsAPollUnderWay) {
  SharedText ip("10.0.0.2");
  zorulua::Workers workers;
  RunSession session(ip, workers);
  session.RunToken().Set(kToken);
  testsupport::RecordingFrontEnd ui;
  const RunSession::Loop loop = session.RunStarted(ui);
  const RunSession::Poll asked = session.PollStarting(loop);
  const RunSession::Poll single = session.PollStarting();
  EXPECT_EQ(session.EndPosted("/nLog", kToken + " ok", ui), RunEnd::kNone);  // a log line
  EXPECT_EQ(session.EndPosted("/nEnd", kToken + " ok", ui), RunEnd::kOk);
  ui.Clear();
  session.PollAnswered(asked, "2", ui);
  session.PollAnswered(single, "2", ui);
  EXPECT_EQ(ui.Events(), Strings{});

  session.RunToken().Set("another run");
  EXPECT_EQ(session.EndMessage(), RunEnd::kNone);
  const RunSession::Loop next = session.RunStarted(ui);
  EXPECT_TRUE(session.LoopGoesOn(next));
}

// The monitor's "0" and the end message racing on two threads: one line, every time.
TEST(RunSession, EndMessageAndPollRaceWriteOneLine) {
  for (int round = 0; round < 200; ++round) {
    SharedText ip("10.0.0.2");
    zorulua::Workers workers;
    RunSession session(ip, workers);
    session.RunToken().Set(kToken);
    testsupport::RecordingFrontEnd ui;
    const RunSession::Loop loop = session.RunStarted(ui);
    std::atomic<bool> go{false};
    std::thread poll([&] {
      const RunSession::Poll asked = session.PollStarting(loop);
      while (!go) std::this_thread::yield();
      session.PollAnswered(asked, "0", ui);
    });
    std::thread end([&] {
      while (!go) std::this_thread::yield();
      session.EndPosted("/nEnd", kToken + " ok", ui);
    });
    go = true;
    poll.join();
    end.join();
    const Strings logs = ui.Logs();
    ASSERT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), 1) << round;
    ASSERT_EQ(ui.Buttons().back(), "2:disabled") << round;
  }
}

}  // namespace
}  // namespace zorulua
