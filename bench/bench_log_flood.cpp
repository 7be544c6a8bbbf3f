// Ten phones flooding the log: ten simulators on 127.0.0.2 … 127.0.0.11 each run
//   for i = 1, 5000 do nLog('n ' .. i) end
// under the error-reporting wrapper (its batched posts), and zorulua-run (and zorulua-run.exe
// under Wine, when built) shows every line; the lines a second it writes out, from its first
// flood line to its last, beside the same ten phones posting the same run to the minimal echo
// server (echo_http_server.h) in the same round, counted there from the first line to the
// last. Every line must come once, in order, under its phone's tag, and none marked late.
//
//   bench_log_flood [rounds] [path of zorulua-run.exe]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "echo_http_server.h"
#include "phone/log_sequence.h"
#include "phone/phone_group.h"
#include "support/child_process.h"
#include "support/phone_rack.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPhones = 10;
constexpr int kLines = 5000;
constexpr long kAll = long{kPhones} * kLines;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Flood {
  double linesPerSecond = 0;  // first flood line to the last
  double fromStart = 0;       // seconds from the start to the last line
  long lines = 0, lost = 0, doubled = 0, outOfOrder = 0, late = 0;
  long posts = 0;  // the echo server only: posts that carried lines
};

// The ten phones' run posted to the echo server: lines counted from each post's head (a
// batch says how many it holds).
Flood ThroughEcho(zorulua::PhoneGroup& group, zorulua::AppState& state,
                  const zorulua::DeviceChannel& channel) {
  std::mutex mutex;
  long lines = 0, posts = 0;
  Clock::time_point first{}, last{};
  bench::EchoHttpServer echo([&](std::string_view body) {
    long n = 0;
    if (body.starts_with(zorulua::kLogBatchHead)) {
      zorulua::LogBatch batch;
      if (zorulua::ReadLogBatch(body, batch)) n = static_cast<long>(batch.lines.size());
    } else if (body.starts_with(zorulua::kLogSequenceHead)) {
      n = 1;
    }
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    if (lines == 0) first = now;
    lines += n;
    ++posts;
    last = now;
  });
  Flood f;
  if (!echo.Start()) return f;
  state.logPort = echo.Port();
  const auto start = Clock::now();
  group.Run(state, channel);
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (lines >= kAll) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  group.WaitUntilCommandsDone(20s);
  group.WaitUntilLoopsEnded(20s);
  std::lock_guard<std::mutex> lock(mutex);
  f.lines = lines;
  f.posts = posts;
  f.lost = kAll - lines;
  if (lines > 0) {
    f.linesPerSecond = lines / std::max(1e-6, Seconds(last - first));
    f.fromStart = Seconds(last - start);
  }
  return f;
}

// One zorulua-run process: its output read as it grows, each flood line timed as it shows.
Flood ThroughRunner(const std::vector<std::string>& argv, const fs::path& out,
                    const std::vector<std::string>& addresses) {
  Flood f;
  std::map<std::string, std::vector<int>> seen;
  std::error_code ignored;
  fs::remove(out, ignored);  // never read the last round's output as this one's
  const auto start = Clock::now();
  testsupport::ChildProcess run(argv, out.string());
  Clock::time_point first{}, last{};
  std::string pending;
  std::ifstream in;
  std::streamoff at = 0;
  const auto bound = start + 60s;
  bool ended = false;
  while (f.lines < kAll && Clock::now() < bound && !ended) {
    ended = run.Wait(0) != -1;
    if (!in.is_open()) in.open(out, std::ios::binary);
    in.clear();
    in.seekg(at);
    char buffer[1 << 16];
    bool grew = false;
    while (in.read(buffer, sizeof buffer), in.gcount() > 0) {
      pending.append(buffer, static_cast<std::size_t>(in.gcount()));
      at += in.gcount();
      grew = true;
    }
    const auto now = Clock::now();
    std::size_t from = 0;
    for (std::size_t eol; (eol = pending.find('\n', from)) != std::string::npos; from = eol + 1) {
      // "[hh:mm:ss][127.0.0.2] n 17"
      const std::string_view line(pending.data() + from, eol - from);
      const std::size_t tag = line.find("][");
      const std::size_t text = line.find("] ", tag == std::string_view::npos ? 0 : tag + 2);
      if (tag == std::string_view::npos || text == std::string_view::npos) continue;
      const std::string phone(line.substr(tag + 2, text - tag - 2));
      const std::string_view rest = line.substr(text + 2);
      if (rest.starts_with("(延迟")) ++f.late;
      const std::size_t n = rest.find("n ");
      if (n == std::string_view::npos || (n != 0 && !rest.starts_with("(延迟"))) continue;
      if (f.lines == 0) first = now;
      ++f.lines;
      last = now;
      seen[phone].push_back(std::atoi(std::string(rest.substr(n + 2)).c_str()));
    }
    pending.erase(0, from);
    if (!grew) std::this_thread::sleep_for(200us);
  }
  run.Wait(20000);
  for (const std::string& a : addresses) {
    const std::vector<int>& got = seen[a];
    std::vector<int> count(kLines + 1, 0);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] >= 1 && got[i] <= kLines) ++count[static_cast<std::size_t>(got[i])];
      if (i > 0 && got[i] <= got[i - 1]) ++f.outOfOrder;
    }
    for (int i = 1; i <= kLines; ++i) {
      if (count[static_cast<std::size_t>(i)] == 0) ++f.lost;
      if (count[static_cast<std::size_t>(i)] > 1)
        f.doubled += count[static_cast<std::size_t>(i)] - 1;
    }
  }
  if (f.lines > 0) {
    f.linesPerSecond = f.lines / std::max(1e-6, Seconds(last - first));
    f.fromStart = Seconds(last - start);
  }
  return f;
}

bool Whole(const Flood& f) {
  return f.lines == kAll && f.lost == 0 && f.doubled == 0 && f.outOfOrder == 0 && f.late == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string windowsRun = argc > 2 ? argv[2] : ZORULUA_WINDOWS_RUN_EXE;
  const bool withWine = fs::exists(windowsRun) && fs::exists("/usr/lib/wine/wine64");
  const fs::path dir =
      fs::temp_directory_path() / ("zorulua_bench_flood_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> addresses = testsupport::LoopbackAddresses("127.0.0.", 2, kPhones);
  std::string loadBefore = LoadAverage();
  testsupport::PhoneRack rack(addresses, dir);
  if (!rack.Started()) {
    std::fprintf(stderr, "the ten simulators did not start (see %s)\n", dir.c_str());
    return 1;
  }
  const fs::path script = dir / "tight.lua";
  std::ofstream(script, std::ios::binary) << "for i = 1, " << kLines << " do nLog('n ' .. i) end\n";

  // The baseline's Run goes through the toolbar's own group, with the echo server as the
  // log port.
  zorulua::AppState state;
  state.settings.deviceIp.Set(addresses.front());
  state.localIp.Set("127.0.0.1");
  zorulua::Workers workers;
  struct Quiet : zorulua::FrontEnd {
    void OutputLog(const std::string&) override {}
    void SetButtonDisabled(zorulua::ToolbarButton, bool) override {}
    void ShowWarning(const std::string&) override {}
    std::string ActivateEditor() override { return script; }
    std::string script;
  } ui;
  ui.script = script.string();
  zorulua::PhoneGroup group(ui, state.settings.deviceIp, workers);
  group.Choose(addresses);
  zorulua::DeviceChannel channel;
  channel.port = rack.Port();

  std::string devices;
  for (const std::string& a : addresses) devices += (devices.empty() ? "" : ",") + a;
  const std::vector<std::string> runArgs = {
      "--device",       devices, "--port",       std::to_string(rack.Port()),
      "--error-report", "1",     script.string()};
  std::vector<std::string> linux = {ZORULUA_RUN_EXE};
  linux.insert(linux.end(), runArgs.begin(), runArgs.end());
  std::vector<std::string> wine = {"/usr/lib/wine/wine64", windowsRun};
  wine.insert(wine.end(), runArgs.begin(), runArgs.end());

  std::vector<double> echoRate, runRate, wineRate, runRatio, wineRatio;
  bool whole = true;
  auto show = [](const char* what, const Flood& f) {
    std::printf(
        "  %-26s %8.0f lines/s (%ld lines, last %.2f s from the start)%s; lost %ld, doubled "
        "%ld, out of order %ld, late %ld\n",
        what, f.linesPerSecond, f.lines, f.fromStart,
        f.posts ? (" in " + std::to_string(f.posts) + " posts").c_str() : "", f.lost, f.doubled,
        f.outOfOrder, f.late);
  };
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d (load %s):\n", r + 1, LoadAverage().c_str());
    const Flood e = ThroughEcho(group, state, channel);
    show("echo server (baseline)", e);
    const Flood l = ThroughRunner(linux, dir / "run.txt", addresses);
    show("zorulua-run", l);
    whole = whole && e.lines == kAll && Whole(l);
    echoRate.push_back(e.linesPerSecond);
    runRate.push_back(l.linesPerSecond);
    runRatio.push_back(e.linesPerSecond > 0 ? l.linesPerSecond / e.linesPerSecond : 0);
    if (withWine) {
      const Flood w = ThroughRunner(wine, dir / "wine.txt", addresses);
      show("zorulua-run.exe (Wine)", w);
      whole = whole && Whole(w);
      wineRate.push_back(w.linesPerSecond);
      wineRatio.push_back(e.linesPerSecond > 0 ? w.linesPerSecond / e.linesPerSecond : 0);
    }
    std::fflush(stdout);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f, rounds %.0f-%.0f", Median(v), v.front(),
                  v.back());
    return std::string(text);
  };
  auto ratios = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "median %.2fx, rounds %.2f-%.2f", Median(v), v.front(),
                  v.back());
    return std::string(text);
  };
  std::printf("%d phones x %d lines, %d rounds (load before %s, after %s):\n", kPhones, kLines,
              rounds, loadBefore.c_str(), LoadAverage().c_str());
  std::printf("  echo server:            %s lines/s\n", spread(echoRate).c_str());
  std::printf("  zorulua-run:            %s lines/s (target >= 50000): %s; / echo %s\n",
              spread(runRate).c_str(), Median(runRate) >= 50000 ? "met" : "NOT met",
              ratios(runRatio).c_str());
  if (withWine)
    std::printf("  zorulua-run.exe (Wine): %s lines/s (target >= 10000): %s; / echo %s\n",
                spread(wineRate).c_str(), Median(wineRate) >= 10000 ? "met" : "NOT met",
                ratios(wineRatio).c_str());
  std::printf("  every line once, in order, not late: %s\n", whole ? "yes" : "NO");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return whole ? 0 : 2;
}
