#include "device/run_state_monitor.h"

#include <algorithm>
#include <chrono>

#include "app/worker.h"
#include "util/json_object.h"

namespace zorulua {

namespace {

void Ask(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
         const RunSession::Poll& poll) {
  const std::string reply = DeviceRequest(session.DeviceIp(), "is_running", "", channel);
  JsonObject json;
  json.Clear();
  if (!json.Parse(reply)) return;
  session.PollAnswered(poll, json.GetText("code"), ui);
}

}  // namespace

void PollRunState(RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  Ask(session, ui, channel, session.PollStarting());
}

void RunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                     RunSession::Loop loop) {
  const auto interval = std::chrono::milliseconds(std::max(0, channel.pollIntervalMs));
  while (session.LoopGoesOn(loop)) {
    Ask(session, ui, channel, session.PollStarting(loop));
    // Stop and shutdown wake the pause, so the loop ends as soon as its poll is done.
    if (!session.Pause(loop, interval)) break;
  }
  session.LoopEnded(loop);
}

void StartRunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                          RunSession::Loop loop) {
  // A thread that cannot start must not leave a loop counted that nobody runs: shutdown
  // would wait for it.
  if (!StartWorker([&session, &ui, channel, loop] { RunStateMonitor(session, ui, channel, loop); }))
    session.LoopEnded(loop);
}

}  // namespace zorulua
