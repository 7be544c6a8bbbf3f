// Run and Stop: the commands behind the toolbar's first two buttons. Each runs on a worker.
#pragma once
#include "app/app_state.h"
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/packaging.h"
#include "phone/project.h"
#include "phone/run_session.h"

namespace zorulua {

// The phone is the session's; the script path, the PC's address and the log port come from
// the state record. A successful Run hands the run to the session and starts its monitor.
// The script Run takes (stored in state.scriptPath), or "" after saying that there is none.
std::string ScriptForRun(AppState& state, FrontEnd& ui, EditorScript& script);
// The notes of EditorScriptNotes, one output line each.
void ShowEditorScriptNotes(const AppState& state, FrontEnd& ui, const EditorScript& script);
void RunScript(AppState& state, RunSession& session, FrontEnd& ui,
               const DeviceChannel& channel = {});
// RunScript's road on one phone from the point where the script's path is known and its file
// read (bytes empty: missing, unreadable or empty), so that a group's phones all get the
// same bytes.
void RunScriptFile(AppState& state, RunSession& session, FrontEnd& ui, const std::string& path,
                   const std::string& bytes, const DeviceChannel& channel = {});
// The syntax check of each module that travels, one "check_syntax" each; a failure's detail
// names the module's own path and line.
bool CheckModulesSyntax(RunSession& session, FrontEnd& ui,
                        const std::vector<ProjectModule>& modules,
                        const DeviceChannel& channel = {});
// True once the phone answered "recycle" (at the first try or a later one).
bool StopScript(RunSession& session, FrontEnd& ui, const DeviceChannel& channel = {});
bool SendScript(AppState& state, RunSession& session, FrontEnd& ui,
                const DeviceChannel& channel = {});
// SendScript with the file already read.
bool SendScriptBytes(AppState& state, RunSession& session, FrontEnd& ui, const std::string& path,
                     const std::string& bytes, const DeviceChannel& channel = {});
// Sends the package's "check_syntax" body; a failure's detail names the file's own line.
bool CheckSyntax(RunSession& session, FrontEnd& ui, const ScriptPackage& package,
                 const DeviceChannel& channel = {});

}  // namespace zorulua
