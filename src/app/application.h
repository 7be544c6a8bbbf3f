// The composition root: the one object that owns the settings and the shared state, the
// worker threads, the phone group (every session, the lead's included) and the log listener,
// and wires them together. The toolbar and zorulua-run each make one and give it their
// FrontEnd; each start-up step is a call of its own, so a front-end keeps its own order.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/worker.h"
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/log_listener.h"
#include "phone/phone_group.h"
#include "phone/run_session.h"

namespace zorulua {

class Application {
 public:
  // `out` is only kept here: the front-end may be made after this object, and must outlive
  // Shutdown.
  explicit Application(FrontEnd& out);
  // Shutdown, when the front-end has not called it.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppState& State() { return state_; }
  const AppState& State() const { return state_; }
  // The threads of every command, poll and monitor; joined by Shutdown.
  Workers& Threads() { return threads_; }
  PhoneGroup& Group() { return group_; }
  // The chosen device's session.
  RunSession& Lead() { return group_.Lead(); }
  // nullptr before StartListener.
  LogListener* Listener() { return listener_.get(); }

  // The settings from the file beside the program (LoadSettings; the first-run write only
  // when firstRunWrite), and the group from "设备组". Returns that key's warning, "" when
  // it holds nothing wrong.
  std::string LoadSettings(const std::string& programDir, bool firstRunWrite = true);
  // The log listener on the drawn port; its posts go to the group. The port bound, also in
  // logPort; 0 when none could be bound.
  int StartListener();
  // One run-state poll of the group on a worker (a phone found running is followed).
  bool StartStartupPoll(const DeviceChannel& channel = {});

  // Every session stops following, so each monitor leaves after its current poll.
  void EndFollowing();
  // Waits until no monitor loop runs, in steps of 100 ms, at most `bound`.
  bool WaitForMonitors(std::chrono::milliseconds bound);
  // The end: no more posts (the listener's thread is joined), following ends, and every
  // worker is told to stop and joined; a worker in a network call leaves with its time-out.
  // Nothing is written to the settings file. Callable more than once.
  void Shutdown();

 private:
  AppState state_;
  Workers threads_;
  PhoneGroup group_;
  std::unique_ptr<LogListener> listener_;
};

}  // namespace zorulua
