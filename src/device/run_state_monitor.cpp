#include "device/run_state_monitor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/json_object.h"

namespace zorulua {

namespace {

// One "is_running" question. A loop's poll passes its generation; its answer counts only
// while that loop is still the newest and still active. Any poll's answer is dropped when
// Run or Stop set the buttons while the question was under way, since it may describe the
// phone as it was before.
void Poll(AppState& state, FrontEnd& ui, const DeviceChannel& channel, const unsigned* generation) {
  const unsigned epoch = state.buttonEpoch.load();
  const std::string reply = DeviceRequest(state.settings.deviceIp, "is_running", "", channel);
  JsonObject json;
  json.Clear();
  if (!json.Parse(reply)) return;
  const std::string code = json.GetText("code");

  std::lock_guard<std::mutex> lock(state.buttonMutex);
  if (state.buttonEpoch.load() != epoch) return;
  if (generation && (state.monitorGeneration.load() != *generation || !state.monitorActive)) return;
  if (code == "1") {
    state.monitorActive = false;
  } else if (code == "0") {
    ui.SetButtonDisabled(kRunButton, false);
    ui.SetButtonDisabled(kStopButton, true);
    if (state.monitorActive) {
      ui.OutputLog("脚本运行结束");
      state.monitorActive = false;
    }
  } else {
    ui.SetButtonDisabled(kStopButton, false);
    ui.SetButtonDisabled(kRunButton, true);
  }
}

}  // namespace

void PollRunState(AppState& state, FrontEnd& ui, const DeviceChannel& channel) {
  Poll(state, ui, channel, nullptr);
}

unsigned BeginRunStateMonitor(AppState& state) {
  std::lock_guard<std::mutex> lock(state.workerMutex);
  ++state.monitorLoops;
  state.monitorFinished = false;
  return ++state.monitorGeneration;
}

void RunStateMonitorLoop(AppState& state, FrontEnd& ui, const DeviceChannel& channel,
                         unsigned generation) {
  using Clock = std::chrono::steady_clock;
  auto goOn = [&] { return state.monitorActive && state.monitorGeneration.load() == generation; };
  const auto interval = std::chrono::milliseconds(std::max(0, channel.pollIntervalMs));
  while (goOn()) {
    Poll(state, ui, channel, &generation);
    // The pause is watched in short steps, so Stop and shutdown end the loop promptly.
    const auto end = Clock::now() + interval;
    while (goOn()) {
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
    }
  }
  std::lock_guard<std::mutex> lock(state.workerMutex);
  if (--state.monitorLoops <= 0) {
    state.monitorLoops = 0;
    state.monitorFinished = true;
  }
}

void RunStateMonitor(AppState& state, FrontEnd& ui, const DeviceChannel& channel) {
  RunStateMonitorLoop(state, ui, channel, BeginRunStateMonitor(state));
}

}  // namespace zorulua
