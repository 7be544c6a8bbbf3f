#include "phone/script_commands.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "phone/packaging.h"
#include "phone/project.h"
#include "phone/run_state_monitor.h"
#include "phone/script_source.h"
#include "base/codecs.h"
#include "base/json_object.h"

namespace zorulua {

namespace {

// What a reply says to the command that sent it: the phone's own members, or for a command
// that got no answer code "1" and the channel's message ("操作超时"). `parsed` is false for
// an answer that is not JSON.
struct Said {
  bool parsed = false;
  std::string code, message, detail;
};

Said Read(const DeviceReply& reply) {
  if (!reply.Answered()) return {true, "1", reply.Message(), ""};
  JsonObject json;
  json.Clear();
  if (!json.Parse(reply.text)) return {};
  return {true, json.GetText("code"), json.GetText("message"), json.GetText("detail")};
}

// The reply's own words when it has some, else the step's own.
std::string MessageOr(const Said& said, const char* fallback) {
  return said.message.empty() ? fallback : said.message;
}

// One "check_syntax": true when the phone found no error; a failure's detail names the
// file's own line.
bool CheckBody(RunSession& session, FrontEnd& ui, const std::string& body,
               std::string_view fileName, int lineOffset, const DeviceChannel& channel) {
  const Said said =
      Read(RepeatableDeviceRequest(session.DeviceIp(), "check_syntax", body, channel));
  if (!said.parsed) {
    ui.OutputLog("启动脚本失败,可能无法连接到设备");
    return false;
  }
  if (said.code == "0") return true;
  ui.OutputLog(said.message + " " + MapChunkMessage(said.detail, fileName, lineOffset));
  return false;
}

// "launch_script_file", never sent twice while a script may run: a launch whose reply was
// lost may have started it. After a try without an answer, "is_running" says whether one
// runs: none, and the launch goes again (up to the channel's silent attempts); the uploaded
// file, and the Run goes on as started, with a line that says the launch's own answer never
// came (`confirmed` false); anything else is the answer.
Said Launch(const SharedText& deviceIp, const DeviceChannel& channel, bool& confirmed) {
  DeviceChannel once = channel;
  once.attempts = 1;
  const int tries = std::max({1, channel.attempts, channel.silentAttempts});
  Said said;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const DeviceReply reply = DeviceRequest(deviceIp, "launch_script_file", "", once);
    said = Read(reply);
    if (reply.Answered() || reply.failure == DeviceFailure::kBadAddress ||
        reply.failure == DeviceFailure::kTooLarge || attempt == tries)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, channel.retryWaitMs)));
    const DeviceReply running = RepeatableDeviceRequest(deviceIp, "is_running", "", channel);
    if (!running.Answered()) return said;
    const Said state = Read(running);
    if (!state.parsed) return said;
    if (state.code == "0") continue;
    if (state.code == "2" && NamedScript(state.message) == kUploadFileName) {
      confirmed = false;
      return {true, "0", "启动脚本未得到应答,手机上正在运行 " + std::string(kUploadFileName), ""};
    }
    return state;
  }
  confirmed = true;
  return said;
}

}  // namespace

std::string ScriptForRun(AppState& state, FrontEnd& ui, EditorScript& script) {
  script = ui.EditorScriptForRun();
  state.scriptPath.Set(script.path);
  if (script.path.empty()) ui.OutputLog("获取不到脚本文件路径,请手动选择");
  return script.path;
}

void ShowEditorScriptNotes(const AppState& state, FrontEnd& ui, const EditorScript& script) {
  for (const std::string& note : EditorScriptNotes(script, state.settings.editorTitle.Get()))
    ui.OutputLog(note);
}

void RunScript(AppState& state, RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  EditorScript script;
  const std::string path = ScriptForRun(state, ui, script);
  if (path.empty()) return;
  if (session.DeviceIp().Empty()) {
    ui.OutputLog("请先选择设备");
    return;
  }
  ShowEditorScriptNotes(state, ui, script);
  std::string bytes;
  const bool read = ReadScriptFile(path, bytes);
  RunScriptFile(state, session, ui, path, read ? bytes : std::string(), channel);
}

void RunScriptFile(AppState& state, RunSession& session, FrontEnd& ui, const std::string& path,
                   const std::string& bytes, const DeviceChannel& channel) {
  // A Stop still trying in the background would stop the script this Run starts.
  session.CancelStop();
  const SharedText& deviceIp = session.DeviceIp();
  ui.OutputLog("脚本文件:" + path);
  if (!SendScriptBytes(state, session, ui, path, bytes, channel)) return;

  JsonObject json;
  json.Parse("{}");
  json.SetText("filename", kUploadFileName);
  Said said = Read(RepeatableDeviceRequest(deviceIp, "select_script_file", json.ToText(), channel));
  // A Run that stops here must say so: the script was uploaded but will not start.
  if (!said.parsed) {
    ui.OutputLog("启动脚本失败");
    return;
  }
  if (said.code != "0") {
    ui.OutputLog(MessageOr(said, "启动脚本失败"));
    return;
  }

  bool confirmed = false;
  said = Launch(deviceIp, channel, confirmed);
  if (!said.parsed) {
    ui.OutputLog("启动脚本失败");
    return;
  }
  if (said.code != "0") {
    ui.OutputLog(said.message);
    return;
  }
  if (!confirmed) ui.OutputLog(said.message);
  ui.OutputLog("启动脚本成功");
  StartRunStateMonitor(session, ui, channel, session.RunStarted(ui));
}

bool SendScript(AppState& state, RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  const std::string path = state.scriptPath.Get();
  if (path.empty()) {
    ui.ShowWarning("请先选择脚本！");
    return false;
  }
  std::string bytes;
  if (!ReadScriptFile(path, bytes)) bytes.clear();
  return SendScriptBytes(state, session, ui, path, bytes, channel);
}

bool SendScriptBytes(AppState& state, RunSession& session, FrontEnd& ui, const std::string& path,
                     const std::string& bytes, const DeviceChannel& channel) {
  if (bytes.empty()) {
    ui.OutputLog("发送脚本失败");
    return false;
  }
  // An editor's "ANSI" save on a Chinese Windows is GBK: the phone reads UTF-8 only.
  std::string converted;
  const bool fromGbk = !IsUtf8(bytes) && GbkToUtf8(bytes, converted);
  if (fromGbk) ui.OutputLog("脚本是 GBK 编码,已转换为 UTF-8 上传");
  PackageOptions options{state.settings.reportErrors, ScriptBaseName(path), NewRunToken()};
  const std::string& body = fromGbk ? converted : bytes;
  const Project project = ReadProject(path, body);
  std::string preload;
  state.projectModules.Set(options.reportErrors ? ModulePathList(project.modules) : "");
  if (!options.reportErrors) {
    if (!project.modules.empty()) ui.OutputLog(ModulesStayLine(project.modules));
  } else if (!project.error.empty()) {
    ui.OutputLog(project.error);
    return false;
  } else if (!project.modules.empty()) {
    ui.OutputLog(ModulesLine(project.modules));
    preload = PreloadSection(project.modules);
  }
  const ScriptPackage package =
      PackageScript(body, state.localIp.Get(), state.logPort, options, preload);
  if (!package.validUtf8) ui.OutputLog("脚本不是 UTF-8 编码，手机上的中文可能显示为乱码");
  session.RunToken().Set(options.runToken);
  session.UploadSent(options.reportErrors, state.localIp.Get());
  if (!CheckSyntax(session, ui, package, channel)) return false;
  if (options.reportErrors && !CheckModulesSyntax(session, ui, project.modules, channel))
    return false;
  ui.OutputLog("正在发送脚本");

  JsonObject json;
  json.Clear();
  if (!json.Parse("{}")) {
    ui.ShowWarning("操作失败");
    return false;
  }
  const Said said = Read(RepeatableDeviceRequest(session.DeviceIp(), "write_script_file",
                                                 package.writeScriptBody, channel));
  if (!said.parsed) {
    ui.OutputLog("发送脚本失败");
    return false;
  }
  if (said.code == "0") return true;
  ui.OutputLog(MessageOr(said, "发送脚本失败"));
  return false;
}

bool CheckSyntax(RunSession& session, FrontEnd& ui, const ScriptPackage& package,
                 const DeviceChannel& channel) {
  ui.OutputLog("正在检测脚本语法");
  return CheckBody(session, ui, package.CheckSyntaxBody(), package.scriptName,
                   package.checkLineOffset, channel);
}

bool CheckModulesSyntax(RunSession& session, FrontEnd& ui,
                        const std::vector<ProjectModule>& modules, const DeviceChannel& channel) {
  // One check per module, each the text its loader compiles: one body for all of them would
  // let a module's unclosed string or comment swallow the next, and the engine's messages
  // carry line numbers in their text too ("to close 'function' at line 3"), which no
  // mapping of the combined body's lines could mend.
  for (const ProjectModule& module : modules) {
    const std::string_view code = std::string_view(module.text).substr(SourceStart(module.text));
    if (!CheckBody(session, ui, std::string(code), module.path, 0, channel)) return false;
  }
  return true;
}

bool StopScript(RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  const unsigned stop = session.StopStarting();
  DeviceReply reply = DeviceRequest(session.DeviceIp(), "recycle", "", channel);
  Said said = Read(reply);
  const std::string line = said.parsed ? said.message : std::string("未知失败");
  ui.OutputLog(line);
  // Whatever the phone answered, the toolbar goes back to idle; so it does without a
  // phone's address, where nothing can be tried again.
  if (reply.Answered() || reply.failure == DeviceFailure::kBadAddress ||
      !IsDottedIpv4(session.DeviceIp().Get())) {
    session.Stopped(ui);
    return reply.Answered();
  }
  // The phone did not hear it (a Wi-Fi drop, say) and may run the script on: the buttons
  // keep saying so, and "recycle" goes again until the phone answers, for a while.
  if (!session.StopPending(stop, ui) || channel.stopRetryMs <= 0) return false;
  ui.OutputLog("设备未响应,继续尝试停止脚本");
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(0, channel.stopRetryMs));
  const auto pause = std::chrono::milliseconds(std::max(0, channel.stopRetryPauseMs));
  while (std::chrono::steady_clock::now() < until) {
    if (!session.StopWait(stop, pause)) return false;  // Stop again, Run or shutdown
    reply = DeviceRequest(session.DeviceIp(), "recycle", "", channel);
    if (!reply.Answered() && reply.failure != DeviceFailure::kBadAddress) continue;
    said = Read(reply);
    std::string confirmed = "未知失败";
    if (said.parsed) confirmed = said.code == "0" ? "脚本已停止" : said.message;
    return session.StopConfirmed(stop, confirmed, ui);
  }
  if (session.StopWait(stop, std::chrono::milliseconds(0)))
    ui.OutputLog("停止脚本失败,设备仍未响应");
  return false;
}

}  // namespace zorulua
