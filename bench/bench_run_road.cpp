// The Run road (check, upload, select, start) against the phone simulator on loopback, for a
// 1 kB and a 30 kB script, beside its baseline measured in the same run: the same four
// commands with the same bodies, sent by curl in one process and bare in this one.
//
// Three views of one Run:
// - in process: RunScript to its return (Linux build), against the four requests written by
//   hand on one socket that the round opens and keeps for all four, as the product keeps
//   its connection to a phone (the connect is timed on both sides);
// - on the wire: from the simulator's first of the four requests to its last, as its
//   console stamps them, for zorulua-run, zorulua-run.exe under Wine (when built) and curl;
// - whole process: from the start of the program to its "启动脚本成功" line (curl and the
//   bare client: to their exit). Under Wine the baseline is bench/bare_client.exe, a bare
//   Winsock program sending the same four requests: the ratio is zorulua-run.exe's start-up
//   against what any Windows program under Wine pays.
// Usage: bench_run_road [rounds] [path of zorulua-run.exe]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "phone/device_request.h"
#include "phone/run_session.h"
#include "phone/script_commands.h"
#include "support/child_process.h"
#include "support/loopback_tcp.h"
#include "support/recording_front_end.h"
#include "support/scripted_http_server.h"
#include "http/http_fetch.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const char* const kCommands[] = {"check_syntax", "write_script_file", "select_script_file",
                                 "launch_script_file"};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

void Print(const char* what, const Figures& f) {
  std::printf("  %-40s min %8.2f  median %8.2f  max %8.2f ms\n", what, f.Min(), f.Median(),
              f.Max());
}

void Ratio(const char* what, const Figures& a, const Figures& base) {
  if (a.v.empty() || base.v.empty() || base.Median() <= 0) return;
  std::printf("  ratio %-34s %.2fx (medians)\n", what, a.Median() / base.Median());
}

// "[2026-12-22 07:29:44.727] POST /check_syntax ...": the stamp in ms of the day.
double StampMs(const std::string& line) {
  if (line.size() < 25 || line[0] != '[') return -1;
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str() + 12, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return ((h * 60 + m) * 60 + s) * 1000.0 + ms;
}

// From the first of the four commands to the last, in the simulator's console after `from`.
double WireSpan(const std::string& console, size_t from) {
  double first = -1, last = -1;
  for (const std::string& line : testsupport::SplitLines(console.substr(from))) {
    if (line.find("POST /check_syntax ") != std::string::npos && first < 0) first = StampMs(line);
    if (line.find("POST /launch_script_file ") != std::string::npos) last = StampMs(line);
  }
  return first >= 0 && last >= first ? last - first : -1;
}

class Simulator {
 public:
  explicit Simulator(const fs::path& dir)
      : child_({ZORULUA_PHONE_EXE, "--port", "0", "--no-discovery", "--script-dir",
                (dir / "phone").string()},
               (dir / "phone.log").string()) {
    const std::string marker = "command service listening on 127.0.0.1:";
    if (!child_.WaitForOutput(marker, 10000)) return;
    const std::string out = child_.Output();
    port = std::stoi(out.substr(out.find(marker) + marker.size()));
  }
  ~Simulator() {
    child_.Signal(SIGTERM);
    child_.Wait(5000);
  }
  std::string Console() const { return child_.Output(); }
  std::string Url(const std::string& command) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + command;
  }
  void Recycle() const {
    zorulua::HttpFetchArgs args;
    args.url = Url("recycle");
    args.method = zorulua::HttpMethod::kPost;
    args.timeoutSeconds = 2;
    zorulua::HttpFetch(args);
  }
  int port = 0;

 private:
  testsupport::ChildProcess child_;
};

// Phone and PC both on loopback; the log port is never posted to here.
void OnLoopback(zorulua::AppState& state) {
  state.settings.deviceIp.Set("127.0.0.1");
  state.localIp.Set("127.0.0.1");
  state.logPort = 4321;
}

// The four bodies a Run of this script sends, as a phone that says yes to all sees them.
std::vector<std::string> RunBodies(const std::string& script) {
  testsupport::HttpServer yes([](const testsupport::Request& r) {
    return testsupport::Action::Reply(
        200, r.path == "/is_running" ? "{\"code\":1}" : "{\"code\":0,\"message\":\"ok\"}");
  });
  zorulua::AppState state;
  OnLoopback(state);
  zorulua::Workers workers;
  zorulua::RunSession session(state.settings.deviceIp, workers);
  zorulua::DeviceChannel channel;
  channel.port = yes.Port();
  testsupport::RecordingFrontEnd ui;
  ui.editorPath = script;
  zorulua::RunScript(state, session, ui, channel);
  zorulua::StopScript(session, ui, channel);
  session.WaitUntilLoopsEnded(std::chrono::seconds(2));
  std::vector<std::string> bodies;
  for (const char* command : kCommands)
    for (const auto& r : yes.Requests())
      if (r.path == std::string("/") + command) {
        bodies.push_back(r.body);
        break;
      }
  return bodies;
}

// Runs a program with stdout to a file; the time until `line` shows in it (or, with an empty
// line, until it exits). -1 when neither came within 20 s.
double ProcessMs(const std::vector<std::string>& argv, const fs::path& out,
                 const std::string& line) {
  std::error_code ignored;
  fs::remove(out, ignored);  // never read the last run's output as this one's
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(out.c_str(), "wb");
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  double took = -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    int status = 0;
    const bool exited = waitpid(pid, &status, WNOHANG) == pid;
    if (line.empty() ? exited : false) {
      took = Ms(Clock::now() - start);
      return took;
    }
    if (!line.empty()) {
      std::ifstream in(out, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find(line) != std::string::npos) {
        took = Ms(Clock::now() - start);
        break;
      }
      if (exited) return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return took;
}

void Script(const fs::path& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  f << "local t = {}\n";
  size_t written = 14;
  for (int i = 0; written + 40 < bytes; ++i) {
    const std::string line =
        "t[" + std::to_string(i) + "] = " + std::to_string(i) + " -- a line of script\n";
    f << line;
    written += line.size();
  }
  f << "sys.msleep(60000)\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string windowsRun = argc > 2 ? argv[2] : ZORULUA_WINDOWS_RUN_EXE;
  const bool withWine = fs::exists(windowsRun) && fs::exists("/usr/lib/wine/wine64");
  const bool withBare = withWine && fs::exists(ZORULUA_WINDOWS_BARE_EXE);
  const bool withCurl = std::system("command -v curl >/dev/null 2>&1") == 0;
  fs::path dir = fs::temp_directory_path() / ("zorulua_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "phone");
  Simulator phone(dir);
  if (!phone.port) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  testsupport::ClearProxyEnvironment();
  const std::string port = std::to_string(phone.port);

  for (size_t size : {size_t{1024}, size_t{30 * 1024}}) {
    const fs::path script = dir / ("bench" + std::to_string(size) + ".lua");
    Script(script, size);
    const std::vector<std::string> bodies = RunBodies(script.string());
    if (bodies.size() != 4) {
      std::fprintf(stderr, "could not record the four bodies\n");
      return 1;
    }
    std::vector<std::string> bareArgs = {"/usr/lib/wine/wine64", ZORULUA_WINDOWS_BARE_EXE, port};
    std::vector<std::string> curlArgs = {"curl", "-s", "-o", "/dev/null"};
    for (int i = 0; i < 4; ++i) {
      const fs::path body = dir / ("body" + std::to_string(i));
      std::ofstream(body, std::ios::binary) << bodies[i];
      if (i) curlArgs.push_back("--next");
      for (const char* a : {"-s", "-o", "/dev/null", "-H", "Expect:", "--data-binary"})
        curlArgs.push_back(a);
      curlArgs.push_back("@" + body.string());
      curlArgs.push_back(phone.Url(kCommands[i]));
      bareArgs.push_back(kCommands[i]);
      bareArgs.push_back(body.string());
    }

    zorulua::AppState state;
    OnLoopback(state);
    zorulua::Workers workers;
    zorulua::RunSession session(state.settings.deviceIp, workers);
    zorulua::DeviceChannel channel;
    channel.port = phone.port;

    Figures inRun, inBare, wireRun, wireWine, wireCurl, wireBare, procRun, procWine, procCurl,
        procBare;
    for (int r = 0; r < rounds; ++r) {
      {
        testsupport::RecordingFrontEnd ui;
        ui.editorPath = script.string();
        const auto t0 = Clock::now();
        zorulua::RunScript(state, session, ui, channel);
        const double ms = Ms(Clock::now() - t0);
        if (!ui.WaitForEvent("log:启动脚本成功", 0)) {
          std::fprintf(stderr, "a Run did not start:");
          for (const auto& line : ui.Logs()) std::fprintf(stderr, " %s |", line.c_str());
          std::fprintf(stderr, "\n");
        } else {
          inRun.Add(ms);
        }
        zorulua::StopScript(session, ui, channel);
        session.WaitUntilLoopsEnded(std::chrono::seconds(2));
      }
      {
        const auto t0 = Clock::now();
        testsupport::Socket kept;
        bool whole = kept.Connect(phone.port);
        std::string buf;
        for (int i = 0; i < 4 && whole; ++i) {
          whole = kept.Send("POST /" + std::string(kCommands[i]) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            port + "\r\nContent-Length: " + std::to_string(bodies[i].size()) +
                            "\r\n\r\n" + bodies[i]) &&
                  testsupport::ReadReply(kept, buf).status == 200;
        }
        if (whole)
          inBare.Add(Ms(Clock::now() - t0));
        else
          std::fprintf(stderr, "a bare round failed\n");
        kept.Close();
        phone.Recycle();
      }
      const auto measure = [&](const std::vector<std::string>& args, const std::string& line,
                               Figures& wire, Figures& proc) {
        const size_t from = phone.Console().size();
        const double ms = ProcessMs(args, dir / "out.txt", line);
        if (ms < 0) std::fprintf(stderr, "%s did not get to its line\n", args[0].c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the console's last line
        const double span = WireSpan(phone.Console(), from);
        if (ms >= 0) proc.Add(ms);
        if (span >= 0) wire.Add(span);
        phone.Recycle();
      };
      const std::vector<std::string> runArgs = {
          "--device", "127.0.0.1", "--local-ip", "127.0.0.1", "--port", port, script.string()};
      std::vector<std::string> linux = {ZORULUA_RUN_EXE};
      linux.insert(linux.end(), runArgs.begin(), runArgs.end());
      measure(linux, "启动脚本成功", wireRun, procRun);
      if (withWine) {
        std::vector<std::string> wine = {"/usr/lib/wine/wine64", windowsRun};
        wine.insert(wine.end(), runArgs.begin(), runArgs.end());
        measure(wine, "启动脚本成功", wireWine, procWine);
      }
      if (withBare) measure(bareArgs, "", wireBare, procBare);
      if (withCurl) measure(curlArgs, "", wireCurl, procCurl);
    }

    std::printf("%zu-byte script, %d rounds (%zu, %zu, %zu, %zu body bytes)\n", size, rounds,
                bodies[0].size(), bodies[1].size(), bodies[2].size(), bodies[3].size());
    Print("in process: RunScript", inRun);
    Print("in process: four bare, one kept socket", inBare);
    Ratio("RunScript / bare", inRun, inBare);
    Print("on the wire: zorulua-run", wireRun);
    if (withWine) Print("on the wire: zorulua-run.exe (Wine)", wireWine);
    if (withCurl) Print("on the wire: curl, four requests", wireCurl);
    Ratio("zorulua-run / curl (wire)", wireRun, wireCurl);
    if (withWine) Ratio("zorulua-run.exe / curl (wire)", wireWine, wireCurl);
    Print("whole process: zorulua-run", procRun);
    if (withWine) Print("whole process: zorulua-run.exe (Wine)", procWine);
    if (withCurl) Print("whole process: curl", procCurl);
    if (withBare) Print("whole process: bare Winsock client (Wine)", procBare);
    Ratio("zorulua-run / curl (process)", procRun, procCurl);
    if (withWine) Ratio("zorulua-run.exe / curl (process)", procWine, procCurl);
    if (withBare) Ratio("zorulua-run.exe / bare Winsock (process)", procWine, procBare);
  }
  fs::remove_all(dir);
  return 0;
}
