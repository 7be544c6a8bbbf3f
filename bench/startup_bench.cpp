// Start-up to a mapped window under Wine: the toolbar (zorulua.exe) against a blank Win32
// program (blank_window.exe), rounds of the two interleaved in one run on one Wine server.
// Each start is timed from the fork to the X server's MapNotify of the program's window
// with the given title; then the program is killed and the next starts. Prints the medians
// and the ratio of the second program to the first (the baseline), with its spread over the
// rounds.
//
// Usage: startup_bench ROUNDS WINE  DIR EXE TITLE  DIR EXE TITLE
// (the first program is the baseline). Needs DISPLAY and WINEPREFIX; a Linux program.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

struct Program {
  std::string dir, exe, title;
  std::vector<double> ms;
};

std::string TitleOf(Display* display, Window w) {
  static const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // a window gone before its title is read

// Milliseconds from the start to the map of the program's window; -1 after 20 s.
double StartOnce(Display* display, const std::string& wine, const Program& p) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(p.dir.c_str()) != 0) _exit(127);
    execl(wine.c_str(), wine.c_str(), p.exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  double took = -1;
  const int fd = ConnectionNumber(display);
  while (took < 0 && Clock::now() - t0 < std::chrono::seconds(20)) {
    while (took < 0 && XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != MapNotify) continue;
      // The title may be set a moment after the map: ask again briefly.
      for (int i = 0; i < 50 && took < 0; ++i) {
        if (TitleOf(display, e.xmap.window) == p.title)
          took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        else if (i == 0 && TitleOf(display, e.xmap.window).empty())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
          break;
      }
    }
    if (took >= 0) break;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 20000};
    select(fd + 1, &set, nullptr, nullptr, &tv);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return took;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: startup_bench ROUNDS WINE DIR EXE TITLE DIR EXE TITLE\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string wine = argv[2];
  Program programs[2] = {{argv[3], argv[4], argv[5], {}}, {argv[6], argv[7], argv[8], {}}};
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  // One start of each first, not counted: the first start after a while loads what the
  // system caches (Wine's own files, its desktop process) for whichever program comes first.
  for (const Program& p : programs) {
    StartOnce(display, wine, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XSync(display, True);
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double pair[2];
    for (int k = 0; k < 2; ++k) {
      pair[k] = StartOnce(display, wine, programs[k]);
      if (pair[k] < 0) {
        std::fprintf(stderr, "%s: no window \"%s\"\n", programs[k].exe.c_str(),
                     programs[k].title.c_str());
        return 1;
      }
      programs[k].ms.push_back(pair[k]);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its end settles
      XSync(display, True);
    }
    ratios.push_back(pair[1] / pair[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  for (const Program& p : programs) {
    const auto [lo, hi] = std::minmax_element(p.ms.begin(), p.ms.end());
    std::printf("  %-24s min %7.1f  median %7.1f  max %7.1f ms\n", p.exe.c_str(), *lo, Median(p.ms),
                *hi);
  }
  std::printf("  ratio %s / %s: median %.2fx, rounds %.2f-%.2f\n", programs[1].exe.c_str(),
              programs[0].exe.c_str(), Median(programs[1].ms) / Median(programs[0].ms),
              ratios.front(), ratios.back());
  XCloseDisplay(display);
  return 0;
}
