// How soon the end of a script that ends at once is reported ("脚本运行结束"), from the start
// of the Run, against the phone simulator on loopback. The baseline, measured in the same
// run and interleaved with it: a client that sends the Run's four requests bare (the same
// commands with the same bodies) and then asks "is_running" every 10 ms until the phone says
// the script has left, timed to that answer. The same Run with "错误回传=0", where only the
// monitor's one-second poll can notice the end, is printed beside it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "phone/device_request.h"
#include "phone/packaging.h"
#include "phone/script_commands.h"
#include "phone/log_listener.h"
#include "support/child_process.h"
#include "support/recording_front_end.h"
#include "http/http_fetch.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double min = 0, median = 0, max = 0;
};

Figures Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Post(int port, const std::string& command, const std::string& body) {
  zorulua::HttpFetchArgs args;
  args.url = "http://127.0.0.1:" + std::to_string(port) + "/" + command;
  args.method = zorulua::HttpMethod::kPost;
  args.bodyBytes = body;
  args.timeoutSeconds = 2;
  return zorulua::HttpFetch(args);
}

// Bounded: the simulator answers code 0 once the script has left. Asks every 10 ms.
bool WaitUntilIdle(int port) {
  for (int i = 0; i < 500; ++i) {
    if (Post(port, "is_running", "").find("\"code\":0") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  fs::path dir = fs::temp_directory_path() / ("zorulua_bench_end_" + std::to_string(getpid()));
  fs::create_directories(dir / "phone");
  testsupport::ChildProcess phone({ZORULUA_PHONE_EXE, "--port", "0", "--no-discovery",
                                   "--script-dir", (dir / "phone").string()},
                                  (dir / "phone.log").string());
  const std::string marker = "command service listening on 127.0.0.1:";
  if (!phone.WaitForOutput(marker, 10000)) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  const std::string out = phone.Output();
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));

  const std::string script = (dir / "ends.lua").string();
  std::ofstream(script, std::ios::binary) << "local x = 1\n";

  zorulua::AppState state;
  state.settings.deviceIp.Set("127.0.0.1");
  state.localIp.Set("127.0.0.1");
  zorulua::Workers workers;
  zorulua::RunSession session(state.settings.deviceIp, workers);
  testsupport::RecordingFrontEnd* current = nullptr;
  std::mutex currentMutex;
  // The toolbar's own wiring: the end message goes to the session.
  zorulua::LogListener listener([&](const zorulua::LogPost& post) {
    std::lock_guard<std::mutex> lock(currentMutex);
    if (post.path == zorulua::kRunEndPath && current)
      session.EndPosted(post.path, post.text, *current);
  });
  state.logPort = zorulua::StartLogListenerOnDrawnPort(listener);
  if (state.logPort == 0) {
    std::fprintf(stderr, "no log port\n");
    return 1;
  }
  zorulua::DeviceChannel channel;
  channel.port = port;
  channel.pollIntervalMs = 1000;

  // One Run, from its start to the end line; -1 when the end was not reported.
  auto timedRun = [&](bool reportErrors) -> double {
    state.settings.reportErrors = reportErrors;
    testsupport::RecordingFrontEnd ui;
    ui.editorPath = script;
    {
      std::lock_guard<std::mutex> lock(currentMutex);
      current = &ui;
    }
    const auto t0 = Clock::now();
    zorulua::RunScript(state, session, ui, channel);
    const bool ended = ui.WaitForEvent("log:脚本运行结束", 10000);
    const double ms = Ms(Clock::now() - t0);
    session.WaitUntilLoopsEnded(std::chrono::seconds(5));
    {
      std::lock_guard<std::mutex> lock(currentMutex);
      current = nullptr;
    }
    WaitUntilIdle(port);
    return ended ? ms : -1;
  };

  // The same four commands with the same bodies, bare, then a poll every 10 ms to the end.
  std::string bytes;
  zorulua::ReadScriptFile(script, bytes);
  const zorulua::PackageOptions options{true, "ends.lua", zorulua::NewRunToken()};
  const zorulua::ScriptPackage package =
      zorulua::PackageScript(bytes, "127.0.0.1", state.logPort, options);
  auto timedBare = [&] {
    const auto t0 = Clock::now();
    Post(port, "check_syntax", package.CheckSyntaxBody());
    Post(port, "write_script_file", package.writeScriptBody);
    Post(port, "select_script_file", "{\"filename\":\"Zoru_test.lua\"}");
    Post(port, "launch_script_file", "");
    const bool ended = WaitUntilIdle(port);
    const double ms = Ms(Clock::now() - t0);
    return ended ? ms : -1;
  };

  std::vector<double> run, bare, plain;
  for (int r = 0; r < rounds; ++r) {
    const double ms = timedRun(true);
    if (ms < 0) {
      std::fprintf(stderr, "round %d: the end was not reported\n", r);
      return 1;
    }
    run.push_back(ms);
    const double polled = timedBare();
    if (polled < 0) {
      std::fprintf(stderr, "round %d: the polling client never saw the end\n", r);
      return 1;
    }
    bare.push_back(polled);
  }
  // The monitor alone is slow (a second a Run): a few rounds show it.
  for (int r = 0; r < std::min(rounds, 3); ++r) plain.push_back(timedRun(false));

  const Figures fr = Of(run), fb = Of(bare), fp = Of(plain);
  std::printf("script that ends at once, Run start to \"脚本运行结束\", %d rounds:\n", rounds);
  std::printf("  end message (错误回传=1):     min %7.1f  median %7.1f  max %7.1f ms\n", fr.min,
              fr.median, fr.max);
  std::printf("  baseline: 4 bare requests, poll 10 ms: min %7.1f  median %7.1f  max %7.1f ms\n",
              fb.min, fb.median, fb.max);
  std::printf("  monitor only (错误回传=0):    min %7.1f  median %7.1f  max %7.1f ms\n", fp.min,
              fp.median, fp.max);
  std::printf("ratio end message / baseline (median): %.2fx (target 1.2x)\n",
              fr.median / fb.median);
  phone.Signal(SIGTERM);
  phone.Wait(5000);
  fs::remove_all(dir);
  return 0;
}
