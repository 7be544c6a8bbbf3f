// zorulua-run on a lossy Wi-Fi against a clean one, both in this run: ten phone simulators
// in namespaces behind the lab's radio link (tests/support/phone_lab.h), each running a
// script that logs a line every 50 ms. Figures per link: the script's own pace (how long its
// loop took on the phone), how many lines were shown, and how late (from the phone's call
// to the line showing in the runner's output, p50 and p99). The target for the lossy link:
// pace at most 1.5 times the clean link's, lines shown within 2 s at p99; measured with the
// simulator's http.post keeping its connection, and again opening one per post. Needs root.
//
//   bench_lossy_link [phones] [lines] [loss]     defaults: 10 100 0.05
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/phone_lab.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LinkShape;
using testsupport::PhoneLab;

namespace {

struct Figures {
  double paceSeconds = 0;  // median over the phones of the loop's own time
  long shown = 0, expected = 0;
  double p50 = 0, p99 = 0, worst = 0;  // seconds from the call to the line shown
  int exitStatus = -1;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The script: each line carries the phone's time of the call; the loop's own time goes to
// the phone's console at the end.
std::string Script(int lines) {
  return "local ok, s = pcall(require, 'szocket')\n"
         "local now = ok and s.gettime or os.time\n"
         "local t0 = now()\n"
         "for i = 1, " +
         std::to_string(lines) +
         " do nLog(string.format('tick %d t=%.3f', i, now())) sys.msleep(50) end\n"
         "print(string.format('pace %.3f', now() - t0))\n";
}

// phoneOptions: the simulators' own (--post-close: http.post opens a connection per post).
Figures Measure(const LinkShape& shape, int phones, int lines, const fs::path& dir,
                const std::vector<std::string>& phoneOptions = {}) {
  Figures f;
  f.expected = static_cast<long>(phones) * lines;
  PhoneLab::Options options;
  options.phones = phones;
  options.shape = shape;
  PhoneLab lab(options);
  if (!lab.ok() || !lab.StartPhones(dir, phoneOptions)) {
    std::fprintf(stderr, "the lab did not come up\n");
    return f;
  }
  const std::string script = (dir / "lossy.lua").string();
  std::ofstream(script) << Script(lines);
  std::vector<std::string> argv = {ZORULUA_RUN_EXE, "--limit", "300"};
  for (const std::string& ip : lab.PhoneIps()) argv.insert(argv.end(), {"--device", ip});
  argv.push_back(script);
  const std::string log = (dir / "run.log").string();
  testsupport::ChildProcess& run = lab.StartOnPc(argv, log);

  // Each line is stamped when it first shows in the output, read every 10 ms.
  std::vector<double> late;
  std::set<std::string> seen;
  std::size_t readTo = 0;
  auto take = [&] {
    const std::string out = testsupport::ReadAll(log);
    std::size_t end = out.rfind('\n');
    if (end == std::string::npos || end + 1 <= readTo) return;
    const double at = Now();
    std::istringstream in(out.substr(readTo, end + 1 - readTo));
    readTo = end + 1;
    for (std::string line; std::getline(in, line);) {
      const std::size_t tick = line.find("tick "), t = line.find(" t=");
      if (tick == std::string::npos || t == std::string::npos) continue;
      // The tag and the number make a line's key: a line shown twice counts once.
      const std::size_t tag = line.find("][");
      const std::string key =
          (tag == std::string::npos ? "" : line.substr(tag, line.find("] ", tag) - tag)) +
          line.substr(tick, t - tick);
      if (!seen.insert(key).second) continue;
      late.push_back(at - std::atof(line.c_str() + t + 3));
    }
  };
  for (int i = 0; i < 40000 && run.Wait(10) == -1; ++i) take();
  f.exitStatus = run.Wait(0);
  take();
  f.shown = static_cast<long>(late.size());
  f.p50 = Percentile(late, 0.50);
  f.p99 = Percentile(late, 0.99);
  f.worst = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
  std::vector<double> paces;
  for (int k = 1; k <= phones; ++k) {
    const std::string console = testsupport::ReadAll(PhoneLab::PhoneLog(dir, k));
    const std::size_t at = console.rfind("pace ");
    if (at != std::string::npos) paces.push_back(std::atof(console.c_str() + at + 5));
  }
  f.paceSeconds = Percentile(paces, 0.5);
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "%-11s pace %6.2f s  shown %5ld/%-5ld  late p50 %6.2f s  p99 %6.2f s  worst %6.2f s"
      "  exit %d\n",
      name, f.paceSeconds, f.shown, f.expected, f.p50, f.p99, f.worst, f.exitStatus);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = PhoneLab::Unusable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  const int phones = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, PhoneLab::kMaxPhones) : 10;
  const int lines = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const double loss = argc > 3 ? std::atof(argv[3]) : 0.05;
  const fs::path dir =
      fs::temp_directory_path() / ("zorulua-bench-lossy-" + std::to_string(getpid()));
  std::printf(
      "%d phones x %d lines, one every 50 ms; lossy: 100 +- 50 ms each way, %.0f %% loss,"
      " 1 %% duplication, 2 %% reordering\n",
      phones, lines, loss * 100);
  fs::remove_all(dir);
  fs::create_directories(dir / "clean");
  fs::create_directories(dir / "lossy");
  fs::create_directories(dir / "close");
  const Figures clean = Measure(LinkShape::Clean(), phones, lines, dir / "clean");
  const Figures lossy = Measure(LinkShape::Lossy(loss), phones, lines, dir / "lossy");
  // The same link with a phone whose http.post opens a connection per post (LuaSocket's
  // does; a phone's own library may): two round trips a post, and a lost SYN costs 1 s.
  const Figures close =
      Measure(LinkShape::Lossy(loss), phones, lines, dir / "close", {"--post-close"});
  Print("clean", clean);
  Print("lossy", lossy);
  Print("lossy/close", close);
  auto ratios = [&](const char* name, const Figures& f) {
    std::printf(
        "%-11s pace ratio lossy/clean %.2f (target <= 1.50)  p99 %.2f s (target <= 2.00)"
        "  shown %.1f %%\n",
        name, clean.paceSeconds > 0 ? f.paceSeconds / clean.paceSeconds : 0, f.p99,
        f.expected ? 100.0 * static_cast<double>(f.shown) / static_cast<double>(f.expected) : 0.0);
  };
  ratios("kept", lossy);
  ratios("close", close);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
