#include "phone/run_state_monitor.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "app/worker.h"
#include "base/json_object.h"

namespace zorulua {

namespace {

// The answer's code, "" for an answer that is not JSON (which changes nothing), or none when
// no answer came.
std::optional<std::string> Ask(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                               const RunSession::Poll& poll) {
  const DeviceReply reply = DeviceRequest(session.DeviceIp(), "is_running", "", channel);
  if (!reply.Answered()) {
    session.PollUnanswered(poll, ui);
    return std::nullopt;
  }
  JsonObject json;
  json.Clear();
  if (!json.Parse(reply.text)) return "";
  const std::string code = json.GetText("code");
  session.PollAnswered(poll, code, ui, json.GetText("message"));
  return code;
}

}  // namespace

void PollRunState(RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  Ask(session, ui, channel, session.PollStarting());
}

void PollRunStateAtStartup(RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  const RunSession::Poll poll = session.PollStarting();
  const std::optional<std::string> code = Ask(session, ui, channel, poll);
  if (!code || code->empty() || *code == "0" || *code == "1") return;
  if (const std::optional<RunSession::Loop> loop = session.AdoptRun(poll)) {
    // The answer has just been heard: the first question of the loop waits its turn.
    if (session.Pause(*loop, std::chrono::milliseconds(std::max(0, channel.pollIntervalMs))))
      RunStateMonitor(session, ui, channel, *loop);
    else
      session.LoopEnded(*loop);
  }
}

void RunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                     RunSession::Loop loop) {
  const auto interval = std::chrono::milliseconds(std::max(0, channel.pollIntervalMs));
  std::size_t unanswered = 0;  // polls in a row that got no answer
  while (session.LoopGoesOn(loop)) {
    const std::optional<std::string> code = Ask(session, ui, channel, session.PollStarting(loop));
    if (!code)
      ++unanswered;
    else if (!code->empty())
      unanswered = 0;
    // A phone that does not answer is asked less and less often, down to once every few
    // seconds, for as long as the run is followed.
    const auto pause =
        unanswered == 0
            ? interval
            : std::chrono::milliseconds(std::max(
                  0,
                  channel.silentPauseMs[std::min(unanswered, channel.silentPauseMs.size()) - 1]));
    // Stop and shutdown wake the pause, so the loop ends as soon as its poll is done.
    if (!session.Pause(loop, pause)) break;
  }
  session.LoopEnded(loop);
}

void StartRunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                          RunSession::Loop loop) {
  // A thread that cannot start must not leave a loop counted that nobody runs: shutdown
  // would wait for it. Once the owner has closed its workers, no new loop starts.
  if (!session.Executor().StartWorker(
          [&session, &ui, channel, loop] { RunStateMonitor(session, ui, channel, loop); }))
    session.LoopEnded(loop);
}

}  // namespace zorulua
