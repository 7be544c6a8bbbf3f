// The whole path of a burst of discovery replies: this program, a process of its own, sends
// 10, 100 and 1,000 replies to the discovery port of a running toolbar whose device window is
// open (zorulua.exe under Wine, as bench/device_burst.sh starts it and opens the window with
// a click on Device), and times them until the window's list holds them all and has painted
// them (its item count and update region, read from here). The floor, in the same rounds:
// the same replies from the same socket to a plain blocking socket in a third process that
// only counts them (this program started again with --floor), timed to its last datagram.
// Between bursts "刷新" empties the list. A Windows program.
//
//   device_burst_bench.exe [rounds] [port]     (5 rounds, port 22333)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discovery_burst.h"

namespace {

constexpr int kRefreshId = 102;  // the device window's "刷新"
constexpr int kSizes[] = {10, 100, 1000};

long long Ticks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double TicksToMs(long long ticks) {
  static const double perMs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart / 1000.0;
  }();
  return ticks / perMs;
}

SOCKET LoopbackSocket(sockaddr_in& bound) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int buffer = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  int length = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
  return s;
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

void SendText(SOCKET s, const sockaddr_in& to, const std::string& text) {
  sendto(s, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<const sockaddr*>(&to),
         sizeof to);
}

// Waits up to ms for one datagram; "" when none came.
std::string ReceiveText(SOCKET s, int ms, sockaddr_in* from = nullptr) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  if (select(0, &set, nullptr, nullptr, &limit) != 1) return {};
  char buf[2048];
  sockaddr_in sender{};
  int length = sizeof sender;
  const int n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &length);
  if (from) *from = sender;
  return n > 0 ? std::string(buf, n) : std::string();
}

// The floor process: "expect N" starts a count; the Nth datagram after it is answered with
// "done <ticks>" to the control port, the ticks read as it arrived.
int Floor(unsigned short controlPort) {
  sockaddr_in bound;
  SOCKET in = LoopbackSocket(bound);
  const sockaddr_in control = Loopback(controlPort);
  SendText(in, control, "ready");
  int expected = 0, got = 0;
  char buf[2048];
  for (;;) {
    const int n = recv(in, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (expected == 0) {
      const std::string text(buf, n);
      if (text == "quit") return 0;
      if (text.rfind("expect ", 0) == 0) expected = std::atoi(text.c_str() + 7), got = 0;
      continue;
    }
    if (++got == expected) {
      const long long at = Ticks();
      expected = 0;
      SendText(in, control, "done " + std::to_string(at));
    }
  }
}

struct FloorProcess {
  PROCESS_INFORMATION process{};
  sockaddr_in at{};

  bool Start(SOCKET control, unsigned short controlPort) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --floor " + std::to_wstring(controlPort);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
      return false;
    return ReceiveText(control, 20000, &at) == "ready";
  }
  ~FloorProcess() {
    if (!process.hProcess) return;
    if (WaitForSingleObject(process.hProcess, 5000) != WAIT_OBJECT_0)
      TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
};

void SendBurst(SOCKET out, const sockaddr_in& to, int n) {
  for (int i = 0; i < n; ++i) SendText(out, to, BurstReply(i));
}

double FloorMs(SOCKET out, SOCKET control, const FloorProcess& floor, int n) {
  SendText(out, floor.at, "expect " + std::to_string(n));
  Sleep(50);
  const long long start = Ticks();
  SendBurst(out, floor.at, n);
  const std::string done = ReceiveText(control, 10000);
  if (done.rfind("done ", 0) != 0) return -1;
  return TicksToMs(std::atoll(done.c_str() + 5) - start);
}

struct Window {
  HWND hwnd = nullptr, list = nullptr, refresh = nullptr;
};

Window FindDeviceWindow() {
  Window w;
  for (int i = 0; i < 3000 && !w.hwnd; ++i) {
    HWND hwnd = FindWindowW(L"zorulua.devicewindow", L"选择设备");
    if (hwnd && IsWindowVisible(hwnd))
      w.hwnd = hwnd;
    else
      Sleep(10);
  }
  if (!w.hwnd) return w;
  w.list = FindWindowExW(w.hwnd, nullptr, WC_LISTVIEWW, nullptr);
  w.refresh = GetDlgItem(w.hwnd, kRefreshId);
  return w;
}

// Asks the window's thread (another process's) and returns its answer; how long it took goes
// into worstMs.
DWORD_PTR Ask(HWND hwnd, UINT msg, double& worstMs) {
  const long long t0 = Ticks();
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, msg, 0, 0, SMTO_NORMAL, 5000, &result);
  worstMs = std::max(worstMs, TicksToMs(Ticks() - t0));
  return result;
}

struct Listed {
  double countedMs = -1;  // until the list counted all rows
  double ms = -1;         // until all rows were listed and painted; -1: they never were
  int rows = 0;
  double worstAnswerMs = 0;  // the longest a look at the list waited for the window
};

Listed ListedMs(SOCKET out, const Window& w, unsigned short port, int n) {
  Listed result;
  double ignored = 0;
  SendMessageTimeoutW(w.hwnd, WM_COMMAND, MAKEWPARAM(kRefreshId, BN_CLICKED),
                      reinterpret_cast<LPARAM>(w.refresh), SMTO_NORMAL, 5000, nullptr);
  for (int i = 0; i < 500 && Ask(w.list, LVM_GETITEMCOUNT, ignored) != 0; ++i) Sleep(10);
  Sleep(300);  // a quiet spell: the burst comes after one, as a broadcast's answers do
  const long long start = Ticks();
  SendBurst(out, Loopback(port), n);
  while (TicksToMs(Ticks() - start) < 10000) {
    result.rows = static_cast<int>(Ask(w.list, LVM_GETITEMCOUNT, result.worstAnswerMs));
    if (result.rows >= n && result.countedMs < 0) result.countedMs = TicksToMs(Ticks() - start);
    // Every row counted and nothing left to paint: the paint itself ends before the window
    // answers the next question.
    if (result.rows >= n && !GetUpdateRect(w.list, nullptr, FALSE)) {
      Ask(w.list, WM_NULL, result.worstAnswerMs);
      result.ms = TicksToMs(Ticks() - start);
      break;
    }
    Sleep(1);  // each look is a message to the window: not so often that it slows it
  }
  return result;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  if (argc > 2 && std::strcmp(argv[1], "--floor") == 0)
    return Floor(static_cast<unsigned short>(std::atoi(argv[2])));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const unsigned short port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 22333);

  const Window w = FindDeviceWindow();
  if (!w.hwnd || !w.list || !w.refresh) {
    std::printf("no device window \"选择设备\" found\n");
    return 1;
  }
  sockaddr_in controlAt, outAt;
  SOCKET control = LoopbackSocket(controlAt), out = LoopbackSocket(outAt);
  FloorProcess floor;
  if (!floor.Start(control, ntohs(controlAt.sin_port))) {
    std::printf("the floor process did not start\n");
    return 1;
  }

  struct Figures {
    std::vector<double> floors, counted, listed, ratios;
    double worstAnswerMs = 0;
    int lost = 0;
  };
  Figures figures[std::size(kSizes)];
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < std::size(kSizes); ++k) {
      const int n = kSizes[k];
      Figures& f = figures[k];
      const double floorMs = FloorMs(out, control, floor, n);
      const Listed listed = ListedMs(out, w, port, n);
      f.lost += std::max(0, n - listed.rows);
      f.worstAnswerMs = std::max(f.worstAnswerMs, listed.worstAnswerMs);
      if (floorMs <= 0 || listed.ms < 0) continue;
      f.floors.push_back(floorMs);
      f.counted.push_back(listed.countedMs);
      f.listed.push_back(listed.ms);
      f.ratios.push_back(listed.ms / floorMs);
    }
  }
  SendText(out, floor.at, "quit");

  std::printf(
      "replies from another process to the toolbar's device window until all are listed and "
      "painted, beside a plain socket in a third process counting the same replies; medians "
      "of %d rounds\n",
      rounds);
  std::printf("%8s %9s %11s %10s %20s %10s %10s %5s\n", "replies", "floor ms", "counted ms",
              "listed ms", "ratio (rounds)", "target ms", "answer ms", "lost");
  for (size_t k = 0; k < std::size(kSizes); ++k) {
    const Figures& f = figures[k];
    const double floorMs = Median(f.floors), countedMs = Median(f.counted),
                 listedMs = Median(f.listed);
    const double target = std::max(2 * floorMs, floorMs + 15);
    const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
    char spread[64] = "-";
    if (!f.ratios.empty())
      std::snprintf(spread, sizeof spread, "%.2fx (%.2f-%.2f)", listedMs / floorMs, *lo, *hi);
    std::printf("%8d %9.1f %11.1f %10.1f %20s %10.1f %10.1f %5d  %s\n", kSizes[k], floorMs,
                countedMs, listedMs, spread, target, f.worstAnswerMs, f.lost,
                f.listed.empty()     ? "not listed"
                : listedMs <= target ? "within"
                                     : "over");
  }
  std::printf(
      "target: all listed (and painted) within max(2x the floor, floor + 15 ms), none lost; "
      "counted: the list's item count reached them all, before its paint; answer ms: the "
      "longest the window left a look at its list unanswered (target <= 50 ms)\n");
  return 0;
}
