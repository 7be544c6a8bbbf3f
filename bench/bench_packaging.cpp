// Packaging a 5 MB script for the phone against its floor: a plain copy of the file's bytes
// plus their Base64, measured in the same run. Medians over interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "phone/packaging.h"
#include "base/codecs.h"

using Clock = std::chrono::steady_clock;

namespace {

// Script-like text: code, comments, Chinese in strings, long brackets here and there.
std::string MakeScript(std::size_t size) {
  const std::string lines[] = {
      "local function step(n) nLog('[LINE] \xE6\xAD\xA5\xE9\xAA\xA4 ' .. n) sys.msleep(10) end\n",
      "for i = 1, 10 do step(i) end -- \xE5\xBE\xAA\xE7\x8E\xAF\n",
      "local t = {x = 1, y = [[a]=]b]], z = \"\xE4\xB8\xAD\xE6\x96\x87\"}\n",
      "if t.x > 0 then print(t.y) else error('never') end\n",
  };
  std::string text;
  text.reserve(size + 128);
  for (std::size_t i = 0; text.size() < size; ++i) text += lines[i % 4];
  return text;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double TimeMs(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string file = MakeScript(5 * 1024 * 1024);
  const zorulua::PackageOptions reporting{
      .reportErrors = true, .scriptName = "big.lua", .runToken = zorulua::NewRunToken()};
  const zorulua::PackageOptions plain{
      .reportErrors = false, .scriptName = "big.lua", .runToken = ""};
  constexpr int kRounds = 21;
  std::vector<double> floor, packReporting, packPlain;
  std::size_t sink = 0;  // keeps the work from being optimised away
  for (int round = 0; round < kRounds; ++round) {
    floor.push_back(TimeMs([&] {
      std::string copy = file;
      sink += zorulua::Base64Encode(copy).size();
    }));
    // The caller hands the bytes it read over (SendScript moves them in): the copy made
    // here stands for the read, not for packaging.
    std::string bytes = file;
    packReporting.push_back(TimeMs([&] {
      sink += zorulua::PackageScript(std::move(bytes), "192.168.1.2", 4321, reporting)
                  .writeScriptBody.size();
    }));
    bytes = file;
    packPlain.push_back(TimeMs([&] {
      sink += zorulua::PackageScript(std::move(bytes), "192.168.1.2", 4321, plain)
                  .writeScriptBody.size();
    }));
  }
  const double base = Median(floor);
  std::printf("packaging a %.1f MB script, median of %d rounds (sink %zu)\n",
              file.size() / 1048576.0, kRounds, sink % 10);
  std::printf("  floor: plain copy + Base64        %7.2f ms\n", base);
  std::printf("  package, error reporting on       %7.2f ms  ratio %.2f (target <= 2)\n",
              Median(packReporting), Median(packReporting) / base);
  std::printf("  package, error reporting off      %7.2f ms  ratio %.2f (target <= 2)\n",
              Median(packPlain), Median(packPlain) / base);
  return 0;
}
