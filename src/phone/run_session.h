// One phone's run as the toolbar follows it: Run started it, the run-state monitor asks the
// phone about it, Stop or the phone's own answer ends it, and shutdown waits for the monitor
// to leave. Everything that orders these against each other lives here, so there can be one
// session per phone, each with its own monitor.
#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/worker.h"
#include "phone/front_end.h"
#include "phone/packaging.h"
#include "phone/log_sequence.h"

namespace zorulua {

// The script file that a running answer's message names ("脚本正在运行: x.lua", a path
// too), by its base name; "" when the message names no Lua file.
std::string NamedScript(std::string_view message);

// Where the session's last run stands, as far as the phone told.
enum class RunOutcome {
  kNotStarted,    // no run was started in this session
  kFollowing,     // started, and the monitor follows it
  kEndedOnPhone,  // a poll's answer said that no script runs any more
  kStopped,       // Stop was given
  kGivenUp,       // following ended (shutdown) before the phone said anything
  kCannotTell,    // the phone answered "is_running" with code 1: the question failed
  kOtherScript,   // the phone's answer named a script other than the uploaded one
};

// What was wrong with a run's end, as far as the PC can tell (with the error-reporting
// wrapper, whose end message every run that ends by itself sends).
enum class EndFault {
  kNone,
  kNoEndMessage,  // the phone said no script runs, and the run's end message never came
  kNeverReached,  // the same, and not one post of the run ever reached the log port
};

class RunSession {
 public:
  // The phone's address is read at each request, so a new choice applies to the next one.
  // The monitor loops run on `workers`, whose owner joins them before the session goes.
  RunSession(const SharedText& deviceIp, Workers& workers);
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  const SharedText& DeviceIp() const { return deviceIp_; }
  Workers& Executor() const { return workers_; }
  // The token of the last upload to this phone, which that run's end message carries back.
  SharedText& RunToken() { return runToken_; }

  // One monitor loop, as RunStarted handed it out. Only the newest loop acts.
  struct Loop {
    unsigned generation = 0;
  };
  // What a poll's answer is weighed against: Run or Stop set the buttons while the question
  // was under way (the answer may describe the phone as it was before), or the poll's loop
  // is no longer the one followed.
  struct Poll {
    unsigned epoch = 0;
    unsigned generation = 0;
    bool ofLoop = false;
  };

  // "launch_script_file" succeeded: the running pair (Stop enabled, then Run disabled),
  // following starts, and a new loop is counted. The caller runs that loop (and calls
  // LoopEnded for it, also when its thread could not start).
  Loop RunStarted(FrontEnd& ui);
  // Stop, whatever the phone answered: the idle pair (Run enabled, then Stop disabled) and
  // following ends; no poll under way may undo that, and a pausing loop leaves at once.
  void Stopped(FrontEnd& ui);

  // Stop that reaches the phone. StopStarting is taken before "recycle" and cancels any
  // earlier Stop still trying; so do Run (CancelStop, RunStarted) and shutdown. When
  // "recycle" timed out, StopPending ends following but keeps the running pair, since the
  // script may well run on; StopConfirmed writes the line and is Stopped once the phone
  // has answered. Each
  // returns false, and does nothing, when its Stop was cancelled. StopWait pauses between
  // two tries, woken by a cancel.
  unsigned StopStarting();
  void CancelStop();
  bool StopPending(unsigned stop, FrontEnd& ui);
  bool StopWait(unsigned stop, std::chrono::milliseconds pause) const;
  bool StopConfirmed(unsigned stop, const std::string& line, FrontEnd& ui);
  // From a Stop whose "recycle" timed out until the phone has answered one: its script may
  // still run.
  bool StopUnconfirmed() const;

  // The upload of the run about to start: whether it carries the error-reporting wrapper
  // (then its end message is due before the phone reports no script), and the PC address
  // its posts go to, which the line about a phone that never reached the PC names.
  void UploadSent(bool wrapped, const std::string& localIp);
  // A post that carries this session's run token reached the log port.
  void PostHeard();
  EndFault Fault() const;

  // Taken just before a poll's "is_running" question; the answer then goes to PollAnswered.
  Poll PollStarting() const;                  // a single poll (start-up, device choice)
  Poll PollStarting(const Loop& loop) const;  // a poll of the monitor loop
  // The phone's answer, its "code": "0" gives the idle pair and, while following, the line
  // "脚本运行结束" once; "1", the phone's word that the question failed, ends following
  // (kCannotTell) and leaves the buttons as they are, so Stop still works; any other gives
  // the running pair. Nothing happens when the poll went stale (see Poll).
  // With the wrapper, "0" while the run's end message never came is no normal end: after a
  // third such answer in a row (the end message may still be on its way: on a lossy link a
  // post the phone gave up on can arrive seconds later), one line says that the script
  // ended on the phone without its end, or, when no post of the run ever came, that the
  // phone could not reach this PC (EndFault). An end message that comes after that line
  // still counts: the fault is taken back, with a line. A running answer whose message names a
  // script other than the uploaded one ends following of a run this session started, with
  // a line that another script runs there.
  void PollAnswered(const Poll& poll, const std::string& code, FrontEnd& ui,
                    const std::string& message = "");
  // No answer came (the exchange failed): neither the buttons nor the run change, and while
  // following the phone is marked as not answering (the front-end's PhoneAnswering, once)
  // until an answer comes again.
  void PollUnanswered(const Poll& poll, FrontEnd& ui);

  // A post on the log port. When it is the end message of this session's run (the path
  // "/nEnd" and the run's token), following ends at once as a poll's "0" would end it: the
  // idle pair and, while following, "脚本运行结束" once, whichever of the two comes first;
  // a poll under way no longer counts and the pausing loop leaves. An end message that
  // comes before RunStarted (a script that ends at once) is kept for it. Returns what the
  // post says of this session's run: kNone for any other post, also a forged one.
  // When the end message names the run's last line number and lines of the run never came,
  // the line "N 行日志未送达,见手机日志" goes before that end.
  RunEnd EndPosted(std::string_view path, std::string_view body, FrontEnd& ui);
  // What the run's own end message said, kNone until one came for the current token.
  RunEnd EndMessage() const;
  // How many of the run's lines never reached this PC whole, as its end message counts
  // them; 0 before it came, or when it did not say.
  std::uint64_t UndeliveredLines() const;

  // A log line that carries a run's token and the line's number: kNotThisRun unless the
  // token is this session's run's; then kAgain when a line with that number was shown
  // already (the phone posted it again: it never heard that the PC took it), else kFirst.
  // A whole post is remembered as shown; one cut off is shown with its note, and the whole
  // one that the phone sends again must still show.
  enum class LineShown { kNotThisRun, kFirst, kAgain };
  LineShown SequencedLine(const LogSequence& sequence, bool whole);

  // A start-up poll found a script running that no Run of this toolbar started: it is
  // followed from now on like one that was (without an end message: its token is not
  // known), unless Run or Stop set the buttons while the question was under way or a run is
  // already followed. The caller runs the loop handed out, as for RunStarted.
  std::optional<Loop> AdoptRun(const Poll& poll);

  // Whether the loop is still the one followed.
  bool LoopGoesOn(const Loop& loop) const;
  // The loop's pause: returns after `pause`, or as soon as the loop no longer goes on.
  // Returns LoopGoesOn.
  bool Pause(const Loop& loop, std::chrono::milliseconds pause) const;
  void LoopEnded(const Loop& loop);

  // Shutdown: following ends (the buttons stay), so every loop leaves after its current
  // poll, and no answer still under way changes anything.
  void EndFollowing();
  // Waits up to `bound` until no loop runs; true when none does. Any thread, the UI
  // thread included: the loops never wait for it.
  bool WaitUntilLoopsEnded(std::chrono::milliseconds bound) const;

  bool Following() const;  // Outcome() is kFollowing
  // False from the followed run's first unanswered poll until the phone answers again.
  bool PhoneAnswers() const;
  int LoopCount() const;  // loops started and not yet ended
  RunOutcome Outcome() const;

 private:
  bool Follows() const { return outcome_ == RunOutcome::kFollowing; }
  bool GoesOn(const Loop& loop) const { return Follows() && generation_ == loop.generation; }
  // The idle pair and the end line of a run that the phone says has ended.
  void EndedOnPhone(FrontEnd& ui);
  // EndedOnPhone of the run whose end message came, with its count of lines that did not.
  void EndMessageEnds(FrontEnd& ui);
  void SetSilent(bool silent, FrontEnd& ui);
  void StoppedLocked(FrontEnd& ui);
  void EndedWithoutEnd(FrontEnd& ui);

  const SharedText& deviceIp_;
  Workers& workers_;
  SharedText runToken_;
  mutable std::mutex mutex_;
  // Told on every change of outcome_, generation_ and loops_.
  mutable std::condition_variable changed_;
  RunOutcome outcome_ = RunOutcome::kNotStarted;
  unsigned epoch_ = 0;       // moves with every button pair that Run or Stop sets
  unsigned generation_ = 0;  // the newest loop
  int loops_ = 0;
  bool silent_ = false;       // the followed run's phone did not answer the last poll
  unsigned stop_ = 0;         // the newest Stop; moves with every cancel too
  unsigned stopAwaited_ = 0;  // the Stop whose first "recycle" is still unanswered (0: none)
  bool stopUnconfirmed_ = false;
  // The token whose end message came, and what it said.
  std::string endedToken_;
  RunEnd end_ = RunEnd::kNone;
  std::uint64_t undelivered_ = 0;
  bool wrapped_ = false;  // the followed run's upload carries the wrapper
  bool ownRun_ = false;   // the followed run is one that RunStarted began (not adopted)
  bool heard_ = false;    // a post of the run reached the log port
  int zeroes_ = 0;        // "no script runs" answers in a row while the end message was due
  std::string localIp_;   // where the run's posts go
  EndFault fault_ = EndFault::kNone;
  // The lines shown of the run with this token; a new run starts afresh.
  std::string shownToken_;
  ShownSequences shown_;
};

}  // namespace zorulua
