// The device window driven from a second thread while the test's main thread runs it
// modally. Its socket talks to a stand-in phone on loopback only: the broadcast address is
// pointed at 127.0.0.1 and every address a reply names is a loopback one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/settings.h"
#include "phone/device_request.h"
#include "phone/phone_group.h"
#include "device_window.h"
#include "net/discovery_protocol.h"
#include "platform/screen.h"
#include "net/discovery_socket.h"
#include "support/temp_dir.h"
#include "support/udp_phone.h"
#include "support/window_driver.h"
#include "platform/ui_task.h"

using namespace zorulua;
using namespace testsupport;

namespace {

struct RecordingFrontEnd : FrontEnd {
  std::mutex mutex;
  std::vector<std::string> events;
  void OutputLog(const std::string& line) override { Add("log " + line); }
  void SetButtonDisabled(ToolbarButton button, bool disabled) override {
    Add("button " + std::to_string(static_cast<int>(button)) + (disabled ? " off" : " on"));
  }
  void ShowWarning(const std::string& text) override { Add("warning " + text); }
  std::string ActivateEditor() override { return ""; }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
};

std::string U8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::uint16_t FreeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::any(), 0});
  return probe.local_endpoint().port();
}

std::string Reply(const std::string& ip, const std::string& name) {
  return R"({"ip":")" + ip + R"(","devname":")" + name + "\"}";
}

class DeviceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUiTasks();
    DiscoveryOptions o;
    o.localPort = FreeUdpPort();
    o.phonePort = phone.Port();
    o.broadcastAddress = "127.0.0.1";
    o.everyAdapter = false;
    SetDiscoveryDefaults(o);
    localPort = o.localPort;
    state.programDir = U8(dir);
    state.settings.iniPath = U8(dir / PathOf(kSettingsFileName));
    state.localIp.Set("127.0.0.1");
  }
  // Runs the window on this thread and drive(hwnd) on another; the window is closed
  // afterwards whatever drive did, so a failure cannot leave the test hanging.
  void RunWindow(const std::function<void(HWND)>& drive) {
    std::atomic<HWND> seen{nullptr};
    std::thread driver([&] {
      HWND hwnd = WaitForWindow(L"zorulua.devicewindow", L"选择设备");
      seen = hwnd;
      if (hwnd) drive(hwnd);
      if (hwnd && IsWindow(hwnd)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    RunDeviceWindowModal(nullptr, state, session, ui, group);
    driver.join();
    ASSERT_NE(seen.load(), nullptr) << "the device window never showed";
  }

  std::string NextRequest() {
    std::string request;
    phone.Receive(request);
    return request;
  }

  LoopbackPeer phone;
  std::uint16_t localPort = 0;
  testsupport::TempDir temp;
  const std::filesystem::path dir = temp.FsPath();
  // The run-state poll and the discovery sends run on `workers`, joined when the test ends.
  ~DeviceWindowTest() override {
    ownedGroup.reset();
    workers.StopAndJoin();
  }
  AppState state;
  RecordingFrontEnd ui;
  zorulua::Workers workers;
  RunSession session{state.settings.deviceIp, workers};
  std::unique_ptr<PhoneGroup> ownedGroup;
  PhoneGroup* group = nullptr;  // the toolbar's phone group, when a test hands one over
};

TEST_F(DeviceWindowTest, LayoutAndFirstRequest) {
  RunWindow([&](HWND hwnd) {
    SIZE outer = OuterSize(hwnd);
    EXPECT_EQ(outer.cx, 290);
    EXPECT_EQ(outer.cy, 433);
    LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE), style = GetWindowLongW(hwnd, GWL_STYLE);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(ex & WS_EX_TOPMOST);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);

    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_NE(list, nullptr);
    RECT r = ChildRect(list);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right - r.left, 290 - 5);  // the window's width minus 5, set on creation
    EXPECT_EQ(r.bottom - r.top, 360);
    EXPECT_EQ(GetWindowLongW(list, GWL_STYLE) & LVS_TYPEMASK, LVS_REPORT);
    EXPECT_EQ(ListView_GetColumnWidth(list, 0), 80);
    EXPECT_EQ(ListView_GetColumnWidth(list, 1), 200);
    HWND header = ListView_GetHeader(list);
    EXPECT_EQ(Header_GetItemCount(header), 2);
    wchar_t title[32] = {};
    HDITEMW h{};
    h.mask = HDI_TEXT;
    h.pszText = title;
    h.cchTextMax = 32;
    SendMessageW(header, HDM_GETITEMW, 0, reinterpret_cast<LPARAM>(&h));
    EXPECT_EQ(Narrow(title), "设备名");
    SendMessageW(header, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&h));
    EXPECT_EQ(Narrow(title), "IP");
    EXPECT_EQ(ListView_GetItemCount(list), 0);

    struct Expect {
      const wchar_t* cls;
      const char* text;
      RECT rect;
    } controls[] = {{L"Edit", "", {7, 373, 7 + 129, 373 + 24}},
                    {L"Button", "确定", {144, 369, 144 + 64, 369 + 32}},
                    {L"Button", "刷新", {216, 369, 216 + 64, 369 + 32}}};
    HWND previous = nullptr;
    for (const auto& c : controls) {
      HWND child = FindWindowExW(hwnd, c.cls == std::wstring(L"Button") ? previous : nullptr, c.cls,
                                 nullptr);
      ASSERT_NE(child, nullptr) << c.text;
      if (c.cls == std::wstring(L"Button")) previous = child;
      EXPECT_EQ(WindowTitle(child), c.text);
      RECT got = ChildRect(child);
      EXPECT_TRUE(EqualRect(&got, &c.rect)) << c.text << ": " << got.left << "," << got.top << " "
                                            << got.right - got.left << "x" << got.bottom - got.top;
    }

    // One request on opening, naming the port the window listens on.
    EXPECT_EQ(NextRequest(), "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(localPort) + "}");
  });
}

TEST_F(DeviceWindowTest, RepliesClickWarningRefreshAndChoose) {
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::ip::tcp::acceptor> pollTarget;
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    HWND edit = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
    HWND choose = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    HWND refresh = FindWindowExW(hwnd, nullptr, L"Button", L"刷新");
    ASSERT_TRUE(list && edit && choose && refresh);
    ASSERT_FALSE(NextRequest().empty());

    for (const std::string& d :
         {Reply("127.0.0.50", "12"), Reply("127.0.0.51", "3"), std::string("not json"),
          std::string("null"), Reply("127.0.0.52", "测试手机"), Reply("127.0.0.50", "12 新名")})
      phone.SendTo(localPort, d);
    auto cells = [&] {
      std::string all;
      for (int i = 0; i < ListView_GetItemCount(list); ++i)
        all += ListCell(list, i, 0) + "@" + ListCell(list, i, 1) + ";";
      return all;
    };
    const std::string filled = "测试手机@127.0.0.52;3@127.0.0.51;12 新名@127.0.0.50;";
    EXPECT_TRUE(WaitFor([&] { return cells() == filled; })) << cells();

    // A click copies the clicked row's address; a click on no row empties the box.
    ClickListRow(list, 1);
    EXPECT_TRUE(WaitFor([&] { return WindowTitle(edit) == "127.0.0.51"; })) << WindowTitle(edit);
    PostClick(list, 140, 340);
    EXPECT_TRUE(WaitFor([&] { return WindowTitle(edit).empty(); })) << WindowTitle(edit);

    // "确定" with nothing chosen, or with something that is no address, only warns.
    for (const char* typed : {"", "127.0.0.1:80/x", "phone.local"}) {
      SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Widen(typed).c_str()));
      PressButton(choose);
      HWND box = WaitMessageBox(L"提示");
      ASSERT_NE(box, nullptr) << typed;
      EXPECT_EQ(MessageBoxText(box), "请选择设备！");
      DismissMessageBox(box);
      EXPECT_TRUE(WaitFor([&] { return !IsWindow(box); }));
      EXPECT_TRUE(IsWindow(hwnd));
    }
    EXPECT_TRUE(state.settings.deviceIp.Empty());

    // "刷新" empties the list and asks again; the box keeps its text; answers refill it.
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"kept"));
    PressButton(refresh);
    EXPECT_EQ(NextRequest(), "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(localPort) + "}");
    EXPECT_EQ(ListView_GetItemCount(list), 0);
    EXPECT_EQ(WindowTitle(edit), "kept");
    phone.SendTo(localPort, Reply("127.0.0.61", "7"));
    phone.SendTo(localPort, Reply("127.0.0.60", "2"));
    EXPECT_TRUE(WaitFor([&] { return cells() == "2@127.0.0.60;7@127.0.0.61;"; })) << cells();

    // Where the poll after the choice will knock, when this machine lets us listen there.
    io = std::make_unique<asio::io_context>();
    try {
      pollTarget = std::make_unique<asio::ip::tcp::acceptor>(
          *io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.61"), 46952));
    } catch (const std::exception&) {
      pollTarget.reset();
    }
    ClickListRow(list, 1);
    EXPECT_TRUE(WaitFor([&] { return WindowTitle(edit) == "127.0.0.61"; })) << WindowTitle(edit);
    PressButton(choose);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.61");

  // The settings file and the poll belong to other parts of the program; each is checked
  // where this build has it.
  std::string missing;
  if (WriteIniString(U8(dir / "probe.ini"), "s", "k", "v"))
    EXPECT_EQ(ReadIniString(state.settings.iniPath, "设置", "设备", "none"), "127.0.0.61");
  else
    missing += "settings file; ";
  if (pollTarget && IsDottedIpv4("127.0.0.61")) {
    pollTarget->non_blocking(true);
    asio::ip::tcp::socket peer(*io);
    bool accepted = WaitFor([&] {
      asio::error_code error;
      pollTarget->accept(peer, error);
      return !error;
    });
    EXPECT_TRUE(accepted) << "no run-state poll reached the chosen phone";
  } else {
    missing += pollTarget ? "request channel; " : "port 46952 on 127.0.0.61; ";
  }
  if (!missing.empty()) GTEST_SKIP() << "not checked, not in this build: " << missing;
}

TEST_F(DeviceWindowTest, CloseChangesNothingAndLateRepliesAreHarmless) {
  state.settings.deviceIp.Set("127.0.0.9");
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_FALSE(NextRequest().empty());
    phone.SendTo(localPort, Reply("127.0.0.70", "1"));
    EXPECT_TRUE(WaitFor([&] { return ListView_GetItemCount(list) == 1; }));
    ClickListRow(list, 0);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  phone.SendTo(localPort, Reply("127.0.0.71", "late"));
  Sleep(100);
  RunPendingUiTasks();
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.9");
  EXPECT_FALSE(std::filesystem::exists(PathOf(state.settings.iniPath)));

  // Each opening starts afresh: an empty list and one new request.
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    EXPECT_FALSE(NextRequest().empty());
    EXPECT_EQ(ListView_GetItemCount(list), 0);
  });
}

// The keyboard as a user meets it: the list has the focus, the arrows move the highlight
// and the address with it, Enter takes the highlighted phone, Esc closes like the close box;
// a double-click chooses a row; the phone in use shows selected.
TEST_F(DeviceWindowTest, KeyboardDoubleClickAndTheSavedPhone) {
  state.settings.deviceIp.Set("127.0.0.82");
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    HWND edit = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
    ASSERT_FALSE(NextRequest().empty());
    for (const char* ip : {"127.0.0.81", "127.0.0.82", "127.0.0.83"})
      phone.SendTo(localPort, Reply(ip, std::string(1, ip[9])));
    ASSERT_TRUE(WaitFor([&] { return ListView_GetItemCount(list) == 3; }));
    EXPECT_TRUE(WaitFor([&] {
      return ListView_GetNextItem(list, -1, LVNI_SELECTED) == 1 &&
             WindowTitle(edit) == "127.0.0.82";
    })) << "the saved phone is not shown chosen: "
        << WindowTitle(edit);
    EXPECT_TRUE(WaitFor([&] {
      GUITHREADINFO gui{};
      gui.cbSize = sizeof gui;
      return GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &gui) &&
             gui.hwndFocus == list;
    })) << "the list has no focus";
    PostMessageW(list, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(list, WM_KEYUP, VK_DOWN, 0);
    EXPECT_TRUE(WaitFor([&] { return WindowTitle(edit) == "127.0.0.83"; })) << WindowTitle(edit);
    PostMessageW(list, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.83");

  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_FALSE(NextRequest().empty());
    phone.SendTo(localPort, Reply("127.0.0.91", "1"));
    phone.SendTo(localPort, Reply("127.0.0.92", "2"));
    ASSERT_TRUE(WaitFor([&] { return ListView_GetItemCount(list) == 2; }));
    RECT r{};
    r.left = LVIR_LABEL;
    SendMessageW(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
    const LPARAM at = MAKELPARAM(r.left + 5, (r.top + r.bottom) / 2);
    PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
    PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.92");

  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_FALSE(NextRequest().empty());
    PostMessageW(list, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.92") << "Esc changed the choice";
}

// A settings file that cannot take the choice: the choice holds for the session, and the
// output window says which file and key did not take it.
TEST_F(DeviceWindowTest, AChoiceThatCannotBeSavedSaysSo) {
  const std::function<void()> spoil[] = {
      [&] {
        std::ofstream(PathOf(state.settings.iniPath)) << "[设置]\r\n";
        SetFileAttributesW(PathOf(state.settings.iniPath).wstring().c_str(),
                           FILE_ATTRIBUTE_READONLY);
      },
      [&] {
        SetFileAttributesW(PathOf(state.settings.iniPath).wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove(PathOf(state.settings.iniPath));
        std::filesystem::create_directory(PathOf(state.settings.iniPath));
      },
  };
  int round = 0;
  for (const auto& make : spoil) {
    make();
    const std::string address = "127.0.0.7" + std::to_string(++round);
    {
      std::lock_guard<std::mutex> lock(ui.mutex);
      ui.events.clear();
    }
    RunWindow([&](HWND hwnd) {
      HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
      ASSERT_FALSE(NextRequest().empty());
      phone.SendTo(localPort, Reply(address, "p"));
      ASSERT_TRUE(WaitFor([&] { return ListView_GetItemCount(list) == 1; }));
      ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
      PostMessageW(list, WM_KEYDOWN, VK_RETURN, 0);
      EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
    });
    EXPECT_EQ(state.settings.deviceIp.Get(), address);
    std::lock_guard<std::mutex> lock(ui.mutex);
    EXPECT_EQ(std::count(ui.events.begin(), ui.events.end(),
                         "log " + SettingWriteFailure(state, SettingKey::kDevice)),
              1)
        << round;
  }
}

// Owned by the window that opened it, and inside the work area.
TEST_F(DeviceWindowTest, OwnedAndInsideTheWorkArea) {
  HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"owner", WS_POPUP, 0,
                               0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(owner, SW_SHOWNOACTIVATE);
  std::thread driver([&] {
    HWND hwnd = WaitForWindow(L"zorulua.devicewindow", L"选择设备");
    if (!hwnd) return;
    EXPECT_EQ(GetWindow(hwnd, GW_OWNER), owner);
    // Not kept above other programs: the toolbar hands it an owner that is not always on
    // top (its own tests check that).
    RECT r, work = WorkAreaOf(hwnd);
    GetWindowRect(hwnd, &r);
    EXPECT_TRUE(r.left >= work.left && r.top >= work.top && r.right <= work.right &&
                r.bottom <= work.bottom);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  RunDeviceWindowModal(owner, state, session, ui);
  driver.join();
  DestroyWindow(owner);
}

// A flood of distinct replies: every one is listed up to the row limit, the rest are left
// out with one note, and the rows stay in order.
TEST_F(DeviceWindowTest, FloodFillsUpToTheRowLimitWithOneNote) {
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_FALSE(NextRequest().empty());
    const int kSent = 1100;
    for (int i = 0; i < kSent; ++i) {
      phone.SendTo(localPort,
                   Reply("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200),
                         std::to_string((i * 7919) % 500) + std::string(300, 'n')));
      if (i % 100 == 99) Sleep(5);  // loopback drops datagrams beyond its buffer
    }
    EXPECT_TRUE(
        WaitFor([&] { return ListView_GetItemCount(list) == 1024; }, std::chrono::seconds(20)))
        << ListView_GetItemCount(list);
    long long previous = -1;
    for (int i = 0; i < ListView_GetItemCount(list); ++i) {
      const std::string name = ListCell(list, i, 0);
      EXPECT_LE(name.size(), DeviceRows::kMaxNameBytes + 3);
      const long long n = LeadingInteger(name);
      EXPECT_LE(previous, n) << "row " << i;
      previous = n;
    }
  });
  std::lock_guard<std::mutex> lock(ui.mutex);
  int notes = 0;
  for (const std::string& e : ui.events) notes += e.find("设备列表最多1024台") != std::string::npos;
  EXPECT_EQ(notes, 1);
}

// Not run on its own: a test on Linux starts this case under Wine inside the PC namespace
// of a private network with phone simulators, saying what the list must show. Discovery uses
// its real ports and the real broadcast there.
TEST(DeviceWindowOnPrivateNetwork, ListsThePhonesRefreshesAndChooses) {
  // The environment read as UTF-16: the narrow one is in the ANSI code page.
  auto env = [](const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v ? Narrow(v) : std::string();
  };
  const std::string expected = env(L"ZORULUA_F_NETNS_ROWS");  // "name@ip;name@ip;"
  const std::string choose = env(L"ZORULUA_F_NETNS_CHOOSE");
  const std::string localIp = env(L"ZORULUA_F_NETNS_LOCAL_IP");
  if (expected.empty() || choose.empty() || localIp.empty())
    GTEST_SKIP() << "runs only inside a private network";
  InitUiTasks();
  SetDiscoveryDefaults(DiscoveryOptions{});
  const testsupport::TempDir temp;
  const std::filesystem::path dir = temp.FsPath();
  AppState state;
  RecordingFrontEnd ui;
  zorulua::Workers workers;
  RunSession session(state.settings.deviceIp, workers);
  state.settings.iniPath = U8(dir / PathOf(kSettingsFileName));
  state.localIp.Set(localIp);

  std::thread driver([&] {
    HWND hwnd = WaitForWindow(L"zorulua.devicewindow", L"选择设备");
    if (!hwnd) return;
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    HWND edit = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
    HWND choose_ = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    HWND refresh = FindWindowExW(hwnd, nullptr, L"Button", L"刷新");
    auto cells = [&] {
      std::string all;
      for (int i = 0; i < ListView_GetItemCount(list); ++i)
        all += ListCell(list, i, 0) + "@" + ListCell(list, i, 1) + ";";
      return all;
    };
    EXPECT_TRUE(WaitFor([&] { return cells() == expected; })) << cells();
    PressButton(refresh);
    EXPECT_TRUE(WaitFor([&] { return cells() == expected; })) << cells();
    Sleep(std::atoi(env(L"ZORULUA_F_NETNS_PAUSE_MS").c_str()));  // time for a screenshot
    int row = -1;
    for (int i = 0; i < ListView_GetItemCount(list); ++i)
      if (ListCell(list, i, 1) == choose) row = i;
    EXPECT_GE(row, 0);
    if (row >= 0) {
      ClickListRow(list, row);
      EXPECT_TRUE(WaitFor([&] { return WindowTitle(edit) == choose; })) << WindowTitle(edit);
      PressButton(choose_);
      EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
    }
    if (IsWindow(hwnd)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  RunDeviceWindowModal(nullptr, state, session, ui);
  driver.join();
  EXPECT_EQ(state.settings.deviceIp.Get(), choose);
  workers.StopAndJoin();  // the run-state poll runs on a worker: it reaches the phone first
}

// The check boxes: the saved group comes back ticked, a click on a box or Space ticks and
// unticks without moving the chosen row, and "确定" saves the box's address with the ticked
// rows as the group; with nothing ticked a saved group is emptied.
TEST_F(DeviceWindowTest, TickedRowsBecomeTheGroupAndComeBackTicked) {
  ownedGroup = std::make_unique<PhoneGroup>(ui, state.settings.deviceIp, workers);
  group = ownedGroup.get();
  state.settings.deviceGroup.Set("127.0.0.51,127.0.0.52");
  auto ticks = [](HWND list) {
    std::string all;
    for (int i = 0; i < ListView_GetItemCount(list); ++i)
      all += ((ListView_GetItemState(list, i, LVIS_STATEIMAGEMASK) >> 12) == 2) ? 'x' : '-';
    return all;
  };
  auto clickBox = [](HWND list, int row) {
    RECT r{};
    r.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&r));
    for (int x = r.left; x < r.left + 40; ++x) {
      LVHITTESTINFO hit{};
      hit.pt = {x, (r.top + r.bottom) / 2};
      if (ListView_SubItemHitTest(list, &hit) == row && (hit.flags & LVHT_ONITEMSTATEICON)) {
        const LPARAM at = MAKELPARAM(hit.pt.x, hit.pt.y);
        PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(list, WM_LBUTTONUP, 0, at);
        return true;
      }
    }
    return false;
  };
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    HWND edit = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
    HWND choose = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    ASSERT_FALSE(NextRequest().empty());
    for (const char* ip : {"127.0.0.51", "127.0.0.52", "127.0.0.53"})
      phone.SendTo(localPort, Reply(ip, std::string(1, ip[9])));
    ASSERT_TRUE(WaitFor([&] { return ListView_GetItemCount(list) == 3; }));
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "xx-"; })) << ticks(list);

    ClickListRow(list, 2);
    ASSERT_TRUE(WaitFor([&] { return WindowTitle(edit) == "127.0.0.53"; }));
    ASSERT_TRUE(clickBox(list, 0));  // unticks .51
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "-x-"; })) << ticks(list);
    EXPECT_EQ(WindowTitle(edit), "127.0.0.53") << "a tick moved the chosen row";
    PostMessageW(list, WM_KEYDOWN, VK_SPACE, 0);  // ticks the chosen row, .53
    PostMessageW(list, WM_KEYUP, VK_SPACE, 0);
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "-xx"; })) << ticks(list);
    ASSERT_TRUE(clickBox(list, 0));  // and .51 again
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "xxx"; })) << ticks(list);
    // Ctrl+A: none when all are ticked, all when some are not.
    const DWORD windowThread = GetWindowThreadProcessId(hwnd, nullptr);
    AttachThreadInput(GetCurrentThreadId(), windowThread, TRUE);  // one key state for both
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    auto ctrlA = [&] {
      PostMessageW(list, WM_KEYDOWN, 'A', 0);
      PostMessageW(list, WM_KEYUP, 'A', 0);
    };
    ctrlA();
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "---"; })) << ticks(list);
    ASSERT_TRUE(clickBox(list, 1));
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "-x-"; })) << ticks(list);
    ctrlA();
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "xxx"; })) << ticks(list);
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    AttachThreadInput(GetCurrentThreadId(), windowThread, FALSE);
    PressButton(choose);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceIp.Get(), "127.0.0.53");
  EXPECT_EQ(state.settings.deviceGroup.Get(), "127.0.0.53,127.0.0.51,127.0.0.52");
  EXPECT_EQ(group->Addresses(),
            (std::vector<std::string>{"127.0.0.53", "127.0.0.51", "127.0.0.52"}));
  EXPECT_EQ(group->TagOf("127.0.0.51"), "[1] ") << "the discovery name tags the phone";
  const bool fileWorks = WriteIniString(U8(dir / "probe.ini"), "s", "k", "v");
  if (fileWorks) {
    EXPECT_EQ(ReadIniString(state.settings.iniPath, "设置", "设备组", "none"),
              "127.0.0.53,127.0.0.51,127.0.0.52");
  }

  // Next time the group shows ticked; untick all but the chosen row: the group is the one
  // phone again and the saved group is emptied.
  RunWindow([&](HWND hwnd) {
    HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    HWND choose = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    ASSERT_FALSE(NextRequest().empty());
    for (const char* ip : {"127.0.0.51", "127.0.0.52", "127.0.0.53"})
      phone.SendTo(localPort, Reply(ip, std::string(1, ip[9])));
    ASSERT_TRUE(WaitFor([&] { return ticks(list) == "xxx"; })) << ticks(list);
    ASSERT_TRUE(clickBox(list, 0));
    ASSERT_TRUE(clickBox(list, 1));
    EXPECT_TRUE(WaitFor([&] { return ticks(list) == "--x"; })) << ticks(list);
    PressButton(choose);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
  });
  EXPECT_EQ(state.settings.deviceGroup.Get(), "");
  EXPECT_EQ(group->Addresses(), (std::vector<std::string>{"127.0.0.53"}));
  EXPECT_EQ(group->TagOf("127.0.0.53"), "");
  if (fileWorks) {
    EXPECT_EQ(ReadIniString(state.settings.iniPath, "设置", "设备组", "none"), "");
  }
}

}  // namespace
