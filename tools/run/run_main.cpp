// zorulua-run: the toolbar's Run road from a shell or an editor's build system. Checks,
// uploads and starts one script on the phone, prints every output line (the phone's log
// lines included) as it arrives, follows the run state, and ends when the script does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "app/app_state.h"
#include "app/application.h"
#include "app/settings.h"
#include "run_main.h"
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/packaging.h"
#include "phone/phone_group.h"
#include "phone/run_session.h"
#include "phone/script_commands.h"
#include "phone/script_source.h"
#include "net/local_ip.h"
#include "phone/log_listener.h"
#include "base/codecs.h"
#include "base/file_io.h"

namespace {

using namespace zorulua;

// Exit codes, for callers that branch on them.
constexpr int kExitDone = 0;       // the phone said that the script ran and ended
constexpr int kExitRunFailed = 1;  // it did not start, or its end message said it failed
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitLostPhone = 3;  // started, and the phone did not answer at the limit
constexpr int kExitStillRuns = 4;  // started, and still running at the limit
constexpr int kExitLinesLost = 5;  // ended, and some of its log lines never reached this PC
constexpr int kExitInterrupted = 130;

constexpr const char* kUsage =
    "Usage: zorulua-run [--device IP[,IP...]]... [--local-ip IP] [--port N]\n"
    "                   [--limit SECONDS] [--error-report 0|1] SCRIPT.lua\n"
    "                   [--error-report 0|1] SCRIPT.lua\n"
    "\n"
    "Checks, uploads and starts SCRIPT.lua on the phone, prints every output line and the\n"
    "script's log lines as \"[hh:mm:ss]text\", and ends when the script ends on the phone.\n"
    "A syntax or runtime error is printed as \"full-path:line: message\" (the form editors'\n"
    "problem matchers read), its traceback under it; the modules the script requires from\n"
    "its own folder go with it, and an error in one names that module's full path. Ctrl-C\n"
    "stops the script on the phone (\"recycle\") and ends; when the phone does not answer,\n"
    "\"recycle\" goes again for up to a minute while the script runs there (Ctrl-C again\n"
    "quits at once).\n"
    "With several phones it runs on all of them at once, and each line about a phone, its\n"
    "log lines included, starts with \"[address] \"; Ctrl-C stops the script on every one.\n"
    "\n"
    "  --device IP     a phone's address; repeat it, or give a comma-separated list, for\n"
    "                  several phones, at most 64 (default: keys 设备 and 设备组 of the\n"
    "                  toolbar's settings file beside this program, when there is one)\n"
    "  --local-ip IP   this PC's address that the phone posts its log lines to (default:\n"
    "                  127.0.0.1 for a phone on loopback, else the local address in the\n"
    "                  phone's /24, else the first local address)\n"
    "  --port N        the phone's command port (default 46952)\n"
    "  --limit SECONDS the longest the runner follows the script once it runs (default: no\n"
    "                  limit); a phone that does not answer is asked again and again until\n"
    "                  then, through a Wi-Fi drop\n"
    "  --error-report 0|1\n"
    "                  1 (default: key 错误回传 of that settings file, else 1) runs the\n"
    "                  script under a protected call that reports runtime errors; 0 uploads\n"
    "                  the log prelude and the file unchanged, for a phone that refuses load\n"
    "\n"
    "Exit status: 0 every phone reported that the script ended; 1 it did not start on a\n"
    "phone, or a run's own end message said that it failed with a runtime error (the\n"
    "reason is printed); 2 bad arguments; 3 the limit passed while a phone did not answer;\n"
    "4 the limit passed while the script still ran; 5 the script ended, but some of its log\n"
    "lines never reached this PC (\"N 行日志未送达,见手机日志\"; they are in the phone's own\n"
    "log); 130 interrupted. Log lines never change the exit status.\n";

// stdout is binary on Windows too, so that a log text's own CR LF stays as it came.
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

std::atomic<bool> interrupted{false};

// The first Ctrl-C lets the runner finish the phone command under way and stop the script,
// which may take a few seconds when the phone does not answer; a second one ends the
// program at once. Only async-signal-safe calls here.
extern "C" void OnInterrupt(int sig) {
  std::signal(sig, SIG_DFL);
  if (!interrupted.exchange(true)) {
    static const char kNote[] =
        "zorulua-run: stopping the script on the phone (Ctrl-C again quits at once)\n";
#ifdef _WIN32
    (void)_write(2, kNote, sizeof kNote - 1);
#else
    (void)!write(2, kNote, sizeof kNote - 1);
#endif
  }
}

// The kinds of output line that name a place in the script: the syntax check's failure and
// a runtime error from the code after the prelude.
constexpr std::string_view kErrorLineHeads[] = {"语法错误 ", "运行错误 "};

class ConsoleFrontEnd : public FrontEnd {
 public:
  ConsoleFrontEnd(std::string script, std::string fullPath)
      : script_(std::move(script)),
        fullPath_(std::move(fullPath)),
        name_(ScriptBaseName(script_)) {}
  // The last Run's modules (AppState::projectModules), read as each line comes.
  void ReadModulesFrom(const SharedText& modules) { modules_ = &modules; }

  void OutputLog(const std::string& line) override {
    std::string text = PlaceLine(line);
    if (text.empty()) text = Stamped(line);
    if (isatty(fileno(stdout))) text = TerminalText(text);  // peer text: shown, not obeyed
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void SetButtonDisabled(ToolbarButton, bool) override {}
  // One line when the phone stops answering and one when it is back; Ctrl-C's Stop forgets
  // the silence without the phone having said anything.
  void PhoneAnswering(const std::string& deviceIp, bool answering) override {
    if (!answering)
      OutputLog("设备未响应,继续等待: " + deviceIp);
    else if (!interrupted)
      OutputLog("设备恢复应答: " + deviceIp);
  }
  void ShowWarning(const std::string& text) override { OutputLog("提示: " + text); }
  std::string ActivateEditor() override { return script_; }

 private:
  static std::string Stamped(std::string_view line) {
    std::string text = "[";
    text.append(FormatDateTime(LocalNow(), "", "hh:mm:ss"))
        .append("]")
        .append(line)
        .append(kLineEnd);
    return text;
  }

  // "语法错误 hello.lua:4: message" becomes "<full path>:4: message", and the lines under it
  // (a traceback) follow stamped; "" for every other line. A phone's tag in front of it
  // ("[10.0.0.2] 语法错误 …") moves behind the place: "<full path>:4: [10.0.0.2] message".
  // An error in a module ("运行错误 ui/button.lua:7: …") names the module's full path.
  std::string PlaceLine(std::string_view line) const {
    std::string_view tag;
    if (line.starts_with("[")) {
      const std::size_t close = line.find("] ");
      if (close == std::string_view::npos) return "";
      tag = line.substr(0, close + 2);
      line.remove_prefix(close + 2);
    }
    for (std::string_view head : kErrorLineHeads) {
      if (!line.starts_with(head)) continue;
      std::string_view rest = line.substr(head.size());
      const std::size_t eol = rest.find("\r\n");
      const std::string_view first = rest.substr(0, eol);
      const SourcePlace where = FindSourcePlace(
          first, name_, SplitModuleList(modules_ ? modules_->Get() : std::string()));
      // The place must open the message, as Lua writes it.
      if (where.line == 0 || !first.starts_with(where.file) || first[where.file.size()] != ':')
        return "";
      std::string text = where.file == name_ ? fullPath_ : ModulePath(where.file);
      const std::string_view place = first.substr(where.file.size());  // ":4: message"
      const std::size_t colon = place.find(':', 1);
      if (tag.empty() || colon == std::string_view::npos) {
        text.append(place);
      } else {
        text.append(place.substr(0, colon + 1)).append(" ").append(tag);
        std::string_view message = place.substr(colon + 1);
        if (message.starts_with(" ")) message.remove_prefix(1);
        text.append(message);
      }
      text.append(kLineEnd);
      if (eol != std::string_view::npos) text += Stamped(rest.substr(eol + 2));
      return text;
    }
    return "";
  }

  // A module's path is relative to the script's folder.
  std::string ModulePath(const std::string& module) const {
    namespace fs = std::filesystem;
    const std::u8string full(fullPath_.begin(), fullPath_.end());
    const std::u8string relative(module.begin(), module.end());
    const std::u8string out =
        (fs::path(full).parent_path() / fs::path(relative)).lexically_normal().u8string();
    return std::string(out.begin(), out.end());
  }

  std::string script_;
  std::string fullPath_;
  std::string name_;
  const SharedText* modules_ = nullptr;
  std::mutex mutex_;
};

// The script's absolute path as UTF-8, for editors that open what the output names.
std::string FullPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::u8string utf8(path.begin(), path.end());
  const fs::path full = fs::absolute(fs::path(utf8), ec);
  if (ec) return path;
  const std::u8string out = full.lexically_normal().u8string();
  return std::string(out.begin(), out.end());
}

bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

// Of this PC's addresses, the one that shares the phone's /24 (the usual home or office
// LAN), else the first one: the phone must be able to reach it with its log posts.
std::string AddressFacing(const std::string& device, const std::vector<std::string>& addresses) {
  auto prefix = [](const std::string& ip) { return ip.substr(0, ip.rfind('.') + 1); };
  for (const std::string& a : addresses)
    if (!device.empty() && prefix(a) == prefix(device)) return a;
  return addresses.empty() ? std::string() : addresses.front();
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zorulua-run: %s\n", message.c_str());
  return kExitUsage;
}

int RunMain(const std::vector<std::string>& args) {
  std::vector<std::string> devices;
  std::string localIp, script, reportText;
  bool localGiven = false, reportGiven = false;
  int port = 46952;
  long limitSeconds = 0;  // 0: none
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitDone;
    } else if (arg == "--device") {
      std::string list;
      if (!value(list)) return Fail("--device needs an address");
      // Each address goes into a URL: nothing but the plain four-number form may.
      for (std::size_t from = 0;;) {
        const std::size_t comma = list.find(',', from);
        const std::string one = list.substr(from, comma - from);
        if (!IsDottedIpv4(one))
          return Fail("--device needs IPv4 addresses such as 192.168.1.5, not \"" + one + "\"");
        if (std::find(devices.begin(), devices.end(), one) == devices.end()) devices.push_back(one);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      if (devices.size() > kMaxGroupPhones)
        return Fail("at most " + std::to_string(kMaxGroupPhones) + " devices");
    } else if (arg == "--local-ip") {
      if (!value(localIp)) return Fail("--local-ip needs an address");
      localGiven = true;
    } else if (arg == "--port") {
      std::string text;
      if (!value(text)) return Fail("--port needs a number");
      char* end = nullptr;
      long v = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || v < 1 || v > 65535) return Fail("bad port: " + text);
      port = static_cast<int>(v);
    } else if (arg == "--limit") {
      std::string text;
      if (!value(text)) return Fail("--limit needs a number of seconds");
      char* end = nullptr;
      limitSeconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || limitSeconds < 1 || limitSeconds > 31L * 24 * 3600)
        return Fail("bad limit: " + text);
    } else if (arg == "--error-report") {
      if (!value(reportText) || (reportText != "0" && reportText != "1"))
        return Fail("--error-report needs 0 or 1");
      reportGiven = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Fail("unknown option " + arg + "\n" + kUsage);
    } else if (script.empty()) {
      script = arg;
    } else {
      return Fail("one script only\n" + std::string(kUsage));
    }
  }
  if (script.empty()) return Fail(std::string("no script given\n") + kUsage);
  // The address goes into the prelude's Lua text: nothing but the plain four-number form may.
  if (localGiven && !IsDottedIpv4(localIp))
    return Fail("--local-ip needs an IPv4 address such as 192.168.1.2, not \"" + localIp + "\"");

  // The front-end outlives the application, which joins every thread that uses it.
  ConsoleFrontEnd ui(script, FullPath(script));
  Application app(ui);
  AppState& state = app.State();
  ui.ReadModulesFrom(state.projectModules);
  PhoneGroup& group = app.Group();

  // The toolbar's settings file, when there is one beside this program; read only, so a
  // runner never leaves a settings file behind. What the command line gives comes first.
  const std::string savedWarning = app.LoadSettings(ProgramDirectory(), /*firstRunWrite=*/false);
  const std::string& iniPath = state.settings.iniPath;
  if (devices.empty()) {
    if (!savedWarning.empty()) ui.OutputLog(savedWarning);
    devices = group.Addresses();
  }
  const std::string device = devices.empty() ? std::string() : devices.front();
  if (reportGiven) state.settings.reportErrors = reportText != "0";
  if (!localGiven) {
    const bool allLoopback = !devices.empty() && std::all_of(devices.begin(), devices.end(),
                                                             [](auto& d) { return IsLoopback(d); });
    localIp = allLoopback ? "127.0.0.1" : AddressFacing(device, LocalIpList());
  }
  state.settings.deviceIp.Set(device);
  state.localIp.Set(localIp);
  group.Choose(devices);
  if (device.empty())
    std::fprintf(stderr, "zorulua-run: no device: pass --device IP or set %s in %s\n",
                 SettingName(SettingKey::kDevice), iniPath.c_str());

  if (app.StartListener() == 0) ui.OutputLog("无法打开日志端口,脚本的日志不会显示");

  std::signal(SIGINT, OnInterrupt);
#ifdef SIGTERM
  std::signal(SIGTERM, OnInterrupt);
#endif

  DeviceChannel channel;
  channel.port = port;
  // A signal handler cannot wake a wait, so waits are taken in short steps.
  auto waitFor = [](auto done) {
    while (!done())
      if (interrupted) return false;
    return true;
  };
  // Ctrl-C always ends with "recycle": a Run that seemed to fail may still have started the
  // script on a slow phone.
  auto stop = [&] {
    // A run no phone confirmed is not worth waiting a minute for: one "recycle" each.
    DeviceChannel stopChannel = channel;
    const auto started = group.Outcomes();
    if (std::all_of(started.begin(), started.end(),
                    [](const auto& o) { return o.outcome == RunOutcome::kNotStarted; }))
      stopChannel.stopRetryMs = 0;
    group.Stop(stopChannel);
    group.WaitUntilCommandsDone(std::chrono::seconds(10));
    group.WaitUntilLoopsEnded(std::chrono::seconds(5));
    app.Shutdown();
    return kExitInterrupted;
  };
  group.Run(state, channel);
  if (!waitFor([&] { return group.WaitUntilCommandsDone(std::chrono::milliseconds(50)); }) ||
      interrupted)
    return stop();
  const std::vector<PhoneGroup::PhoneOutcome> started = group.Outcomes();
  if (std::all_of(started.begin(), started.end(),
                  [](const auto& o) { return o.outcome == RunOutcome::kNotStarted; })) {
    // The road's own word for this is only "发送脚本失败".
    std::string bytes;
    if (!ReadFileBytes(script, bytes))
      std::fprintf(stderr, "zorulua-run: cannot read %s\n", script.c_str());
    app.Shutdown();
    return kExitRunFailed;
  }

  // A signal handler cannot wake the wait, so it is taken in short steps.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (!group.WaitUntilLoopsEnded(std::chrono::milliseconds(50))) {
    if (interrupted) return stop();
    if (limitSeconds > 0 && std::chrono::steady_clock::now() >= limit) {
      group.EndFollowing();
      group.WaitUntilLoopsEnded(std::chrono::seconds(10));
      break;
    }
  }
  app.Shutdown();
  // Each phone's outcome comes from the phone: its end message with its run's token, or its
  // answer to "is_running". A log line, which any host that reaches the log port can post,
  // never decides it.
  int code = kExitDone;
  bool linesLost = false;
  for (const PhoneGroup::PhoneOutcome& o : group.Outcomes()) {
    const RunSession* phone = group.SessionOf(o.address);
    if (phone && phone->UndeliveredLines() > 0) linesLost = true;
    if (o.outcome == RunOutcome::kNotStarted || (phone && phone->EndMessage() == RunEnd::kError)) {
      code = kExitRunFailed;
    } else if (o.outcome == RunOutcome::kCannotTell) {
      // The phone answered, with its own failure: it cannot say whether the script runs.
      ui.OutputLog(group.TagOf(o.address) + "设备无法回答脚本是否仍在运行");
      if (code == kExitDone) code = kExitLostPhone;
    } else if (o.outcome != RunOutcome::kEndedOnPhone) {
      const bool answers = phone && phone->PhoneAnswers();
      ui.OutputLog(group.TagOf(o.address) +
                   (answers ? "已到时限,脚本仍在运行" : "设备不再应答,无法得知脚本是否仍在运行"));
      if (code == kExitDone) code = answers ? kExitStillRuns : kExitLostPhone;
    }
  }
  if (code == kExitDone && linesLost) code = kExitLinesLost;
  return code;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args) {
  // Every thread has been joined when RunMain returns.
  const int code = RunMain(args);
  std::fflush(stdout);
  return code;
}
