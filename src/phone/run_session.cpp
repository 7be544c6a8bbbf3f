#include "phone/run_session.h"

#include <algorithm>
#include <cctype>

#include "net/local_ip.h"

namespace zorulua {

// The button pairs are set with the lock held, so that each pair is one step against the
// others; the front-end's calls only post, so they never wait on the thread that may be
// waiting here.

RunSession::RunSession(const SharedText& deviceIp, Workers& workers)
    : deviceIp_(deviceIp), workers_(workers) {}

RunSession::Loop RunSession::RunStarted(FrontEnd& ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++epoch_;
  ui.SetButtonDisabled(ToolbarButton::kStop, false);
  ui.SetButtonDisabled(ToolbarButton::kRun, true);
  // A former loop that is still between its poll and its check no longer acts from here.
  ++generation_;
  ++loops_;
  ++stop_;          // a Stop still trying would stop the new run
  silent_ = false;  // a new run: the Run road has just heard the phone
  outcome_ = RunOutcome::kFollowing;
  ownRun_ = true;
  stopUnconfirmed_ = false;
  zeroes_ = 0;
  fault_ = EndFault::kNone;
  // The script may have ended, and said so, before "launch_script_file" was answered.
  if (!endedToken_.empty() && endedToken_ == runToken_.Get()) EndMessageEnds(ui);
  changed_.notify_all();
  return Loop{generation_};
}

void RunSession::Stopped(FrontEnd& ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  StoppedLocked(ui);
}

unsigned RunSession::StopStarting() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stop_;
  stopAwaited_ = stop_;
  changed_.notify_all();
  return stop_;
}

void RunSession::CancelStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stop_;
  changed_.notify_all();
}

bool RunSession::StopPending(unsigned stop, FrontEnd& ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop != stop_) return false;
  // From here on the phone may have missed the Stop: its own end is its own again.
  stopAwaited_ = 0;
  stopUnconfirmed_ = true;
  ++epoch_;
  outcome_ = RunOutcome::kStopped;
  ui.SetButtonDisabled(ToolbarButton::kStop, false);
  ui.SetButtonDisabled(ToolbarButton::kRun, true);
  changed_.notify_all();
  return true;
}

bool RunSession::StopWait(unsigned stop, std::chrono::milliseconds pause) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, pause, [&] { return stop != stop_; });
  return stop == stop_;
}

bool RunSession::StopConfirmed(unsigned stop, const std::string& line, FrontEnd& ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop != stop_) return false;
  ui.OutputLog(line);
  StoppedLocked(ui);
  return true;
}

bool RunSession::StopUnconfirmed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopUnconfirmed_;
}

void RunSession::StoppedLocked(FrontEnd& ui) {
  stopAwaited_ = 0;
  stopUnconfirmed_ = false;
  ++epoch_;
  outcome_ = RunOutcome::kStopped;
  ui.SetButtonDisabled(ToolbarButton::kRun, false);
  ui.SetButtonDisabled(ToolbarButton::kStop, true);
  SetSilent(false, ui);
  changed_.notify_all();
}

RunSession::Poll RunSession::PollStarting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Poll{epoch_, 0, false};
}

RunSession::Poll RunSession::PollStarting(const Loop& loop) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Poll{epoch_, loop.generation, true};
}

namespace {

// "No script runs" answers in a row, at the monitor's pace, before a missing end message
// counts as missing.
constexpr int kZeroesBeforeNoEnd = 3;

}  // namespace

std::string NamedScript(std::string_view message) {
  const std::size_t dot = message.rfind(".lua");
  if (dot == std::string_view::npos) return "";
  const std::size_t end = dot + 4;
  if (end < message.size() &&
      (std::isalnum(static_cast<unsigned char>(message[end])) || message[end] == '_'))
    return "";
  std::size_t start = dot;
  while (start > 0 &&
         std::string_view(" :/\\\"'(").find(message[start - 1]) == std::string_view::npos &&
         static_cast<unsigned char>(message[start - 1]) >= 0x20)
    --start;
  // A full-width colon (U+FF1A) in front of the name.
  std::string_view name = message.substr(start, end - start);
  if (name.size() > 200) name = name.substr(name.size() - 200);
  const std::size_t wide = name.rfind("\xEF\xBC\x9A");
  return std::string(wide == std::string_view::npos ? name : name.substr(wide + 3));
}

void RunSession::PollUnanswered(const Poll& poll, FrontEnd& ui) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch_ != poll.epoch) return;
  if (poll.ofLoop && !GoesOn(Loop{poll.generation})) return;
  // A phone out of reach for a while (a Wi-Fi drop) may still run the script and end it
  // later: following goes on, and the monitor asks again with a longer pause.
  if (Follows()) SetSilent(true, ui);
}

void RunSession::PollAnswered(const Poll& poll, const std::string& code, FrontEnd& ui,
                              const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch_ != poll.epoch) return;
  if (poll.ofLoop && !GoesOn(Loop{poll.generation})) return;
  SetSilent(false, ui);
  if (code == "1") {
    // The phone has answered that it cannot tell: asking on would hear the same.
    if (Follows()) {
      ++epoch_;
      outcome_ = RunOutcome::kCannotTell;
      changed_.notify_all();
    }
    return;
  }
  if (code == "0") {
    const bool stopAwaited = stopAwaited_ != 0 && stopAwaited_ == stop_;
    const bool endDue = Follows() && ownRun_ && wrapped_ && !stopAwaited &&
                        (endedToken_.empty() || endedToken_ != runToken_.Get());
    if (!endDue) {
      EndedOnPhone(ui);
    } else if (++zeroes_ < kZeroesBeforeNoEnd) {
      // The end message goes out before the script ends, but it may still be on its way
      // (a post the phone gave up on still goes out of its socket), or its handling here a
      // moment behind this answer: the next polls decide.
    } else {
      EndedWithoutEnd(ui);
    }
  } else {
    zeroes_ = 0;
    ui.SetButtonDisabled(ToolbarButton::kStop, false);
    ui.SetButtonDisabled(ToolbarButton::kRun, true);
    const std::string named = ownRun_ && Follows() ? NamedScript(message) : std::string();
    if (!named.empty() && named != kUploadFileName) {
      // Someone started another script there: its end would pass for ours.
      ui.OutputLog("手机上运行的是另一个脚本: " + named + ",不再跟踪本次运行");
      outcome_ = RunOutcome::kOtherScript;
    }
  }
  changed_.notify_all();
}

void RunSession::EndedWithoutEnd(FrontEnd& ui) {
  ui.SetButtonDisabled(ToolbarButton::kRun, false);
  ui.SetButtonDisabled(ToolbarButton::kStop, true);
  outcome_ = RunOutcome::kEndedOnPhone;
  if (!heard_) {
    fault_ = EndFault::kNeverReached;
    std::string others;
    for (const std::string& ip : LocalIpList())
      if (ip != localIp_) others += (others.empty() ? "" : ", ") + ip;
    // A quiet script ended by someone on the phone leaves the same trace: the line names
    // both causes, the address first, since that one the user can mend here.
    ui.OutputLog(
        "脚本已在手机上结束,但没有收到它的任何消息:手机可能连不上本机地址 " +
        (localIp_.empty() ? std::string("(空)") : localIp_) +
        (others.empty() ? std::string("(本机没有其他地址)") : "(本机的其他地址: " + others + ")"));
    return;
  }
  fault_ = EndFault::kNoEndMessage;
  ui.OutputLog("脚本已在手机上结束,但没有收到它的结束消息(手机可能重启过,或脚本在手机上被结束)");
}

void RunSession::UploadSent(bool wrapped, const std::string& localIp) {
  std::lock_guard<std::mutex> lock(mutex_);
  wrapped_ = wrapped;
  localIp_ = localIp;
  heard_ = false;
}

void RunSession::PostHeard() {
  std::lock_guard<std::mutex> lock(mutex_);
  heard_ = true;
}

EndFault RunSession::Fault() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_;
}

void RunSession::SetSilent(bool silent, FrontEnd& ui) {
  if (silent_ == silent) return;
  silent_ = silent;
  ui.PhoneAnswering(deviceIp_.Get(), !silent);
}

void RunSession::EndedOnPhone(FrontEnd& ui) {
  ui.SetButtonDisabled(ToolbarButton::kRun, false);
  ui.SetButtonDisabled(ToolbarButton::kStop, true);
  // While Stop waits for its answer, the end the phone reports is most likely the Stop's
  // doing: the Stop's own line says so a moment later, not "脚本运行结束" before it.
  const bool stopAwaited = stopAwaited_ != 0 && stopAwaited_ == stop_;
  if (Follows() && !stopAwaited) {
    ui.OutputLog("脚本运行结束");
    outcome_ = RunOutcome::kEndedOnPhone;
  }
}

void RunSession::EndMessageEnds(FrontEnd& ui) {
  if (Follows() && undelivered_ > 0)
    ui.OutputLog(std::to_string(undelivered_) + " 行日志未送达,见手机日志");
  EndedOnPhone(ui);
}

RunEnd RunSession::EndPosted(std::string_view path, std::string_view body, FrontEnd& ui) {
  const std::string token = runToken_.Get();
  const RunEndMessage message = ReadRunEndMessage(path, body, token);
  const RunEnd end = message.outcome;
  if (end == RunEnd::kNone) return end;
  std::lock_guard<std::mutex> lock(mutex_);
  // The phone posts its end once; a repeat (or a replay) changes nothing.
  heard_ = true;
  if (endedToken_ == token) return end;
  endedToken_ = token;
  end_ = end;
  if (fault_ != EndFault::kNone && !Follows()) {
    // Later than the polls waited for it: the run did end as a script ends.
    fault_ = EndFault::kNone;
    ui.OutputLog("结束消息迟到,脚本已正常结束");
  }
  // The phone sends its end after every line it could: what has not come by now stays
  // on the phone.
  undelivered_ = 0;
  if (message.lastLine) {
    const std::uint64_t shown = shownToken_ == token ? shown_.Count() : 0;
    undelivered_ = *message.lastLine - std::min(shown, *message.lastLine);
  }
  if (Follows()) {
    // Any answer still under way describes the phone from before the end.
    ++epoch_;
    // The phone has been heard: the caption no longer waits for the monitor's next poll.
    SetSilent(false, ui);
    EndMessageEnds(ui);
  }
  changed_.notify_all();
  return end;
}

std::uint64_t RunSession::UndeliveredLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !endedToken_.empty() && endedToken_ == runToken_.Get() ? undelivered_ : 0;
}

RunEnd RunSession::EndMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !endedToken_.empty() && endedToken_ == runToken_.Get() ? end_ : RunEnd::kNone;
}

RunSession::LineShown RunSession::SequencedLine(const LogSequence& sequence, bool whole) {
  // Only the token drawn for this session's upload counts, so a post can hide lines only of
  // a run whose token its sender knows, and what is remembered is one run's per phone.
  const std::string token = runToken_.Get();
  if (token.empty() || sequence.token != token) return LineShown::kNotThisRun;
  std::lock_guard<std::mutex> lock(mutex_);
  heard_ = true;
  if (shownToken_ != token) {
    shownToken_ = token;
    shown_ = ShownSequences();
  }
  if (shown_.Shown(sequence.number)) return LineShown::kAgain;
  if (whole) shown_.Remember(sequence.number);
  return LineShown::kFirst;
}

std::optional<RunSession::Loop> RunSession::AdoptRun(const Poll& poll) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch_ != poll.epoch || Follows()) return std::nullopt;
  ++generation_;
  ++loops_;
  silent_ = false;
  outcome_ = RunOutcome::kFollowing;
  // Not ours: whatever script it is, and no end message is due.
  ownRun_ = false;
  wrapped_ = false;
  zeroes_ = 0;
  fault_ = EndFault::kNone;
  changed_.notify_all();
  return Loop{generation_};
}

bool RunSession::LoopGoesOn(const Loop& loop) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return GoesOn(loop);
}

bool RunSession::Pause(const Loop& loop, std::chrono::milliseconds pause) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, pause, [&] { return !GoesOn(loop); });
  return GoesOn(loop);
}

void RunSession::LoopEnded(const Loop&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loops_ > 0) --loops_;
  changed_.notify_all();
}

void RunSession::EndFollowing() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A start-up poll still under way must not start following after this, nor a Stop go
  // on trying.
  ++epoch_;
  ++stop_;
  if (Follows()) outcome_ = RunOutcome::kGivenUp;
  changed_.notify_all();
}

bool RunSession::WaitUntilLoopsEnded(std::chrono::milliseconds bound) const {
  // A bound beyond a day stands for "as long as it takes" and must not overflow the clock.
  bound = std::min<std::chrono::milliseconds>(bound, std::chrono::hours(24));
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return loops_ == 0; });
}

bool RunSession::Following() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Follows();
}

bool RunSession::PhoneAnswers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !silent_;
}

int RunSession::LoopCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loops_;
}

RunOutcome RunSession::Outcome() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcome_;
}

}  // namespace zorulua
