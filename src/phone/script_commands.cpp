#include "phone/script_commands.h"

#include <algorithm>
#include <chrono>

#include "phone/packaging.h"
#include "phone/run_state_monitor.h"
#include "phone/script_source.h"
#include "base/codecs.h"
#include "base/json_object.h"

namespace zorulua {

namespace {

// The reply's own words when it has some, else the step's own.
std::string MessageOr(const JsonObject& json, const char* fallback) {
  std::string message = json.GetText("message");
  return message.empty() ? fallback : message;
}

}  // namespace

void RunScript(AppState& state, RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  const std::string path = ui.ActivateEditor();
  state.scriptPath.Set(path);
  if (path.empty()) {
    ui.OutputLog("获取不到脚本文件路径,请手动选择");
    return;
  }
  if (session.DeviceIp().Empty()) {
    ui.OutputLog("请先选择设备");
    return;
  }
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
  std::string reply = DeviceRequest(deviceIp, "select_script_file", json.ToText(), channel);
  json.Clear();
  // A Run that stops here must say so: the script was uploaded but will not start.
  if (!json.Parse(reply)) {
    ui.OutputLog("启动脚本失败");
    return;
  }
  if (json.GetText("code") != "0") {
    ui.OutputLog(MessageOr(json, "启动脚本失败"));
    return;
  }

  reply = DeviceRequest(deviceIp, "launch_script_file", "", channel);
  json.Clear();
  if (!json.Parse(reply)) {
    ui.OutputLog("启动脚本失败");
    return;
  }
  if (json.GetText("code") != "0") {
    ui.OutputLog(json.GetText("message"));
    return;
  }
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
  PackageOptions options{state.settings.reportErrors, ScriptBaseName(path), NewRunToken()};
  const ScriptPackage package = PackageScript(bytes, state.localIp.Get(), state.logPort, options);
  if (!package.validUtf8) ui.OutputLog("脚本不是 UTF-8 编码，手机上的中文可能显示为乱码");
  session.RunToken().Set(options.runToken);
  session.UploadSent(options.reportErrors, state.localIp.Get());
  if (!CheckSyntax(session, ui, package, channel)) return false;
  ui.OutputLog("正在发送脚本");

  JsonObject json;
  json.Clear();
  if (!json.Parse("{}")) {
    ui.ShowWarning("操作失败");
    return false;
  }
  const std::string reply =
      DeviceRequest(session.DeviceIp(), "write_script_file", package.writeScriptBody, channel);
  json.Clear();
  if (!json.Parse(reply)) {
    ui.OutputLog("发送脚本失败");
    return false;
  }
  if (json.GetText("code") == "0") return true;
  ui.OutputLog(MessageOr(json, "发送脚本失败"));
  return false;
}

bool CheckSyntax(RunSession& session, FrontEnd& ui, const ScriptPackage& package,
                 const DeviceChannel& channel) {
  ui.OutputLog("正在检测脚本语法");
  const std::string reply =
      DeviceRequest(session.DeviceIp(), "check_syntax", package.CheckSyntaxBody(), channel);
  JsonObject json;
  json.Clear();
  if (!json.Parse(reply)) {
    ui.OutputLog("启动脚本失败,可能无法连接到设备");
    return false;
  }
  if (json.GetText("code") == "0") return true;
  ui.OutputLog(
      json.GetText("message") + " " +
      MapChunkMessage(json.GetText("detail"), package.scriptName, package.checkLineOffset));
  return false;
}

void StopScript(RunSession& session, FrontEnd& ui, const DeviceChannel& channel) {
  const unsigned stop = session.StopStarting();
  std::string reply = DeviceRequest(session.DeviceIp(), "recycle", "", channel);
  JsonObject json;
  json.Clear();
  // Without a phone's address nothing can be tried again: the toolbar goes idle as always.
  if (reply != kTimeoutReply || !IsDottedIpv4(session.DeviceIp().Get())) {
    ui.OutputLog(json.Parse(reply) ? json.GetText("message") : std::string("未知失败"));
    // Whatever the phone answered, the toolbar goes back to idle.
    session.Stopped(ui);
    return;
  }
  ui.OutputLog(json.Parse(reply) ? json.GetText("message") : std::string("未知失败"));
  // The phone did not hear it (a Wi-Fi drop, say) and may run the script on: the buttons
  // keep saying so, and "recycle" goes again until the phone answers, for a while.
  if (!session.StopPending(stop, ui) || channel.stopRetryMs <= 0) return;
  ui.OutputLog("设备未响应,继续尝试停止脚本");
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(std::max(0, channel.stopRetryMs));
  const auto pause = std::chrono::milliseconds(std::max(0, channel.stopRetryPauseMs));
  while (std::chrono::steady_clock::now() < until) {
    if (!session.StopWait(stop, pause)) return;  // Stop again, Run or shutdown
    reply = DeviceRequest(session.DeviceIp(), "recycle", "", channel);
    if (reply == kTimeoutReply) continue;
    json.Clear();
    const bool parsed = json.Parse(reply);
    std::string line = "未知失败";
    if (parsed) line = json.GetText("code") == "0" ? "脚本已停止" : json.GetText("message");
    session.StopConfirmed(stop, line, ui);
    return;
  }
  if (session.StopWait(stop, std::chrono::milliseconds(0)))
    ui.OutputLog("停止脚本失败,设备仍未响应");
}

}  // namespace zorulua
