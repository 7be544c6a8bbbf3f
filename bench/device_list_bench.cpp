// How fast the device window lists a burst of replies: 1,000 distinct phones answer at once
// over loopback; the time until the list shows them all, beside a plain socket counting the
// same 1,000 datagrams (the floor, in the same run); and the longest time the window leaves
// a query from another process unanswered meanwhile (this program started again as the
// probe). A Windows program; run under Wine with a display (or on Windows). "--quick" sends
// 300.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "phone/front_end.h"
#include "phone/run_session.h"
#include "device_window.h"
#include "discovery_burst.h"
#include "net/discovery_socket.h"
#include "window_probe.h"

using namespace zorulua;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct QuietFrontEnd : FrontEnd {
  void OutputLog(const std::string&) override {}
  void SetButtonDisabled(ToolbarButton, bool) override {}
  void ShowWarning(const std::string&) override {}
  std::string ActivateEditor() override { return ""; }
};

std::uint16_t FreeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::any(), 0});
  return probe.local_endpoint().port();
}

void SendAll(asio::ip::udp::socket& out, std::uint16_t port, int n) {
  asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int i = 0; i < n; ++i) out.send_to(asio::buffer(BurstReply(i)), to);
}

// The floor: a socket on its own thread that only counts.
double FloorMs(int n) {
  asio::io_context io;
  asio::ip::udp::socket in(io, {asio::ip::address_v4::loopback(), 0});
  in.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::ip::udp::socket out(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = in.local_endpoint().port();
  auto start = Clock::now();
  std::thread counter([&] {
    char buf[2048];
    for (int got = 0; got < n; ++got) in.receive(asio::buffer(buf));
  });
  SendAll(out, port, n);
  counter.join();
  return Ms(Clock::now() - start);
}

HWND FindDeviceWindow() {
  for (int i = 0; i < 500; ++i) {
    HWND hwnd = FindWindowW(L"zorulua.devicewindow", L"选择设备");
    if (hwnd && IsWindowVisible(hwnd)) return hwnd;
    Sleep(10);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--probe") == 0)
    return bench::ProbeUntilGone(
        reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10))));
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int n = quick ? 300 : 1000;
  DiscoveryOptions o;
  o.localPort = FreeUdpPort();
  o.phonePort = FreeUdpPort();  // nobody answers the request itself
  o.broadcastAddress = "127.0.0.1";
  o.everyAdapter = false;
  SetDiscoveryDefaults(o);
  static AppState state;
  state.localIp.Set("127.0.0.1");
  static QuietFrontEnd ui;
  static zorulua::Workers workers;
  static RunSession session(state.settings.deviceIp, workers);

  const int rounds = quick ? 2 : 5;
  std::vector<double> floors, lists;
  double worstMs = 0;
  for (int round = 0; round < rounds; ++round) {
    floors.push_back(FloorMs(n));
    double listMs = -1;
    bench::ProbeProcess probe;
    std::thread driver([&] {
      HWND hwnd = FindDeviceWindow();
      if (!hwnd) return;
      HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
      if (!probe.Start(hwnd)) std::printf("the probe process did not start\n");
      Sleep(300);  // the probe's own start, under Wine a good part of this
      asio::io_context io;
      asio::ip::udp::socket out(io, {asio::ip::address_v4::loopback(), 0});
      auto start = Clock::now();
      SendAll(out, o.localPort, n);
      while (Ms(Clock::now() - start) < 30000) {
        DWORD_PTR count = 0;
        SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000, &count);
        if (static_cast<int>(count) >= n) break;
        Sleep(4);  // each look is a message to the window: not so often that it slows it
      }
      listMs = Ms(Clock::now() - start);
      DWORD_PTR count = 0;
      SendMessageTimeoutW(list, LVM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000, &count);
      if (static_cast<int>(count) < n) std::printf("only %d of %d rows listed\n", int(count), n);
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    RunDeviceWindowModal(nullptr, state, session, ui);
    driver.join();
    worstMs = std::max(worstMs, probe.Finish());
    lists.push_back(listMs);
  }
  std::sort(floors.begin(), floors.end());
  std::sort(lists.begin(), lists.end());
  const double floor = floors[floors.size() / 2], listed = lists[lists.size() / 2];
  std::printf(
      "%d distinct replies, median of %d rounds: socket floor %.1f ms, device list %.1f "
      "ms (min %.1f, max %.1f): %.2fx the floor (target <= 2x); a query from another process "
      "answered within %.1f ms at worst (target <= 50 ms)\n",
      n, rounds, floor, listed, lists.front(), lists.back(), listed / floor, worstMs);
  return 0;
}
