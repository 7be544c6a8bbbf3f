// zorulua-run: the toolbar's Run road from a shell or an editor's build system. Checks,
// uploads and starts one script on the phone, prints every output line (the phone's log
// lines included) as it arrives, follows the run state, and ends when the script does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
#include "app/settings.h"
#include "device/device_request.h"
#include "device/front_end.h"
#include "device/phone_group.h"
#include "device/run_session.h"
#include "device/script_commands.h"
#include "discovery/local_ip.h"
#include "logchannel/log_listener.h"
#include "util/codecs.h"
#include "util/file_io.h"

namespace {

using namespace zorulua;

// Exit codes, for callers that branch on them.
constexpr int kExitDone = 0;       // the phone said that the script ran and ended
constexpr int kExitRunFailed = 1;  // the script did not start; the reason was printed
constexpr int kExitUsage = 2;      // bad command line
constexpr int kExitLostPhone = 3;  // started, but the phone stopped answering
constexpr int kExitInterrupted = 130;

constexpr const char* kUsage =
    "Usage: zorulua-run [--device IP[,IP...]]... [--local-ip IP] [--port N] SCRIPT.lua\n"
    "\n"
    "Checks, uploads and starts SCRIPT.lua on the phone, prints every output line and the\n"
    "script's log lines as \"[hh:mm:ss]text\", and ends when the script ends on the phone.\n"
    "With several phones it runs on all of them at once and each line about a phone, its\n"
    "log lines included, starts with \"[address] \". Ctrl-C stops the script on every phone\n"
    "(\"recycle\") and ends.\n"
    "\n"
    "  --device IP     a phone's address; repeat it, or give a comma-separated list, for\n"
    "                  several phones, at most 64 (default: keys 设备 and 设备组 of the\n"
    "                  toolbar's settings file beside this program, when there is one)\n"
    "  --local-ip IP   this PC's address that the phone posts its log lines to (default:\n"
    "                  127.0.0.1 for a phone on loopback, else the local address in the\n"
    "                  phone's /24, else the first local address)\n"
    "  --port N        the phone's command port (default 46952)\n"
    "\n"
    "Exit status: 0 every phone reported that the script ended; 1 it did not start on a\n"
    "phone (the reason is printed); 2 bad arguments; 3 a phone stopped answering while the\n"
    "script ran; 130 interrupted. Log lines never change the exit status.\n";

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

class ConsoleFrontEnd : public FrontEnd {
 public:
  explicit ConsoleFrontEnd(std::string script) : script_(std::move(script)) {}

  void OutputLog(const std::string& line) override {
    std::string text = "[";
    text.append(FormatDateTime(LocalNow(), "", "hh:mm:ss"))
        .append("]")
        .append(line)
        .append(kLineEnd);
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void SetButtonDisabled(ToolbarButton, bool) override {}
  void ShowWarning(const std::string& text) override { OutputLog("提示: " + text); }
  std::string ActivateEditor() override { return script_; }

 private:
  std::string script_;
  std::mutex mutex_;
};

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
  std::string localIp, script;
  bool localGiven = false;
  int port = 46952;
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
      std::size_t from = 0;
      for (;;) {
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

  // Lives until the process ends: the monitors' and the listener's threads use them.
  AppState& state = *new AppState;
  RunSession& session = *new RunSession(state.settings.deviceIp);
  ConsoleFrontEnd& ui = *new ConsoleFrontEnd(script);
  PhoneGroup& group = *new PhoneGroup(ui, session);

  // The toolbar's settings file, when there is one beside this program; read only, so a
  // runner never leaves a settings file behind.
  const std::string iniPath = ProgramDirectory() + PathSeparator() + kSettingsFileName;
  if (devices.empty() && FileExists(iniPath)) {
    const DeviceGroupText saved =
        ParseDeviceGroup(ReadIniString(iniPath, kSettingsSection, kDeviceGroupKey, ""));
    if (!saved.warning.empty()) ui.OutputLog(saved.warning);
    devices = GroupAddresses(ReadIniString(iniPath, kSettingsSection, "设备", ""), saved.addresses);
  }
  const std::string device = devices.empty() ? std::string() : devices.front();
  if (!localGiven) {
    const bool allLoopback = !devices.empty() && std::all_of(devices.begin(), devices.end(),
                                                             [](auto& d) { return IsLoopback(d); });
    localIp = allLoopback ? "127.0.0.1" : AddressFacing(device, LocalIpList());
  }
  state.settings.deviceIp.Set(device);
  state.localIp.Set(localIp);
  group.Choose(devices);
  if (device.empty())
    std::fprintf(stderr, "zorulua-run: no device: pass --device IP or set 设备 in %s\n",
                 iniPath.c_str());

  // One listener for the whole group: a post is told apart by the address it came from.
  LogListener& listener =
      *new LogListener([&group](const LogPost& post) { group.ShowPost(post.peerIp, post.text); });
  state.logPort = StartLogListenerOnDrawnPort(listener);
  if (state.logPort == 0) ui.OutputLog("无法打开日志端口,脚本的日志不会显示");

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
    group.Stop(channel);
    group.WaitUntilCommandsDone(std::chrono::seconds(10));
    group.WaitUntilLoopsEnded(std::chrono::seconds(5));
    listener.Stop();
    return kExitInterrupted;
  };
  group.Run(state, channel);
  if (!waitFor([&] { return group.WaitUntilCommandsDone(std::chrono::milliseconds(50)); }) ||
      interrupted)
    return stop();
  std::vector<PhoneGroup::PhoneOutcome> outcomes = group.Outcomes();
  const bool noneStarted = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return o.outcome == RunOutcome::kNotStarted;
  });
  if (noneStarted) {
    // The road's own word for this is only "发送脚本失败".
    std::string bytes;
    if (!ReadFileBytes(script, bytes))
      std::fprintf(stderr, "zorulua-run: cannot read %s\n", script.c_str());
    listener.Stop();
    return kExitRunFailed;
  }

  if (!waitFor([&] { return group.WaitUntilLoopsEnded(std::chrono::milliseconds(50)); }))
    return stop();
  listener.Stop();
  // Only a phone's own answer to "is_running" says that the script ended: a log line, which
  // any host that reaches the log port can post, never does.
  int code = kExitDone;
  for (const PhoneGroup::PhoneOutcome& o : group.Outcomes()) {
    if (o.outcome == RunOutcome::kNotStarted) {
      code = kExitRunFailed;
    } else if (o.outcome != RunOutcome::kEndedOnPhone) {
      ui.OutputLog(group.TagOf(o.address) + "设备不再应答,无法得知脚本是否仍在运行");
      if (code == kExitDone) code = kExitLostPhone;
    }
  }
  return code;
}

}  // namespace

// The arguments as UTF-8: on Windows from the wide command line, since the narrow one is in
// the ANSI code page and would lose a Chinese script path.
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) {
      int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(len > 0 ? len - 1 : 0, '\0');
      if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), len, nullptr, nullptr);
      args.push_back(arg);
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
  int code = RunMain(Arguments(argc, argv));
  std::fflush(stdout);
  // Detached workers may still hold the state; end without running destructors under them.
  std::_Exit(code);
}
