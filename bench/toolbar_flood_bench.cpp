// The toolbar's side of bench/toolbar_flood.sh: a process of its own beside the running
// toolbar that asks the output window's box its text length every ~5 ms, from before Run is
// clicked until the ten phones' flood has been shown and the box stays still. Each ask's wait
// is what a click on the window would have waited for; the lengths, matched against the
// box's text read once at the end, give the moment each line was shown. It prints the lines
// a second from the first flood line to the last, whether every line came once, in order,
// not late, and the worst and p99 wait while the flood was shown. A benchmark: it judges
// nothing (its exit code is 2 only when lines were lost or doubled).
//
//   toolbar_flood_bench.exe [phones] [lines per phone]     (10 and 5000)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "output_box.h"
#include "window_probe.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Sample {
  Clock::time_point at;  // when the answer came
  size_t length;
  double waitMs;
};

// The first sample whose length reaches `end` (UTF-16 units): when the text up to there was
// shown.
const Sample* ShownAt(const std::vector<Sample>& samples, size_t end) {
  for (const Sample& s : samples)
    if (s.length >= end) return &s;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int phones = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int perPhone = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
  const long all = long{phones} * perPhone;
  std::printf("probing\n");
  std::fflush(stdout);

  // The output window opens with the Run's first line.
  const auto start = Clock::now();
  HWND box = nullptr;
  while (!(box = bench::OutputBox()) && Seconds(Clock::now() - start) < 60) Sleep(5);
  if (!box) {
    std::printf("no output window within 60 s of the start\n");
    return 1;
  }
  std::vector<Sample> samples;
  samples.reserve(1 << 16);
  size_t lastLength = 0;
  auto lastGrowth = Clock::now();
  const size_t floodChars = static_cast<size_t>(all) * 24;  // each flood line is longer
  bool unanswered = false;
  while (Seconds(Clock::now() - start) < 180) {
    const bench::Asked a = bench::AskWindow(box, WM_GETTEXTLENGTH);
    if (!a.answered) {
      unanswered = !IsWindow(box);
      if (unanswered) break;
    }
    const auto now = Clock::now();
    samples.push_back({now, a.result, a.ms});
    if (a.result != lastLength) {
      lastLength = a.result;
      lastGrowth = now;
    }
    // Done once the box holds at least the flood's text and has not grown for 3 s.
    if (lastLength >= floodChars && Seconds(now - lastGrowth) > 3) break;
    Sleep(5);
  }
  if (unanswered) {
    std::printf("the output window went away\n");
    return 1;
  }

  // "[hh:mm:ss][127.0.0.2] n 17", "(延迟…)" before the text when the line was late.
  const std::wstring text = bench::BoxText(box);
  std::map<std::wstring, std::vector<int>> seen;
  long lines = 0, late = 0;
  size_t firstEnd = 0, lastEnd = 0;
  for (size_t from = 0, eol; (eol = text.find(L"\r\n", from)) != std::wstring::npos;
       from = eol + 2) {
    const std::wstring_view line(text.data() + from, eol - from);
    const size_t tag = line.find(L"][");
    const size_t close = line.find(L"] ", tag == std::wstring_view::npos ? 0 : tag + 2);
    if (tag == std::wstring_view::npos || close == std::wstring_view::npos) continue;
    std::wstring_view rest = line.substr(close + 2);
    const bool isLate = rest.starts_with(L"(延迟");
    if (isLate) rest = rest.substr(std::min(rest.size(), rest.find(L") ") + 2));
    if (!rest.starts_with(L"n ")) continue;
    if (isLate) ++late;
    seen[std::wstring(line.substr(tag + 2, close - tag - 2))].push_back(
        std::wcstol(std::wstring(rest.substr(2)).c_str(), nullptr, 10));
    if (lines == 0) firstEnd = eol + 2;
    lastEnd = eol + 2;
    ++lines;
  }
  long lost = 0, doubled = 0, outOfOrder = 0;
  for (int p = 0; p < phones; ++p) {
    const std::wstring address = L"127.0.0." + std::to_wstring(2 + p);
    const std::vector<int>& got = seen[address];
    std::vector<int> count(static_cast<size_t>(perPhone) + 1, 0);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] >= 1 && got[i] <= perPhone) ++count[static_cast<size_t>(got[i])];
      if (i > 0 && got[i] <= got[i - 1]) ++outOfOrder;
    }
    for (int i = 1; i <= perPhone; ++i) {
      if (count[static_cast<size_t>(i)] == 0) ++lost;
      if (count[static_cast<size_t>(i)] > 1) doubled += count[static_cast<size_t>(i)] - 1;
    }
  }

  const Sample* first = ShownAt(samples, firstEnd);
  const Sample* last = ShownAt(samples, lastEnd);
  double rate = 0;
  bench::Waits during, whole;
  const Sample* worst = nullptr;
  for (const Sample& s : samples) {
    whole.Add(s.waitMs);
    if (!worst || s.waitMs > worst->waitMs) worst = &s;
    if (first && last && s.at >= first->at && s.at <= last->at) during.Add(s.waitMs);
  }
  if (first && last && last->at > first->at) rate = lines / Seconds(last->at - first->at);
  std::printf(
      "toolbar: %.0f lines/s in its output window (%ld lines, shown over %.2f s); lost %ld, "
      "doubled %ld, out of order %ld, late %ld\n",
      rate, lines, first && last ? Seconds(last->at - first->at) : 0.0, lost, doubled, outOfOrder,
      late);
  std::printf(
      "toolbar: the box answered another process within %.1f ms at worst, p99 %.1f ms, during "
      "the flood (%zu asks; %.1f ms at worst, p99 %.1f ms, over all %zu, the worst %+.2f s "
      "from the first flood line)\n",
      during.Worst(), during.Percentile(99), during.Count(), whole.Worst(), whole.Percentile(99),
      whole.Count(),
      worst && first ? std::chrono::duration<double>(worst->at - first->at).count() : 0.0);
  const bool wholeRun = lines == all && lost == 0 && doubled == 0;
  std::printf("toolbar: every line once, in order, not late: %s\n",
              wholeRun && outOfOrder == 0 && late == 0 ? "yes" : "NO");
  return wholeRun ? 0 : 2;
}
