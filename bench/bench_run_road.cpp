// The time from the start of a Run to "启动脚本成功" against the phone simulator on
// loopback, beside four bare HTTP round trips to the same simulator measured in the same
// run: what the Run road costs beyond its four requests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "device/device_request.h"
#include "device/script_commands.h"
#include "support/recording_front_end.h"
#include "support/child_process.h"
#include "util/http_fetch.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  fs::path dir = fs::temp_directory_path() / ("zorulua_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "phone");
  testsupport::ChildProcess phone({ZORULUA_PHONE_EXE, "--port", "0", "--no-discovery",
                                   "--script-dir", (dir / "phone").string()},
                                  (dir / "phone.log").string());
  const std::string marker = "command service listening on 127.0.0.1:";
  if (!phone.WaitForOutput(marker, 10000)) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  std::string out = phone.Output();
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));

  const std::string script = (dir / "bench.lua").string();
  {
    std::ofstream f(script, std::ios::binary);
    for (int i = 0; i < 200; ++i) f << "local v" << i << " = " << i << " -- a line of script\n";
    f << "sys.msleep(60000)\n";
  }

  zorulua::AppState state;
  state.settings.deviceIp.Set("127.0.0.1");
  state.localIp.Set("127.0.0.1");
  state.logPort = 4321;
  zorulua::RunSession session(state.settings.deviceIp);
  zorulua::DeviceChannel channel;
  channel.port = port;
  channel.pollIntervalMs = 1000;

  std::vector<double> run, bare;
  for (int r = 0; r < rounds; ++r) {
    testsupport::RecordingFrontEnd ui;
    ui.editorPath = script;
    auto t0 = Clock::now();
    zorulua::RunScript(state, session, ui, channel);
    auto t1 = Clock::now();
    if (!ui.WaitForEvent("log:启动脚本成功", 0)) {
      std::fprintf(stderr, "run %d did not start\n", r);
      return 1;
    }
    run.push_back(Ms(t1 - t0));
    zorulua::StopScript(session, ui, channel);
    session.WaitUntilLoopsEnded(std::chrono::seconds(1));

    auto b0 = Clock::now();
    for (int i = 0; i < 4; ++i) {
      zorulua::HttpFetchArgs args;
      args.url = "http://127.0.0.1:" + std::to_string(port) + "/is_running";
      args.method = 1;
      args.timeoutSeconds = 2;
      zorulua::HttpFetch(args);
    }
    bare.push_back(Ms(Clock::now() - b0));
  }
  std::printf("Run to \"启动脚本成功\":   median %7.2f ms over %d runs\n", Median(run), rounds);
  std::printf("four bare HTTP round trips: median %7.2f ms\n", Median(bare));
  std::printf("Run road beyond its requests: %7.2f ms\n", Median(run) - Median(bare));
  phone.Signal(SIGTERM);
  phone.Wait(5000);
  fs::remove_all(dir);
  return 0;
}
