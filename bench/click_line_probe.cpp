// The output box's side of bench/click_bench.py's line phase: a process of its own beside the
// running toolbar that asks the box its text length about every millisecond and, as soon as
// the box shows more lines "[time]WORD" than when it was last read, prints "shown N" (N such
// lines now) and flushes, so that the bench times the line by the moment it reads that. Ends after
// SECONDS, or when the box is gone.
//
//   click_line_probe.exe WORD SECONDS
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output_box.h"
#include "window_probe.h"

namespace {

// The lines "[time]WORD" (one phone: no address) in the box's text (the last line may have no CR LF
// yet).
size_t Count(const std::wstring& text, const std::wstring& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::wstring::npos; at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if (end == text.size() || text[end] == L'\r') ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string word = argv[1];
  const std::wstring needle = L"]" + std::wstring(word.begin(), word.end());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  HWND box = nullptr;
  while (!(box = bench::OutputBox()) && std::chrono::steady_clock::now() < until) Sleep(5);
  if (!box) {
    std::printf("no output window\n");
    return 1;
  }
  size_t length = 0, shown = Count(bench::BoxText(box), needle);
  std::printf("probing %zu\n", shown);
  std::fflush(stdout);
  while (std::chrono::steady_clock::now() < until) {
    const bench::Asked a = bench::AskWindow(box, WM_GETTEXTLENGTH);
    if (!a.answered && !IsWindow(box)) return 1;
    if (a.answered && a.result != length) {
      length = a.result;
      // Against the last text read, not the most ever: a Run empties the box first.
      const size_t now = Count(bench::BoxText(box), needle);
      if (now > shown) {
        std::printf("shown %zu\n", now);
        std::fflush(stdout);
      }
      shown = now;
    }
    Sleep(1);
  }
  return 0;
}
