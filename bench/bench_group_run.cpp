// Run on a group of phones against ten simulators on 127.0.0.2 … 127.0.0.11 (one port, as
// phones on a LAN): the time until every phone has written "启动脚本成功", beside the time
// for one phone measured in the same run; then all ten logging 200 lines a second each, every
// line counted by its tag: none may be lost, doubled or under another phone's tag.
//
//   bench_group_run [rounds] [flood seconds]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "phone/phone_group.h"
#include "phone/log_listener.h"
#include "support/phone_rack.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPhones = 10;
constexpr int kLinesPerSecond = 200;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this process (the toolbar's side: requests, workers, listener), in ms.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of one simulator so far, all its threads (those that ended too), in ms; coarse
// (clock ticks), so only a sum over many Runs says much.
double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state … cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The machine's load when the figures were taken: simulators need a core each to run side
// by side.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "?" : one;
}

// Counts the start lines and files each log line "[tag] n <i>" under its tag.
class CountingFrontEnd : public zorulua::FrontEnd {
 public:
  void OutputLog(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.size() >= 18 && line.compare(line.size() - 18, 18, "启动脚本成功") == 0) ++started_;
    const std::size_t close = line.find("] n ");
    if (line.rfind('[', 0) == 0 && close != std::string::npos) {
      numbers_[line.substr(1, close - 1)].push_back(std::atoi(line.c_str() + close + 4));
      ++lines_;
    }
    cv_.notify_all();
  }
  void SetButtonDisabled(zorulua::ToolbarButton, bool) override {}
  void ShowWarning(const std::string&) override {}
  std::string ActivateEditor() override { return script; }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = 0;
    lines_ = 0;
    numbers_.clear();
  }
  // Until n numbered lines have come; the time of the last one.
  bool WaitForLines(long n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return lines_ >= n; });
  }
  bool WaitForStarts(int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return started_ >= n; });
  }
  std::map<std::string, std::vector<int>> Numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_;
  }

  std::string script;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  long lines_ = 0;
  std::map<std::string, std::vector<int>> numbers_;
};

struct Tally {
  long total = 0, lost = 0, doubled = 0, outOfOrder = 0, strangers = 0;
};

// Every phone's lines "n 1" to "n lines", each once and in order, under its own tag.
Tally Count(const std::map<std::string, std::vector<int>>& numbers,
            const std::vector<std::string>& addresses, int floodLines) {
  Tally t;
  for (const auto& [tag, seen] : numbers) {
    if (std::find(addresses.begin(), addresses.end(), tag) == addresses.end()) {
      t.strangers += static_cast<long>(seen.size());
      continue;
    }
    t.total += static_cast<long>(seen.size());
    std::vector<int> count(static_cast<std::size_t>(floodLines) + 1, 0);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] >= 1 && seen[i] <= floodLines) ++count[static_cast<std::size_t>(seen[i])];
      if (i > 0 && seen[i] <= seen[i - 1]) ++t.outOfOrder;
    }
    for (int i = 1; i <= floodLines; ++i) {
      if (count[static_cast<std::size_t>(i)] == 0) ++t.lost;
      if (count[static_cast<std::size_t>(i)] > 1)
        t.doubled += count[static_cast<std::size_t>(i)] - 1;
    }
  }
  for (const std::string& a : addresses)
    if (!numbers.count(a)) t.lost += floodLines;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int floodSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path dir =
      fs::temp_directory_path() / ("zorulua_bench_group_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> addresses = testsupport::LoopbackAddresses("127.0.0.", 2, kPhones);
  testsupport::PhoneRack rack(addresses, dir);
  if (!rack.Started()) {
    std::fprintf(stderr, "the ten simulators did not start (see %s)\n", dir.c_str());
    return 1;
  }

  const std::string waiting = (dir / "wait.lua").string();
  {
    std::ofstream f(waiting, std::ios::binary);
    for (int i = 0; i < 200; ++i) f << "local v" << i << " = " << i << " -- a line of script\n";
    f << "sys.msleep(60000)\n";
  }
  const int floodLines = floodSeconds * kLinesPerSecond;
  const std::string flood = (dir / "flood.lua").string();
  // Paced by the wall clock, so each phone keeps 200 lines a second whatever a post costs.
  std::ofstream(flood, std::ios::binary)
      << "local s = require 'szocket'\nlocal t0 = s.gettime()\nfor i = 1, " << floodLines
      << " do\n  nLog('n ' .. i)\n  local d = t0 + i / " << kLinesPerSecond
      << " - s.gettime()\n  if d > 0 then sys.msleep(d * 1000) end\nend\n";

  zorulua::AppState state;
  state.settings.deviceIp.Set(addresses.front());
  state.localIp.Set("127.0.0.1");
  zorulua::Workers workers;
  CountingFrontEnd ui;
  zorulua::PhoneGroup group(ui, state.settings.deviceIp, workers);
  // As the toolbar hands posts on: each line's number weighed against its phone's run.
  zorulua::LogListener listener([&group](const zorulua::LogPost& post) { group.Posted(post); });
  if (!listener.Start(0)) {
    std::fprintf(stderr, "no log port\n");
    return 1;
  }
  state.logPort = listener.Port();
  zorulua::DeviceChannel channel;
  channel.port = rack.Port();

  // One Run: from the click's worker to the last "启动脚本成功"; then Stop, and the next.
  ui.script = waiting;
  double cpuOne = 0, cpuTen = 0;
  auto timeRun = [&](int phones) {
    ui.Reset();
    const double c0 = CpuMs();
    const auto t0 = Clock::now();
    group.Run(state, channel);
    if (!ui.WaitForStarts(phones, 20s)) return -1.0;
    const double ms = Ms(Clock::now() - t0);
    (phones == 1 ? cpuOne : cpuTen) += CpuMs() - c0;
    group.WaitUntilCommandsDone(20s);
    group.Stop(channel);
    group.WaitUntilCommandsDone(20s);
    group.WaitUntilLoopsEnded(5s);
    return ms;
  };
  auto phonesCpuMs = [&] {
    double sum = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) sum += ProcessCpuMs(rack.Phone(i).Pid());
    return sum;
  };
  const double phonesCpu0 = phonesCpuMs();
  std::vector<double> one, ten;
  for (int r = 0; r < rounds; ++r) {
    group.Choose({});
    const double a = timeRun(1);
    group.Choose(addresses);
    const double b = timeRun(kPhones);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "round %d: a Run did not start on every phone\n", r);
      return 1;
    }
    one.push_back(a);
    ten.push_back(b);
  }
  // Real phones bring cores of their own; here every simulator's work is the machine's too.
  const double phonesCpuPerRun = (phonesCpuMs() - phonesCpu0) / (rounds * (1 + kPhones));
  const double ratio = Median(ten) / Median(one);
  // The best round as well: on a busy machine the medians carry other programs' load.
  std::printf(
      "Run to \"启动脚本成功\", 1 phone:            median %7.2f ms, best %7.2f ms "
      "over %d runs\n",
      Median(one), *std::min_element(one.begin(), one.end()), rounds);
  std::printf("Run to \"启动脚本成功\" on all of %d phones: median %7.2f ms, best %7.2f ms\n",
              kPhones, Median(ten), *std::min_element(ten.begin(), ten.end()));
  std::printf("ratio %.2f (target at most 1.5): %s\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
  std::printf(
      "this side's CPU to the starts: %.2f ms per Run on 1 phone, %.2f ms on %d "
      "(%.2f ms a phone); load average %s on %u cores\n",
      cpuOne / rounds, cpuTen / rounds, kPhones, cpuTen / rounds / kPhones, LoadAverage().c_str(),
      std::thread::hardware_concurrency());
  std::printf(
      "each simulator's CPU (on the same cores): %.2f ms a phone for a Run and its Stop, "
      "%.1f ms for all %d\n",
      phonesCpuPerRun, phonesCpuPerRun * kPhones, kPhones);

  // The flood: every phone logs floodLines lines at 200 a second.
  ui.Reset();
  ui.script = flood;
  group.Choose(addresses);
  const auto f0 = Clock::now();
  group.Run(state, channel);
  group.WaitUntilCommandsDone(20s);
  group.WaitUntilLoopsEnded(std::chrono::seconds(floodSeconds * 4 + 20));
  const double seconds = Ms(Clock::now() - f0) / 1000;
  const Tally paced = Count(ui.Numbers(), addresses, floodLines);
  const long total = paced.total, lost = paced.lost, doubled = paced.doubled,
             outOfOrder = paced.outOfOrder, strangers = paced.strangers;
  std::printf(
      "log flood: %d phones x %d lines/s x %d s: %ld lines in %.1f s (%.0f lines/s); "
      "lost %ld, doubled %ld, out of order %ld, under another tag %ld\n",
      kPhones, kLinesPerSecond, floodSeconds, total, seconds, total / seconds, lost, doubled,
      outOfOrder, strangers);

  // The tight flood: every phone logs as fast as its loop goes, the lines travelling in the
  // wrapper's batches; from the Run to the last line handed to the front-end.
  constexpr int kTightLines = 5000;
  const std::string tight = (dir / "tight.lua").string();
  std::ofstream(tight, std::ios::binary)
      << "for i = 1, " << kTightLines << " do nLog('n ' .. i) end\n";
  ui.Reset();
  ui.script = tight;
  const auto g0 = Clock::now();
  group.Run(state, channel);
  const bool all = ui.WaitForLines(long{kPhones} * kTightLines, 60s);
  const double tightSeconds = Ms(Clock::now() - g0) / 1000;
  group.WaitUntilCommandsDone(20s);
  group.WaitUntilLoopsEnded(20s);
  const Tally t = Count(ui.Numbers(), addresses, kTightLines);
  std::printf(
      "tight flood: %d phones x %d lines (for i = 1, %d do nLog(...) end): %ld lines %s %.2f s "
      "from the Run (%.0f lines/s, the Run's own start included); lost %ld, doubled %ld, out "
      "of order %ld, under another tag %ld\n",
      kPhones, kTightLines, kTightLines, t.total, all ? "in" : "(not all) after", tightSeconds,
      t.total / tightSeconds, t.lost, t.doubled, t.outOfOrder, t.strangers);

  listener.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ratio <= 1.5 && lost == 0 && doubled == 0 && strangers == 0 && t.lost == 0 &&
                 t.doubled == 0 && t.strangers == 0
             ? 0
             : 2;
}
