// Keeps Run and Stop in step with the phone by asking "is_running".
#pragma once
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/run_session.h"

namespace zorulua {

// One question to the session's phone and its effects on the buttons (and, while the
// session follows a run, the line "脚本运行结束").
void PollRunState(RunSession& session, FrontEnd& ui, const DeviceChannel& channel = {});
// The start-up poll: as PollRunState, and when the phone says a script runs, that run is
// followed to its end on the calling thread (RunSession::AdoptRun).
void PollRunStateAtStartup(RunSession& session, FrontEnd& ui, const DeviceChannel& channel = {});
// The loop that RunSession::RunStarted handed out: polls every pollIntervalMs while the
// session follows it, and tells the session when it leaves.
void RunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                     RunSession::Loop loop);
// RunStateMonitor on a worker thread of the session's executor. The front-end must outlive
// it: the executor's owner joins it (RunSession::WaitUntilLoopsEnded says when it has left).
void StartRunStateMonitor(RunSession& session, FrontEnd& ui, const DeviceChannel& channel,
                          RunSession::Loop loop);

}  // namespace zorulua
