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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include "app/app_state.h"
#include "app/application.h"
#include "app/settings.h"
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
#include "base/file_watch.h"

namespace {

using namespace zorulua;

// Exit codes, for callers that branch on them.
constexpr int kExitDone = 0;       // the phone said that the script ran and ended
constexpr int kExitRunFailed = 1;  // it did not start, or its end message said it failed
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitLostPhone = 3;  // started, and the phone did not answer at the limit
constexpr int kExitStillRuns = 4;  // started, and still running at the limit
constexpr int kExitLinesLost = 5;  // ended, and some of its log lines never reached this PC
// With the error-reporting wrapper: the phone said the script ended, and not one post of the
// run ever reached this PC (the address the phone was given does not reach it).
constexpr int kExitNeverReached = 6;
// With the wrapper: the phone said no script runs while the run's end message never came
// (the phone restarted, the script was ended there), or another script runs there.
constexpr int kExitEndUnknown = 7;
constexpr int kExitInterrupted = 130;    // Ctrl-C, and every phone confirmed the Stop
constexpr int kExitStopUnconfirmed = 8;  // Ctrl-C, and a phone never confirmed the Stop

constexpr const char* kUsage =
    "Usage: zorulua-run [--device IP[,IP...]]... [--local-ip IP] [--port N]\n"
    "                   [--limit SECONDS | --watch] [--error-report 0|1] [--raw]\n"
    "                   SCRIPT.lua\n"
    "\n"
    "Checks, uploads and starts SCRIPT.lua on the phone, prints every output line and the\n"
    "script's log lines as \"[hh:mm:ss]text\" (the 24-hour clock with key 时间格式=24 of the\n"
    "settings file), and ends when the script ends on the phone.\n"
    "A syntax or runtime error is printed as \"full-path:line: message\" (the form editors'\n"
    "problem matchers read), its traceback under it; only a line that came with the run's\n"
    "token can be one, and a log line from any other host starts with \"[its address] \".\n"
    "The modules the script requires from its own folder go with it, and an error in one\n"
    "names that module's full path. Ctrl-C stops the script on the phone (\"recycle\") and\n"
    "ends; when the phone does not answer, \"recycle\" goes again for up to a minute while\n"
    "the script runs there (Ctrl-C again quits at once).\n"
    "With several phones it runs on all of them at once, and each line about a phone, its\n"
    "log lines included, starts with \"[address] \"; Ctrl-C stops the script on every one.\n"
    "\n"
    "  --device IP     a phone's address; repeat it, or give a comma-separated list, for\n"
    "                  several phones, at most 64 (default: keys 设备 and 设备组 of the\n"
    "                  toolbar's settings file beside this program, when there is one)\n"
    "  --local-ip IP   this PC's address that the phone posts its log lines to (default:\n"
    "                  127.0.0.1 for a phone on loopback, else the adapter's address whose\n"
    "                  subnet holds the phone, else the one the system routes through to\n"
    "                  it, else the first adapter's)\n"
    "  --port N        the phone's command port (default 46952)\n"
    "  --limit SECONDS the longest the runner follows the script once it runs (default: no\n"
    "                  limit); a phone that does not answer is asked again and again until\n"
    "                  then, through a Wi-Fi drop\n"
    "  --watch         runs the script again each time it or a module that goes with it is\n"
    "                  saved (Stop first while it runs), until Ctrl-C\n"
    "  --raw           print the phone's log texts byte for byte; by default the control\n"
    "                  characters a terminal would obey (escape sequences) are shown as\n"
    "                  \"^[\" and the like, on a terminal and into a pipe alike\n"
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
    "log); 6 the script ended and not one of its posts reached this PC (the phone cannot\n"
    "reach the local address: see --local-ip); 7 the script ended on the phone without its\n"
    "end message (the phone restarted, or it was ended there), or another script runs\n"
    "there; 130 interrupted, and every phone confirmed the Stop; 8 interrupted, and a phone\n"
    "did not confirm it (named). 6 and 7 need --error-report 1. Log lines never change the\n"
    "exit status.\n";

// stdout is binary on Windows too, so that a log text's own CR LF stays as it came.
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

std::atomic<int> interrupts{0};
bool Interrupted() { return interrupts.load() > 0; }

// The first Ctrl-C lets the runner finish the phone command under way and stop the script
// on every phone, which goes on for up to a minute while a phone does not answer; a second
// one ends the program at once. Only async-signal-safe calls here.
extern "C" void OnInterrupt(int sig) {
  // Some C libraries put the default back before the call: the second one is ours too.
  std::signal(sig, OnInterrupt);
  if (interrupts.fetch_add(1) == 0) {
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
  // A module's path is relative to the script's folder.
  std::string ModulePath(const std::string& module) const {
    namespace fs = std::filesystem;
    const std::u8string full(fullPath_.begin(), fullPath_.end());
    const std::u8string relative(module.begin(), module.end());
    const std::u8string out =
        (fs::path(full).parent_path() / fs::path(relative)).lexically_normal().u8string();
    return std::string(out.begin(), out.end());
  }
  // The last Run's modules (AppState::projectModules), read as each line comes.
  void ReadModulesFrom(const SharedText& modules) { modules_ = &modules; }
  // "时间格式" as the settings file beside the program gives it.
  void ReadClockFrom(const std::atomic<bool>& clock24) { clock24_ = &clock24; }

  // Whether the phone's bytes go out as they came. Set before any line is written.
  void SetRaw(bool raw) { raw_ = raw; }

  void OutputLog(const std::string& line) override {
    std::string text = PlaceLine(line);
    Write(text.empty() ? Stamped(line) : text);
  }
  // Never a "path:line: message": a problem matcher would show it as the author's error.
  void PeerLog(const std::string& line) override { Write(Stamped(line)); }
  void SetButtonDisabled(ToolbarButton, bool) override {}
  // One line when the phone stops answering and one when it is back; Ctrl-C's Stop forgets
  // the silence without the phone having said anything.
  void PhoneAnswering(const std::string& deviceIp, bool answering) override {
    if (!answering)
      OutputLog("设备未响应,继续等待: " + deviceIp);
    else if (!Interrupted())
      OutputLog("设备恢复应答: " + deviceIp);
  }
  void ShowWarning(const std::string& text) override { OutputLog("提示: " + text); }
  std::string ActivateEditor() override { return script_; }

 private:
  void Write(std::string text) {
    // Peer text is shown, not obeyed: a terminal behind a pipe ("| tee") would obey it too.
    if (!raw_) text = TerminalText(text);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  std::string Stamped(std::string_view line) const {
    std::string text = "[";
    text.append(FormatDateTime(LocalNow(), "", LogTimePicture(clock24_ && *clock24_)))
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

  const std::atomic<bool>* clock24_ = nullptr;

  std::string script_;
  std::string fullPath_;
  std::string name_;
  bool raw_ = false;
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

int Fail(const std::string& message) {
  std::fprintf(stderr, "zorulua-run: %s\n", message.c_str());
  return kExitUsage;
}

int RunMain(const std::vector<std::string>& args) {
  std::vector<std::string> devices;
  std::string localIp, script, reportText;
  bool localGiven = false, reportGiven = false, watch = false, raw = false;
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
    } else if (arg == "--watch") {
      watch = true;
    } else if (arg == "--raw") {
      raw = true;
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
  if (watch && limitSeconds > 0) return Fail("--watch runs until Ctrl-C: no --limit with it");
  // The address goes into the prelude's Lua text: nothing but the plain four-number form may.
  if (localGiven && !IsDottedIpv4(localIp))
    return Fail("--local-ip needs an IPv4 address such as 192.168.1.2, not \"" + localIp + "\"");

  // The front-end outlives the application, which joins every thread that uses it.
  ConsoleFrontEnd ui(script, FullPath(script));
  ui.SetRaw(raw);
  Application app(ui);
  AppState& state = app.State();
  ui.ReadModulesFrom(state.projectModules);
  ui.ReadClockFrom(state.settings.clock24);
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
    // The address that faces the phone: on its adapter's subnet, else the route's source.
    localIp = allLoopback ? "127.0.0.1" : AddressFacing(device);
    if (localIp.empty()) {
      const std::vector<std::string> all = LocalIpList();
      if (!all.empty()) localIp = all.front();
    }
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
      if (Interrupted()) return false;
    return true;
  };
  // Ctrl-C always ends with "recycle": a Run that seemed to fail may still have started the
  // script on a slow phone. Each phone that does not answer is asked again every 2 s for up
  // to a minute, as the toolbar does; a second Ctrl-C ends the wait at once, naming the
  // phones whose script may still run.
  auto stop = [&] {
    // A phone whose Run is still under way would start its script after the Stop went out
    // (and the Run cancels a Stop that is still trying): the Run's commands end first.
    const auto runBound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!group.WaitUntilCommandsDone(std::chrono::milliseconds(50)) &&
           std::chrono::steady_clock::now() < runBound && interrupts.load() < 2) {
    }
    // A run no phone confirmed is not worth waiting a minute for: one "recycle" each.
    DeviceChannel stopChannel = channel;
    const auto started = group.Outcomes();
    if (std::all_of(started.begin(), started.end(),
                    [](const auto& o) { return o.outcome == RunOutcome::kNotStarted; }))
      stopChannel.stopRetryMs = 0;
    // On a worker of its own (a group of one stops on the calling thread), so that this
    // thread stays free for the second Ctrl-C.
    auto stopCalled = std::make_shared<std::atomic<bool>>(false);
    if (!app.Threads().StartWorker([&group, stopChannel, stopCalled] {
          group.Stop(stopChannel);
          *stopCalled = true;
        })) {
      group.Stop(stopChannel);
      *stopCalled = true;
    }
    auto unconfirmed = [&] {
      std::string names;
      for (const auto& o : started) {
        const RunSession* phone = group.SessionOf(o.address);
        if (o.outcome == RunOutcome::kNotStarted || !phone) continue;
        // Ended by itself, or its Stop answered: nothing runs there any more.
        const RunOutcome now = phone->Outcome();
        if (now == RunOutcome::kEndedOnPhone ||
            (now == RunOutcome::kStopped && !phone->StopUnconfirmed()))
          continue;
        names += (names.empty() ? "" : ", ") + o.address;
      }
      return names;
    };
    // The retries' minute, the last try's own bound and a margin.
    const auto bound = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max(0, stopChannel.stopRetryMs)) +
                       std::chrono::seconds(15);
    while (!(*stopCalled && group.WaitUntilCommandsDone(std::chrono::milliseconds(50))) &&
           std::chrono::steady_clock::now() < bound) {
      if (interrupts.load() > 1) break;
      if (!*stopCalled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string names = unconfirmed();
    if (!names.empty()) ui.OutputLog("停止未得到确认,脚本可能仍在运行: " + names);
    if (interrupts.load() > 1) {
      // At once: no thread is waited for, not even one in the middle of a "recycle".
      std::fflush(stdout);
      std::_Exit(names.empty() ? kExitInterrupted : kExitStopUnconfirmed);
    }
    group.WaitUntilLoopsEnded(std::chrono::seconds(5));
    app.Shutdown();
    return names.empty() ? kExitInterrupted : kExitStopUnconfirmed;
  };
  group.Run(state, channel);
  if (watch) {
    // Until Ctrl-C: each save that has held still for a moment (an editor may write a file
    // in pieces) is a new Run, after a Stop that the phone answered while the script runs.
    // The modules that travel with it count as its text: the last Run's list says which.
    struct Watched {
      std::string path;
      FileChangeWatch saves;
    };
    std::vector<Watched> watched;
    auto watchFiles = [&] {
      std::vector<std::string> paths{script};
      for (const std::string& module : SplitModuleList(state.projectModules.Get()))
        paths.push_back(ui.ModulePath(module));
      std::vector<Watched> next;
      for (const std::string& path : paths) {
        auto was = std::find_if(watched.begin(), watched.end(),
                                [&](const Watched& w) { return w.path == path; });
        if (was != watched.end())
          next.push_back(std::move(*was));
        else
          next.push_back({path, FileChangeWatch(StampOf(path), FileChangeWatch::Clock::now(),
                                                std::chrono::milliseconds(300))});
      }
      watched.swap(next);
    };
    auto runDone = [&] {
      return waitFor([&] { return group.WaitUntilCommandsDone(std::chrono::milliseconds(50)); });
    };
    if (!runDone()) return stop();
    watchFiles();
    while (!Interrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bool saved = false;
      for (Watched& w : watched)  // every watch sees every poll, so each settles on its own
        saved = w.saves.Changed(StampOf(w.path), FileChangeWatch::Clock::now()) || saved;
      if (!saved) continue;
      ui.OutputLog("脚本已修改,重新运行");
      group.Rerun(state, channel);
      if (!runDone()) break;
      watchFiles();
    }
    return stop();
  }
  if (!waitFor([&] { return group.WaitUntilCommandsDone(std::chrono::milliseconds(50)); }) ||
      Interrupted())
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
    if (Interrupted()) return stop();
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
    } else if (o.outcome == RunOutcome::kOtherScript ||
               (phone && phone->Fault() == EndFault::kNoEndMessage)) {
      if (code == kExitDone) code = kExitEndUnknown;
    } else if (phone && phone->Fault() == EndFault::kNeverReached) {
      if (code == kExitDone) code = kExitNeverReached;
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

// The arguments as UTF-8: on Windows from the wide command line, since the narrow one is in
// the ANSI code page and would lose a Chinese script path.
static std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) {
      args.push_back(WideToUtf8(wide[i]));
    }
    LocalFree(wide);
    return args;
  }
#endif
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // Every thread has been joined when RunMain returns.
  const int code = RunMain(Arguments(argc, argv));
  std::fflush(stdout);
  return code;
}
