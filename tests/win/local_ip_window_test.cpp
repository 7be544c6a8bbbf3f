// The window "请选择本机IP" with two addresses, driven from a second thread.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "local_ip_window.h"
#include "support/window_driver.h"

using namespace zorulua;
using namespace testsupport;

namespace {

// The empty adapter name in the second entry makes its item the bare address. The tests use
// positions 0 and 1 of this list as combo box indexes, so the order matters.
const std::vector<LocalAddress> kTwo = {{"192.168.1.5", "以太网"}, {"10.0.0.255", ""}};

// Runs the window on this thread and drive(window, combo, ok) on another; closes it in the
// end whatever drive did.
std::string RunWindow(const std::function<void(HWND, HWND, HWND)>& drive,
                      const std::string& preselected = "") {
  std::atomic<bool> seen{false};
  std::thread driver([&] {
    HWND hwnd = WaitForWindow(L"zorulua.localipwindow", L"请选择本机IP");
    if (!hwnd) return;
    seen = true;
    HWND combo = FindWindowExW(hwnd, nullptr, L"ComboBox", nullptr);
    HWND ok = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    if (combo && ok) drive(hwnd, combo, ok);
    if (IsWindow(hwnd)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  std::string chosen = RunLocalIpWindowModal(nullptr, kTwo, preselected);
  driver.join();
  EXPECT_TRUE(seen) << "the window never showed";
  return chosen;
}

}  // namespace

TEST(LocalIpWindow, LayoutPromptAndItems) {
  std::string chosen = RunWindow([](HWND hwnd, HWND combo, HWND ok) {
    SIZE outer = OuterSize(hwnd);
    EXPECT_EQ(outer.cx, 247);
    EXPECT_EQ(outer.cy, 156);
    LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE), style = GetWindowLongW(hwnd, GWL_STYLE);
    EXPECT_TRUE(ex & WS_EX_TOPMOST);
    EXPECT_FALSE(ex & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_FALSE(style & WS_THICKFRAME);

    // RECT holds edges, not sizes: left 32 plus width 176 gives right 208, and top 24 plus height
    // 24 gives bottom 48.
    RECT box = ChildRect(combo), expectBox{32, 24, 32 + 176, 24 + 24};
    EXPECT_TRUE(EqualRect(&box, &expectBox))
        << box.left << "," << box.top << " " << box.right - box.left << "x" << box.bottom - box.top;
    RECT button = ChildRect(ok), expectButton{36, 64, 36 + 168, 64 + 32};
    EXPECT_TRUE(EqualRect(&button, &expectButton));

    EXPECT_EQ(WindowTitle(combo), "请选择本机IP");
    // The prompt is shown while nothing is selected, and the count of 2 proves it is not an item
    // of the list.
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    wchar_t item[128] = {};
    SendMessageW(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(item));
    EXPECT_NE(Narrow(item).find("192.168.1.5"), std::string::npos);
    EXPECT_NE(Narrow(item).find("以太网"), std::string::npos);  // the adapter beside it
    SendMessageW(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(item));
    EXPECT_EQ(Narrow(item), "10.0.0.255");

    // "确定" before any choice: nothing happens.
    PressButton(ok);
    // A press that does nothing leaves no event to wait for, so a fixed pause gives a wrong close
    // time to happen.
    Sleep(300);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(WindowTitle(combo), "请选择本机IP");
  });
  EXPECT_EQ(chosen, "");  // closed without a choice
}

TEST(LocalIpWindow, EachChoiceIsTakenAsTheAddressAlone) {
  for (int index : {0, 1}) {
    std::string chosen = RunWindow([index](HWND hwnd, HWND combo, HWND ok) {
      // CB_SETCURSEL sends the parent no CBN_SELCHANGE, so the choice must be found without that
      // notification.
      SendMessageW(combo, CB_SETCURSEL, index, 0);
      PressButton(ok);
      // Waiting keeps RunWindow's WM_CLOSE from ending the window first and hiding a press that
      // did not confirm.
      EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
    });
    EXPECT_EQ(chosen, kTwo[index].ip);
  }
}

// The keyboard, as in a dialog: the box has the focus at once, the arrows choose, Enter
// confirms, Esc closes like the close box.
static HWND FocusOf(HWND hwnd) {
  // GetFocus sees only the calling thread's focus, and this runs on the driver thread. If the
  // query fails, the zeroed struct yields null.
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &info);
  return info.hwndFocus;
}

// IsChild is false for a window and itself, hence the separate comparison. The focus may also sit
// in a child of the combo box.
static bool InsideOrIs(HWND outer, HWND child) { return child == outer || IsChild(outer, child); }

static void Key(HWND target, WPARAM vk) {
  // Posted, not sent, so the keys pass through the window thread's message loop, where dialog keys
  // can be handled before dispatch. In the key-up, the top two bits mark a key that was down and
  // is now released.
  PostMessageW(target, WM_KEYDOWN, vk, 1);
  PostMessageW(target, WM_KEYUP, vk, 0xC0000001);
}

TEST(LocalIpWindow, ArrowsChooseAndEnterConfirmsFromTheFocusedBox) {
  std::string chosen = RunWindow([](HWND hwnd, HWND combo, HWND) {
    ASSERT_TRUE(WaitFor([&] { return InsideOrIs(combo, FocusOf(hwnd)); }))
        << "the first control has no focus";
    HWND focus = FocusOf(hwnd);
    // With nothing selected the index is -1; the first press moves it to 0, the second to 1.
    Key(focus, VK_DOWN);
    Key(focus, VK_DOWN);
    EXPECT_TRUE(WaitFor([&] { return SendMessageW(combo, CB_GETCURSEL, 0, 0) == 1; }));
    Key(focus, VK_RETURN);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); })) << "Enter did not confirm";
  });
  EXPECT_EQ(chosen, kTwo[1].ip);
}

// The address facing the saved phone comes selected, so Enter takes it; one not in the list
// leaves the prompt as before.
TEST(LocalIpWindow, TheAddressFacingThePhoneComesSelectedSoEnterTakesIt) {
  std::string chosen = RunWindow(
      [](HWND hwnd, HWND combo, HWND) {
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
        ASSERT_TRUE(WaitFor([&] { return InsideOrIs(combo, FocusOf(hwnd)); }));
        Key(FocusOf(hwnd), VK_RETURN);
        EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); })) << "Enter did not confirm";
      },
      kTwo[1].ip);
  EXPECT_EQ(chosen, kTwo[1].ip);
  chosen = RunWindow(
      [](HWND, HWND combo, HWND) {
        EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
        EXPECT_EQ(WindowTitle(combo), "请选择本机IP");
      },
      "10.9.9.9");
  EXPECT_EQ(chosen, "");
}

TEST(LocalIpWindow, EscapeClosesWithoutAChoiceAndTheWindowLiesInTheWorkArea) {
  std::string chosen = RunWindow([](HWND hwnd, HWND combo, HWND) {
    RECT r, area;
    GetWindowRect(hwnd, &r);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    EXPECT_GE(r.left, area.left);
    EXPECT_GE(r.top, area.top);
    EXPECT_LE(r.right, area.right);
    EXPECT_LE(r.bottom, area.bottom);
    ASSERT_TRUE(WaitFor([&] { return InsideOrIs(combo, FocusOf(hwnd)); }));
    Key(FocusOf(hwnd), VK_ESCAPE);
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); })) << "Esc did not close";
  });
  EXPECT_EQ(chosen, "");
}

// Not run on its own: a test on Linux starts this case under Wine inside a private network
// whose PC has two adapters, and names the items the window must offer (in any order).
TEST(LocalIpWindowOnPrivateNetwork, OffersEachAddressWithItsAdapter) {
  const wchar_t* items = _wgetenv(L"ZORULUA_F_NETNS_ITEMS");  // "item;item;"
  if (!items) GTEST_SKIP() << "runs only inside a private network";
  const wchar_t* phone = _wgetenv(L"ZORULUA_F_NETNS_PHONE");    // a saved phone, if any
  const wchar_t* facing = _wgetenv(L"ZORULUA_F_NETNS_FACING");  // the address facing it
  std::set<std::string> expected;
  std::string all = Narrow(items);
  for (size_t start = 0, end; (end = all.find(';', start)) != std::string::npos; start = end + 1)
    expected.insert(all.substr(start, end - start));
  std::set<std::string> shown;
  std::string firstAddress;
  std::thread driver([&] {
    HWND hwnd = WaitForWindow(L"zorulua.localipwindow", L"请选择本机IP");
    if (!hwnd) return;
    HWND combo = FindWindowExW(hwnd, nullptr, L"ComboBox", nullptr);
    HWND ok = FindWindowExW(hwnd, nullptr, L"Button", L"确定");
    for (int i = 0; i < (int)SendMessageW(combo, CB_GETCOUNT, 0, 0); ++i) {
      wchar_t item[128] = {};
      SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
      shown.insert(Narrow(item));
      if (i == 0) firstAddress = Narrow(item).substr(0, Narrow(item).find(' '));
    }
    // With a phone named, the address on its adapter's subnet comes selected: "确定" as it
    // stands takes it.
    if (!phone) SendMessageW(combo, CB_SETCURSEL, 0, 0);
    PressButton(ok);
    if (!WaitFor([&] { return !IsWindow(hwnd); })) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  // The platform's own list.
  std::string chosen = RunLocalIpWindowModal(nullptr, LocalAddressList(),
                                             phone ? AddressFacing(Narrow(phone)) : std::string());
  driver.join();
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(chosen, facing ? Narrow(facing) : firstAddress);
}
