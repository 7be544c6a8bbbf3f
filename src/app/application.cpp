#include "app/application.h"

#include <algorithm>
#include <thread>

#include "app/settings.h"

namespace zorulua {

Application::Application(FrontEnd& out) : group_(out, state_.settings.deviceIp, threads_) {}

Application::~Application() { Shutdown(); }

std::string Application::LoadSettings(const std::string& programDir, bool firstRunWrite) {
  ::zorulua::LoadSettings(state_, programDir, firstRunWrite);
  const DeviceGroupText saved =
      ParseDeviceGroup(state_.settings.deviceGroup.Get(), state_.settings.deviceGroupCut);
  group_.Choose(saved.addresses);
  return saved.warning;
}

int Application::StartListener() {
  if (listener_) return state_.logPort;
  // One listener for the whole group: a post is told apart by the address it came from.
  // The run's end message is no log line: it ends its phone's run at once, ahead of the
  // next poll; only the one with its phone's run token does.
  listener_ = std::make_unique<LogListener>([this](const LogPost& post) { group_.Posted(post); });
  state_.logPort = StartLogListenerOnDrawnPort(*listener_);
  return state_.logPort;
}

bool Application::StartStartupPoll(const DeviceChannel& channel) {
  return threads_.StartWorker([this, channel] { group_.PollAtStartup(channel); });
}

void Application::EndFollowing() { group_.EndFollowing(); }

bool Application::WaitForMonitors(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto step =
        std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100));
    if (group_.WaitUntilLoopsEnded(step)) return true;
    if (left <= std::chrono::milliseconds(0)) return false;
  }
}

void Application::Shutdown() {
  if (listener_) listener_->Stop();
  group_.EndFollowing();
  threads_.StopAndJoin();
}

}  // namespace zorulua
