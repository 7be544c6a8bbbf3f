// The image-button kit on a window of its own: clicks by mouse and keyboard, disabled
// buttons, state changes from other threads, dragging, and the embedded pictures.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <shlwapi.h>
#include <gdiplus.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controls/image_button_kit.h"
#include "platform/resource_ids.h"

using namespace zorulua;

namespace {

// One call of the click handler, with its arguments in the order they arrive.
struct Click {
  HWND window;
  ControlId id;
  WPARAM wp;
  LPARAM lp;
  ControlKind kind;
};

// Empties this thread's queue and returns without waiting. Posted messages and timers get through
// only here, while messages sent from this thread reach the window procedure directly.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

LPARAM At(int x, int y) { return MAKELPARAM(x, y); }

// Every test gets a fresh window, host and pair of buttons. TearDown destroys the window before
// the members go, so the host and buttons outlive it.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body but still runs TearDown, which copes with a
    // window that is still null.
    ASSERT_TRUE(KitStartup());
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"kit.test";
    RegisterClassW(&wc);
    // The caption and thick frame are asked for on purpose, so that a test can see the host strip
    // them.
    window = CreateWindowExW(0, wc.lpszClassName, L"kit", WS_POPUP | WS_CAPTION | WS_THICKFRAME,
                             100, 100, 200, 60, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(
        AttachHost(host, window, Picture::FromResource(nullptr, ZORULUA_PICTURE_BACKGROUND)));
    // A covers x 10 to 46 and B x 60 to 96, both y 10 to 49. The tests use points such as (150,
    // 20) as bare background.
    a = CreateButton(buttonA, window, 10, 10, 37, 40);
    b = CreateButton(buttonB, window, 60, 10, 37, 40);
    SetButtonImage(buttonA, Picture::FromResource(nullptr, ZORULUA_PICTURE_RUN), 0, -5);
    SetButtonImage(buttonB, Picture::FromResource(nullptr, ZORULUA_PICTURE_STOP), 0, -5);
    SetClickHandler(host, [this](HWND w, ControlId id, WPARAM wp, LPARAM lp, ControlKind kind) {
      clicks.push_back({w, id, wp, lp, kind});
    });
    // Left hidden: messages and drawing work the same, and Wine takes two seconds to
    // destroy a visible window on a display without a window manager.
    Pump();
  }
  void TearDown() override {
    // A click handler may already have destroyed the window during the test.
    if (IsWindow(window)) DestroyWindow(window);
  }
  // SendMessageW returns only after the window procedure has run, so clicks can be checked
  // straight after Release without pumping.
  void Press(int x, int y) { SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, At(x, y)); }
  void Release(int x, int y) { SendMessageW(window, WM_LBUTTONUP, 0, At(x, y)); }
  // The key goes straight to the host window, so the test does not depend on which window has the
  // system keyboard focus.
  void Key(WPARAM vk, bool down) { SendMessageW(window, down ? WM_KEYDOWN : WM_KEYUP, vk, 0); }

  HWND window = nullptr;
  UiHost host;
  ImageButton buttonA, buttonB;
  ControlId a = 0, b = 0;
  std::vector<Click> clicks;
};

TEST_F(KitTest, HostTakesOverTheFrameAndButtonsGetDistinctIds) {
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_THICKFRAME), 0);
  EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  EXPECT_EQ(host.Window(), window);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ButtonId(buttonA));
  // Right and bottom are exclusive: 60 + 37 = 97 and 10 + 40 = 50.
  RECT r = ButtonRect(buttonB);
  EXPECT_EQ(r.left, 60);
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.right, 97);
  EXPECT_EQ(r.bottom, 50);
}

TEST_F(KitTest, ClickNeedsPressAndReleaseOnTheSameEnabledButton) {
  struct Case {
    const char* what;
    POINT down, up;
    int expected;  // 0 none, 1 button A, 2 button B
  };
  // The points for B sit at its edges: (96, 49) is its last pixel inside. For A, x = 47 is the
  // first column outside, since 10 + 37 = 47.
  const Case cases[] = {
      {"press and release on A", {20, 20}, {25, 30}, 1},
      {"press and release on B", {61, 11}, {96, 49}, 2},
      {"press on A, release on B", {20, 20}, {70, 20}, 0},
      {"press on A, release outside", {20, 20}, {150, 20}, 0},
      {"press on the background, release on A", {150, 20}, {20, 20}, 0},
      {"just outside A's right edge", {47, 20}, {47, 20}, 0},
  };
  for (const Case& c : cases) {
    // The cases share one window, so clicks from the case before must not count.
    clicks.clear();
    Press(c.down.x, c.down.y);
    Release(c.up.x, c.up.y);
    SCOPED_TRACE(c.what);
    if (c.expected == 0) {
      EXPECT_TRUE(clicks.empty());
    } else {
      ASSERT_EQ(clicks.size(), 1u);
      EXPECT_EQ(clicks[0].id, c.expected == 1 ? a : b);
      EXPECT_EQ(clicks[0].kind, ControlKind::kImageButton);
      EXPECT_EQ(clicks[0].window, window);
    }
  }
}

TEST_F(KitTest, EnterAndSpaceClickTheFocusedButtonWithZeroParameters) {
  Press(70, 20);  // B takes the focus
  Release(70, 20);
  ASSERT_TRUE(ButtonFocused(buttonB));
  clicks.clear();
  // Enter acts on the key going down, unlike Space; the last Enter below clicks without any
  // release.
  Key(VK_RETURN, true);
  Key(VK_RETURN, false);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].id, b);
  EXPECT_EQ(clicks[0].wp, 0u);
  EXPECT_EQ(clicks[0].lp, 0);
  Key(VK_SPACE, true);
  EXPECT_EQ(clicks.size(), 1u) << "Space clicks on release, like a push button";
  Key(VK_SPACE, false);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[1].id, b);
  // Tab moves the focus on, wrapping round.
  Key(VK_TAB, true);
  EXPECT_TRUE(ButtonFocused(buttonA));
  Key(VK_RETURN, true);
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[2].id, a);
}

TEST_F(KitTest, DisabledButtonIgnoresMouseAndKeysAndLosesFocus) {
  Press(20, 20);
  Release(20, 20);
  ASSERT_TRUE(ButtonFocused(buttonA));
  clicks.clear();
  // The return value is the state just set: true after disabling, false after enabling.
  EXPECT_TRUE(SetButtonDisabled(buttonA, true));
  EXPECT_TRUE(ButtonDisabled(buttonA));
  EXPECT_FALSE(ButtonFocused(buttonA));
  Press(20, 20);
  Release(20, 20);
  Key(VK_RETURN, true);
  Key(VK_SPACE, true);
  Key(VK_SPACE, false);
  EXPECT_TRUE(clicks.empty());
  // Tab skips it.
  Key(VK_TAB, true);
  EXPECT_TRUE(ButtonFocused(buttonB));
  Key(VK_TAB, true);
  EXPECT_TRUE(ButtonFocused(buttonB));
  EXPECT_FALSE(SetButtonDisabled(buttonA, false));
  Press(20, 20);
  Release(20, 20);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].id, a);
}

TEST_F(KitTest, DisablingWhilePressedCancelsTheClick) {
  Press(20, 20);
  SetButtonDisabled(buttonA, true);
  Release(20, 20);
  EXPECT_TRUE(clicks.empty());
}

TEST_F(KitTest, SetButtonDisabledFromOtherThreads) {
  Press(20, 20);
  Release(20, 20);
  ASSERT_TRUE(ButtonFocused(buttonA));
  // Many threads flip both buttons while this thread keeps drawing; the last word of each
  // thread is to disable A and enable B.
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Even rounds disable A and enable B, odd rounds do the reverse. Round 199 therefore leaves
      // A enabled and B disabled, and the two calls after the loop have to turn both round.
      for (int i = 0; i < 200; ++i) {
        SetButtonDisabled(buttonA, i % 2 == 0);
        SetButtonDisabled(buttonB, i % 2 == 1);
      }
      EXPECT_TRUE(SetButtonDisabled(buttonA, true));
      EXPECT_FALSE(SetButtonDisabled(buttonB, false));
      ++done;
    });
  }
  // Keeps messages flowing while the workers run, and joins only once all four have counted
  // themselves done.
  while (done.load() < 4) {
    Pump();
    Sleep(1);
  }
  for (auto& t : threads) t.join();
  Pump();  // the posted refreshes take the focus off A on this thread
  EXPECT_TRUE(ButtonDisabled(buttonA));
  EXPECT_FALSE(ButtonDisabled(buttonB));
  EXPECT_FALSE(ButtonFocused(buttonA));
  clicks.clear();
  Press(20, 20);
  Release(20, 20);
  Press(70, 20);
  Release(70, 20);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].id, b);
}

TEST_F(KitTest, DragOnTheBackgroundMovesTheWindow) {
  RECT before;
  GetWindowRect(window, &before);
  Press(150, 20);
  // From (150, 20) to (160, 25) is 10 right and 5 down. The release at the same point must add no
  // further movement.
  SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, At(160, 25));
  Release(160, 25);
  RECT after;
  GetWindowRect(window, &after);
  EXPECT_EQ(after.left - before.left, 10);
  EXPECT_EQ(after.top - before.top, 5);
  EXPECT_TRUE(clicks.empty());
  // A press on a button does not drag.
  Press(20, 20);
  SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, At(40, 40));
  Release(40, 40);
  RECT still;
  GetWindowRect(window, &still);
  EXPECT_EQ(still.left, after.left);
  EXPECT_EQ(still.top, after.top);
}

TEST_F(KitTest, HandlerMayDestroyTheHostWindow) {
  // Replaces the recording handler from SetUp. It still uses its capture after DestroyWindow
  // returns, so the kit must keep the handler alive while the window is torn down inside the call.
  SetClickHandler(host, [this](HWND w, ControlId, WPARAM, LPARAM, ControlKind) {
    DestroyWindow(w);
    clicks.push_back({});
  });
  Press(20, 20);
  Release(20, 20);
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(host.Window(), nullptr);
  // A worker may still flip a button of the gone window.
  EXPECT_TRUE(SetButtonDisabled(buttonA, true));
}

// Focus frames belong to keyboard use: a click moves the focus but draws none.
TEST_F(KitTest, FocusLooksOnlyAfterKeyboardUse) {
  Press(20, 20);
  Release(20, 20);
  EXPECT_TRUE(ButtonFocused(buttonA));
  EXPECT_FALSE(FocusLooksShown(host));
  Key(VK_TAB, true);
  EXPECT_TRUE(ButtonFocused(buttonB));
  EXPECT_TRUE(FocusLooksShown(host));
  // The window's UI state rules: hidden cues hide ours too.
  SendMessageW(window, WM_UPDATEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
  EXPECT_FALSE(FocusLooksShown(host));
  SendMessageW(window, WM_UPDATEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
  EXPECT_TRUE(FocusLooksShown(host));
}

// The tips, with the pointer's moves sent to the (hidden) window; the real pointer stays
// where it is unless a test moves it.
class KitTipTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    SetButtonTooltip(buttonA, L"甲");
    SetButtonTooltip(buttonB, L"乙");
    Pump();  // the tip window comes once the thread is idle after the host came up
    for (HWND w = FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); w && !tips;
         w = FindWindowExW(nullptr, w, TOOLTIPS_CLASSW, nullptr)) {
      if (GetWindow(w, GW_OWNER) == window) tips = w;
    }
    ASSERT_NE(tips, nullptr);
  }
  void Wait(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      Pump();
      Sleep(10);
    }
  }
  void Rest(int x, int y) {
    SendMessageW(window, WM_MOUSEMOVE, 0, At(x, y));
    Wait(900);
  }
  std::wstring ShownText() {
    if (!IsWindowVisible(tips)) return L"";
    // The text the tip shows now.
    wchar_t text[32] = {};
    SendMessageW(tips, WM_GETTEXT, 32, reinterpret_cast<LPARAM>(text));
    return text[0] ? text : L"?";
  }

  HWND tips = nullptr;
};

TEST_F(KitTipTest, TipShowsOnRestAndAClickTakesItAwayUntilThePointerLeavesTheButton) {
  auto rest = [&](int x, int y) { Rest(x, y); };
  auto shownText = [&] { return ShownText(); };
  rest(20, 20);
  EXPECT_EQ(shownText(), L"甲");
  Press(20, 20);
  EXPECT_EQ(shownText(), L"") << "the click leaves the tip up";
  Release(20, 20);
  rest(22, 22);
  EXPECT_EQ(shownText(), L"") << "the tip came back on the button just clicked";
  rest(70, 20);
  EXPECT_EQ(shownText(), L"乙");
  rest(5, 5);  // the background
  EXPECT_EQ(shownText(), L"");
}

// The real pointer, on the shown window. Leaving it with no further move message for it
// (straight onto another window) takes the hover and the tip away: within a fraction of a
// second when the pointer had just moved over it, within the resting watch's longest pace
// (two seconds) after a long rest.
TEST_F(KitTipTest, PointerGoneElsewhereEndsTheHoverWithoutAMoveMessage) {
  ShowWindow(window, SW_SHOWNOACTIVATE);
  Wait(200);
  POINT onA{20, 20};
  ClientToScreen(window, &onA);
  const POINT away{onA.x + 400, onA.y + 400};
  struct Case {
    int restedMs;   // after the tip is up (its own 5 s end stays beyond the check)
    int noticedMs;  // the leave is noticed within this
  };
  for (const Case c : {Case{0, 400}, Case{1500, 2500}}) {
    SCOPED_TRACE(c.restedMs);
    ASSERT_TRUE(SetCursorPos(onA.x, onA.y));
    Wait(900);
    ASSERT_EQ(ShownText(), L"甲");
    Wait(c.restedMs);
    if (c.restedMs == 0) {
      // A move on the button just before the leave.
      ASSERT_TRUE(SetCursorPos(onA.x + 2, onA.y));
      Wait(50);
    }
    ASSERT_TRUE(SetCursorPos(away.x, away.y));
    Wait(c.noticedMs);
    EXPECT_EQ(ShownText(), L"") << "the tip stayed after the pointer left";
  }
  // Hidden again before it is destroyed: see the fixture.
  ShowWindow(window, SW_HIDE);
  Pump();
}

// On a monitor of another scale every figure is the 96-DPI one scaled: 37 x 40 at (10, 10)
// becomes 56 x 60 at (15, 15) at 144 DPI.
TEST_F(KitTest, DpiChangeScalesTheButtonsAndTakesTheSuggestedRectangle) {
  // The window's 200 x 60 at 1.5 times is 300 x 90. For the button, 37 * 1.5 = 55.5 is rounded up
  // to 56.
  RECT suggested{300, 200, 300 + 300, 200 + 90};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  EXPECT_EQ(HostDpi(host), 144u);
  RECT r = ButtonRect(buttonA), expected{15, 15, 15 + 56, 15 + 60};
  EXPECT_TRUE(EqualRect(&r, &expected))
      << r.left << "," << r.top << " " << r.right << "," << r.bottom;
  RECT w;
  GetWindowRect(window, &w);
  EXPECT_TRUE(EqualRect(&w, &suggested));
  // The scaled boxes take the clicks.
  Press(15 + 50, 15 + 50);
  Release(15 + 50, 15 + 50);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].id, a);
}

TEST(KitPictures, EmbeddedPicturesHaveTheirSizes) {
  ASSERT_TRUE(KitStartup());
  Picture bar = Picture::FromResource(nullptr, ZORULUA_PICTURE_BACKGROUND);
  ASSERT_TRUE(bar.Valid());
  EXPECT_EQ(bar.Width(), 303);
  EXPECT_EQ(bar.Height(), 43);
  // Relies on the picture ids from RUN to EXIT being consecutive.
  for (int id = ZORULUA_PICTURE_RUN; id <= ZORULUA_PICTURE_EXIT; ++id) {
    Picture glyph = Picture::FromResource(nullptr, id);
    ASSERT_TRUE(glyph.Valid()) << id;
    EXPECT_EQ(glyph.Width(), 32) << id;
    EXPECT_EQ(glyph.Height(), 33) << id;
  }
  const char notPng[] = "not a picture";
  // Bytes that are no picture, like an unknown resource id, give an invalid Picture that can still
  // be asked for Valid.
  EXPECT_FALSE(Picture::FromPng(notPng, sizeof notPng).Valid());
  EXPECT_FALSE(Picture::FromResource(nullptr, 9999).Valid());
}

// The kit reads its PNG pictures itself (the system's codecs cost start-up time): every
// pixel as the system's codecs and GDI+'s own premultiplying give it.
TEST(KitPictures, OwnPngReadingGivesTheSystemCodecsPixels) {
  ASSERT_TRUE(KitStartup());
  for (int id = ZORULUA_PICTURE_BACKGROUND; id <= ZORULUA_PICTURE_EXIT; ++id) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
    ASSERT_NE(found, nullptr) << id;
    const void* bytes = LockResource(LoadResource(nullptr, found));
    const UINT size = SizeofResource(nullptr, found);
    IStream* stream = SHCreateMemStream(static_cast<const BYTE*>(bytes), size);
    ASSERT_NE(stream, nullptr);
    std::vector<std::uint8_t> system;
    {
      Gdiplus::Bitmap decoded(stream);
      ASSERT_EQ(decoded.GetLastStatus(), Gdiplus::Ok) << id;
      Gdiplus::Rect all(0, 0, static_cast<INT>(decoded.GetWidth()),
                        static_cast<INT>(decoded.GetHeight()));
      Gdiplus::BitmapData locked{};
      ASSERT_EQ(decoded.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB, &locked),
                Gdiplus::Ok);
      for (INT y = 0; y < all.Height; ++y) {
        const auto* line = static_cast<const std::uint8_t*>(locked.Scan0) + y * locked.Stride;
        system.insert(system.end(), line, line + all.Width * 4);
      }
      decoded.UnlockBits(&locked);
    }
    stream->Release();
    EXPECT_EQ(PicturePixels(Picture::FromPng(bytes, size)), system) << id;
  }
}

}  // namespace
