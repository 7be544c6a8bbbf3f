#include "controls/image_button_kit.h"

#include <objidl.h>
#include <commctrl.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/png_pixels.h"
#include "platform/app_messages.h"
#include "platform/handles.h"
#include "platform/screen.h"

namespace zorulua {

struct Picture::Data {
  std::unique_ptr<Gdiplus::Bitmap> bitmap;
};

struct ImageButton::Impl {
  UiHost::Impl* host = nullptr;
  std::atomic<HWND> window{nullptr};
  DWORD windowThread = 0;  // asked once: each question is a trip to the window server
  RECT box{};              // as created, at 96 DPI
  RECT rect{};             // box at the host's DPI: client pixels
  Picture picture;
  int layout = 0;
  int offset = 0;
  std::atomic<bool> disabled{false};
  std::wstring caption;
  std::wstring tooltip;
  int index = -1;  // place in the host's list
};

struct UiHost::Impl {
  HWND window = nullptr;
  UINT dpi = 96;
  Picture background;
  HostOptions options;
  std::vector<ImageButton::Impl*> buttons;
  ClickHandler handler;
  int hover = -1;
  int pressed = -1;     // pressed with the mouse, captured
  int keyPressed = -1;  // Space held on the focused button
  int focus = -1;
  bool dragging = false;
  POINT dragCursor{};
  POINT dragOrigin{};
  // Where the leave watch last saw the pointer, and whether it watches at the resting pace.
  bool watchingLeave = false;
  UINT leaveWatchMs = 0;  // the watch's pace now
  POINT leaveWatchAt{};
  // Focus looks only once the keyboard has been used (the system's UI state rule): a click
  // alone leaves no dotted frame behind.
  bool showFocus = false;
  // The button just clicked keeps its tip away until the pointer leaves it: a tip left up
  // would stay over whatever window the click opens.
  int tipHeld = -1;
  int tipShown = -1;
  std::atomic<bool> refreshPending{false};  // one posted refresh stands for any number
  // Changes to a hidden host only mark its face stale; it is drawn once, as the window is
  // shown. A toolbar's start-up sets up its buttons before the first show, and under Wine
  // each draw (GDI+ and the layered window's update) costs 2-3 ms. A press's and a click's
  // looks are stale too until the thread is idle (RedrawWhenIdle).
  bool faceStale = false;
  HWND tooltip = nullptr;
  // The face's pixels: a DIB section selected into a memory DC (freed in the reverse order).
  UniqueBitmap dib;
  std::optional<MemoryDC> memDc;
  std::optional<SelectedObject> dibSelected;
  void* bits = nullptr;
  SIZE dibSize{};
};

namespace {

int Scaled(const UiHost::Impl& host, int px) { return ScaleForDpi(px, host.dpi); }
float ScaledF(const UiHost::Impl& host, float px) {
  return px * static_cast<float>(host.dpi) / 96.0f;
}

RECT ScaledBox(const UiHost::Impl& host, const RECT& box) {
  int left = Scaled(host, box.left), top = Scaled(host, box.top);
  return {left, top, left + Scaled(host, box.right - box.left),
          top + Scaled(host, box.bottom - box.top)};
}

constexpr wchar_t kHostProp[] = L"zorulua.kit.host";

ULONG_PTR gGdiplusToken = 0;
std::once_flag gStartOnce;
bool gStarted = false;

UiHost::Impl* HostOf(HWND window) {
  return static_cast<UiHost::Impl*>(GetPropW(window, kHostProp));
}

bool Enabled(const UiHost::Impl& host, int i) {
  return i >= 0 && i < static_cast<int>(host.buttons.size()) && !host.buttons[i]->disabled.load();
}

// The enabled button under a client point, or -1. A disabled button hides the background
// beneath it too, so a press there neither clicks nor drags.
int HitButton(const UiHost::Impl& host, POINT pt, bool* onDisabled = nullptr) {
  for (std::size_t i = 0; i < host.buttons.size(); ++i) {
    if (PtInRect(&host.buttons[i]->rect, pt)) {
      if (host.buttons[i]->disabled.load()) {
        if (onDisabled) *onDisabled = true;
        return -1;
      }
      return static_cast<int>(i);
    }
  }
  return -1;
}

void FreeSurface(UiHost::Impl& host) {
  host.dibSelected.reset();
  host.memDc.reset();
  host.dib.reset();
  host.bits = nullptr;
  host.dibSize = {};
}

bool EnsureSurface(UiHost::Impl& host, int width, int height) {
  if (host.dib && host.dibSize.cx == width && host.dibSize.cy == height) return true;
  FreeSurface(host);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down, like GDI+'s scan lines
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  WindowDC screen(nullptr);
  host.dib.reset(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &host.bits, nullptr, 0));
  host.memDc.emplace(screen.get());
  if (!host.dib || !host.memDc->get() || !host.bits) {
    FreeSurface(host);
    return false;
  }
  host.dibSelected.emplace(host.memDc->get(), host.dib.get());
  host.dibSize = {width, height};
  return true;
}

void AddRoundRect(Gdiplus::GraphicsPath& path, Gdiplus::RectF r, float radius) {
  float d = radius * 2;
  path.AddArc(r.X, r.Y, d, d, 180, 90);
  path.AddArc(r.X + r.Width - d, r.Y, d, d, 270, 90);
  path.AddArc(r.X + r.Width - d, r.Y + r.Height - d, d, d, 0, 90);
  path.AddArc(r.X, r.Y + r.Height - d, d, d, 90, 90);
  path.CloseFigure();
}

void FillRoundRect(Gdiplus::Graphics& g, const Gdiplus::Brush& brush, Gdiplus::RectF r,
                   float radius) {
  Gdiplus::GraphicsPath path;
  AddRoundRect(path, r, radius);
  g.FillPath(&brush, &path);
}

void DrawRoundRect(Gdiplus::Graphics& g, const Gdiplus::Pen& pen, Gdiplus::RectF r, float radius) {
  Gdiplus::GraphicsPath path;
  AddRoundRect(path, r, radius);
  g.DrawPath(&pen, &path);
}

// Where layout 0 puts a picture inside a button: its 96-DPI size and offset, scaled.
Gdiplus::Rect PicturePlace(const UiHost::Impl& host, const ImageButton::Impl& b) {
  int w = Scaled(host, b.picture.Width()), h = Scaled(host, b.picture.Height());
  int x = b.rect.left + Scaled(host, b.offset);
  int y = b.rect.top + ((b.rect.bottom - b.rect.top) - h) / 2;
  return Gdiplus::Rect(x, y, w, h);
}

void DrawButton(Gdiplus::Graphics& g, const UiHost::Impl& host, int i, bool hostFocused) {
  const ImageButton::Impl& b = *host.buttons[i];
  bool disabled = b.disabled.load();
  bool pressed = !disabled && ((host.pressed == i && host.hover == i) || host.keyPressed == i);
  bool hover = !disabled && host.hover == i && (host.pressed < 0 || host.pressed == i);
  bool focused = !disabled && hostFocused && host.showFocus && host.focus == i;
  const float radius = ScaledF(host, 5.0f), line = ScaledF(host, 1.0f);

  Gdiplus::Rect place = b.picture.Valid()
                            ? PicturePlace(host, b)
                            : Gdiplus::Rect(b.rect.left, b.rect.top, b.rect.right - b.rect.left,
                                            b.rect.bottom - b.rect.top);
  // The looks hug the picture, which layout 0 moves off the button's middle.
  Gdiplus::RectF look(static_cast<float>(place.X) + 0.5f * line,
                      static_cast<float>(b.rect.top) + 1.5f * line,
                      static_cast<float>(place.Width) - line,
                      static_cast<float>(b.rect.bottom - b.rect.top) - 3.0f * line);
  if (pressed) {
    Gdiplus::SolidBrush fill(Gdiplus::Color(70, 16, 249, 183));
    FillRoundRect(g, fill, look, radius);
  } else if (hover) {
    Gdiplus::SolidBrush fill(Gdiplus::Color(34, 16, 249, 183));
    FillRoundRect(g, fill, look, radius);
    Gdiplus::Pen rim(Gdiplus::Color(90, 16, 249, 183), line);
    DrawRoundRect(g, rim, look, radius);
  }
  if (focused) {
    Gdiplus::Pen dots(Gdiplus::Color(170, 220, 255, 240), line);
    dots.SetDashStyle(Gdiplus::DashStyleDot);
    DrawRoundRect(g, dots, look, radius);
  }
  if (!b.picture.Valid()) return;
  if (pressed) place.Y += Scaled(host, 1);
  Gdiplus::ImageAttributes attributes;
  if (disabled) {
    Gdiplus::ColorMatrix half = {
        {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.5f, 0}, {0, 0, 0, 0, 1}}};
    attributes.SetColorMatrix(&half);
  }
  g.DrawImage(b.picture.data->bitmap.get(), place, 0, 0, b.picture.Width(), b.picture.Height(),
              Gdiplus::UnitPixel, &attributes);
}

// Draws the whole face into the surface and hands it to the window with its alpha.
void Draw(UiHost::Impl& host) {
  HWND window = host.window;
  if (!window) return;
  host.faceStale = false;
  RECT wr;
  GetWindowRect(window, &wr);
  int width = wr.right - wr.left, height = wr.bottom - wr.top;
  if (width <= 0 || height <= 0 || !EnsureSurface(host, width, height)) return;
  {
    Gdiplus::Bitmap surface(width, height, width * 4, PixelFormat32bppPARGB,
                            static_cast<BYTE*>(host.bits));
    Gdiplus::Graphics g(&surface);
    g.Clear(Gdiplus::Color(0, 0, 0, 0));
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    if (host.background.Valid()) {
      Gdiplus::ImageAttributes edges;
      // Without it the stretch blends the picture's edge with the transparent outside.
      edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
      const Picture& bg = host.background;
      Gdiplus::Rect dest = host.options.stretchPicture
                               ? Gdiplus::Rect(0, 0, width, height)
                               : Gdiplus::Rect(0, 0, bg.Width(), bg.Height());
      g.DrawImage(bg.data->bitmap.get(), dest, 0, 0, bg.Width(), bg.Height(), Gdiplus::UnitPixel,
                  &edges);
    }
    bool hostFocused = GetFocus() == window;
    for (std::size_t i = 0; i < host.buttons.size(); ++i)
      DrawButton(g, host, static_cast<int>(i), hostFocused);
  }
  WindowDC screen(nullptr);
  POINT source{0, 0};
  SIZE size{width, height};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(window, screen.get(), nullptr, &size, host.memDc->get(), &source, 0, &blend,
                      ULW_ALPHA);
}

// Draws the face now when the window shows, else when it is next shown.
void Render(UiHost::Impl& host) {
  if (!host.window) return;
  if (IsWindowVisible(host.window)) {
    Draw(host);
  } else {
    host.faceStale = true;
  }
}

// Draws the face when the thread is next idle (WM_PAINT comes after every queued input): a
// press's look then waits for the release already queued behind it, and a click's command
// for neither.
void RedrawWhenIdle(UiHost::Impl& host) {
  if (!host.window) return;
  host.faceStale = true;
  InvalidateRect(host.window, nullptr, FALSE);
}

// One posted refresh stands for any number asked meanwhile.
void RedrawSoon(UiHost::Impl& host) {
  if (host.window && !host.refreshPending.exchange(true))
    host.refreshPending = PostMessageW(host.window, kKitRefreshMessage, 0, 0) != FALSE;
}

void PopTip(UiHost::Impl& host);

// Brings the host's pointers in line with the buttons' disabled states (which other
// threads may have changed) and redraws.
void ApplyStates(UiHost::Impl& host) {
  for (std::size_t i = 0; i < host.buttons.size(); ++i) {
    if (!host.buttons[i]->disabled.load()) continue;
    int n = static_cast<int>(i);
    if (host.tipShown == n) PopTip(host);
    if (host.focus == n) host.focus = -1;
    if (host.hover == n) host.hover = -1;
    if (host.keyPressed == n) host.keyPressed = -1;
    if (host.pressed == n) {
      host.pressed = -1;
      if (GetCapture() == host.window) ReleaseCapture();
    }
  }
  Render(host);
}

// The last thing a message handler does: the handler may destroy the window.
void Click(UiHost::Impl& host, int i, WPARAM wp, LPARAM lp) {
  if (!Enabled(host, i) || !host.handler) return;
  ClickHandler handler = host.handler;
  handler(host.window, reinterpret_cast<ControlId>(host.buttons[i]), wp, lp,
          ControlKind::kImageButton);
}

void MoveFocus(UiHost::Impl& host, int step) {
  int n = static_cast<int>(host.buttons.size());
  if (n == 0) return;
  int start = host.focus >= 0 ? host.focus : (step > 0 ? -1 : n);
  for (int k = 1; k <= n; ++k) {
    int i = ((start + step * k) % n + n) % n;
    if (Enabled(host, i)) {
      host.focus = i;
      return;
    }
  }
  host.focus = -1;
}

// The tips. Each button's tip is a tracking tool that the host shows and hides itself, with
// one-shot timers: a tip control that watches the mouse on its own checks the pointer
// many times a second for as long as it rests on a button.
constexpr UINT_PTR kTipShowTimer = 0x6b01;
constexpr UINT_PTR kTipHideTimer = 0x6b02;
constexpr UINT kTipShowDelayMs = 500;
constexpr UINT kTipShownMs = 5000;

TTTOOLINFOW ToolOf(const UiHost::Impl& host, const ImageButton::Impl& b) {
  TTTOOLINFOW ti{};
  ti.cbSize = TTTOOLINFOW_V2_SIZE;
  ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
  ti.hwnd = host.window;
  ti.uId = static_cast<UINT_PTR>(b.index + 1);
  ti.rect = b.rect;
  ti.lpszText = const_cast<wchar_t*>(b.tooltip.c_str());
  return ti;
}

void AddTool(UiHost::Impl& host, const ImageButton::Impl& b) {
  if (!host.tooltip || b.tooltip.empty()) return;
  TTTOOLINFOW ti = ToolOf(host, b);
  SendMessageW(host.tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  SendMessageW(host.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
}

// The tip window, made once the host's thread is first idle (or at the first tip wanted
// before that), and with it the common controls readied: under Wine their library's loading
// (display, window classes, theme) and the tip window cost 15-25 ms that the window's first
// show need not wait for.
void MakeTips(UiHost::Impl& host) {
  if (host.tooltip || !host.window) return;
  static std::once_flag controlsReady;
  std::call_once(controlsReady, [] {
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
  });
  host.tooltip = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TRANSPARENT, TOOLTIPS_CLASSW, nullptr,
                                 WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, host.window, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  for (const ImageButton::Impl* b : host.buttons) AddTool(host, *b);
}

// A tool's rectangle follows its button when the DPI changes.
void MoveTool(UiHost::Impl& host, const ImageButton::Impl& b) {
  if (!host.tooltip || b.tooltip.empty()) return;
  TTTOOLINFOW ti = ToolOf(host, b);
  SendMessageW(host.tooltip, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&ti));
}

void PopTip(UiHost::Impl& host) {
  KillTimer(host.window, kTipShowTimer);
  KillTimer(host.window, kTipHideTimer);
  if (host.tipShown >= 0 && host.tooltip && host.tipShown < static_cast<int>(host.buttons.size())) {
    TTTOOLINFOW ti = ToolOf(host, *host.buttons[host.tipShown]);
    SendMessageW(host.tooltip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  }
  host.tipShown = -1;
}

// The pointer has come to rest on button i (or left every button: -1).
void ArmTip(UiHost::Impl& host, int i) {
  PopTip(host);
  if (i < 0 || i == host.tipHeld || host.buttons[i]->tooltip.empty()) return;
  MakeTips(host);
  if (!host.tooltip) return;
  SetTimer(host.window, kTipShowTimer, kTipShowDelayMs, nullptr);
}

void ShowTip(UiHost::Impl& host) {
  KillTimer(host.window, kTipShowTimer);
  int i = host.hover;
  if (i < 0 || i == host.tipHeld || host.pressed >= 0 || !host.tooltip) return;
  const ImageButton::Impl& b = *host.buttons[i];
  if (b.tooltip.empty()) return;
  // Below the pointer, as the system places tips.
  POINT at;
  GetCursorPos(&at);
  at.y += Scaled(host, 20);
  TTTOOLINFOW ti = ToolOf(host, b);
  SendMessageW(host.tooltip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
  SendMessageW(host.tooltip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  host.tipShown = i;
  SetTimer(host.window, kTipHideTimer, kTipShownMs, nullptr);
}

// A click (or a key) on button i takes its tip away until the pointer leaves that button: a
// tip left up would stay over whatever window the click opens.
void HideTip(UiHost::Impl& host, int i) {
  PopTip(host);
  host.tipHeld = i;
}

// Every button rectangle from its 96-DPI box at the host's DPI.
void Rescale(UiHost::Impl& host) {
  for (ImageButton::Impl* b : host.buttons) {
    b->rect = ScaledBox(host, b->box);
    MoveTool(host, *b);
  }
}

// The pointer's leave. TrackMouseEvent is not used: under Wine its leave tracking is a timer
// of the system's that looks up the window under the pointer every 400 ms for as long as
// the pointer rests on us, and each look costs about as much CPU as the whole idle program.
// The kit's own watch looks every tenth of a second while the pointer moves, so a pointer
// leaving in a move (the usual way) clears the hover at once. Once it rests, the looks grow
// further apart (a quarter second, doubling up to two seconds), and each is one call for the
// pointer's position: only a pointer that jumps off the window after a long rest with no
// move over it first is noticed late. Any move over the window brings the brisk pace back.
constexpr UINT_PTR kLeaveWatchTimer = 0x6b03;
constexpr UINT kLeaveWatchMovingMs = 100;
constexpr UINT kLeaveWatchFirstRestMs = 250;
constexpr UINT kLeaveWatchLongestRestMs = 2000;

void StopLeaveWatch(UiHost::Impl& host) {
  if (host.watchingLeave && host.window) KillTimer(host.window, kLeaveWatchTimer);
  host.watchingLeave = false;
}

bool PointerOver(const UiHost::Impl& host, POINT screenPoint) {
  HWND under = WindowFromPoint(screenPoint);
  return under == host.window || IsChild(host.window, under);
}

// On a move over the window. While the watch is brisk already, a move changes nothing. A
// move message while the pointer is not over the window (one sent by another program, say)
// starts no watch, as TrackMouseEvent does.
void WatchLeave(UiHost::Impl& host) {
  if (host.watchingLeave && host.leaveWatchMs == kLeaveWatchMovingMs) return;
  if (!GetCursorPos(&host.leaveWatchAt) || !PointerOver(host, host.leaveWatchAt)) return;
  host.watchingLeave = SetTimer(host.window, kLeaveWatchTimer, kLeaveWatchMovingMs, nullptr) != 0;
  host.leaveWatchMs = kLeaveWatchMovingMs;
}

void PointerLeft(UiHost::Impl& host) {
  StopLeaveWatch(host);
  host.tipHeld = -1;
  PopTip(host);
  if (host.hover >= 0 && host.pressed < 0) {
    host.hover = -1;
    Render(host);
  }
}

void CheckLeave(UiHost::Impl& host) {
  // While the mouse is captured (a press or a drag) every move comes to us anyway.
  if (host.pressed >= 0 || host.dragging) return;
  POINT now{};
  if (!GetCursorPos(&now)) return;
  if (now.x == host.leaveWatchAt.x && now.y == host.leaveWatchAt.y) {
    const UINT next = host.leaveWatchMs == kLeaveWatchMovingMs
                          ? kLeaveWatchFirstRestMs
                          : std::min(host.leaveWatchMs * 2, kLeaveWatchLongestRestMs);
    if (next != host.leaveWatchMs) {
      SetTimer(host.window, kLeaveWatchTimer, next, nullptr);
      host.leaveWatchMs = next;
    }
    return;
  }
  host.leaveWatchAt = now;
  if (!PointerOver(host, now)) PointerLeft(host);
}

void Detach(UiHost::Impl& host) {
  StopLeaveWatch(host);
  if (host.window) PopTip(host);
  if (host.tooltip) DestroyWindow(host.tooltip);
  host.tooltip = nullptr;
  FreeSurface(host);
  if (host.window) RemovePropW(host.window, kHostProp);
  for (ImageButton::Impl* b : host.buttons) b->window = nullptr;
  host.window = nullptr;
  host.hover = host.pressed = host.keyPressed = host.focus = -1;
  host.tipHeld = host.tipShown = -1;
  host.dragging = false;
}

// The host window's messages, one handler each. A handler that returns true has taken the
// message; the others leave it to the window's own procedure as well.

bool MsgMouseMove(UiHost::Impl& host, HWND hwnd, POINT pt) {
  if (host.dragging) {
    // The message's own point, not GetCursorPos: that may already be further on.
    ClientToScreen(hwnd, &pt);
    SetWindowPos(hwnd, nullptr, host.dragOrigin.x + pt.x - host.dragCursor.x,
                 host.dragOrigin.y + pt.y - host.dragCursor.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
  }
  int hit = HitButton(host, pt);
  WatchLeave(host);
  if (hit != host.tipHeld) host.tipHeld = -1;
  if (hit != host.hover) {
    host.hover = hit;
    ArmTip(host, hit);
    Render(host);
  }
  return false;
}

// A press's look waits one frame: a click's release is then nearly always taken first, so
// the click's command never waits behind that look's drawing (2-3 ms under Wine, and the
// release that is queued meanwhile has to wait for it). A press held longer is drawn
// pressed a frame after it began; a shorter one shows its released look, as a display
// would have shown it anyway.
constexpr UINT_PTR kPressLookTimer = 0x6b04;
constexpr UINT kPressLookDelayMs = 16;

void MsgLButtonDown(UiHost::Impl& host, HWND hwnd, POINT pt) {
  bool onDisabled = false;
  int hit = HitButton(host, pt, &onDisabled);
  HideTip(host, hit);
  if (hit >= 0) {
    host.pressed = hit;
    host.hover = hit;
    host.focus = hit;
    SetFocus(hwnd);
    SetCapture(hwnd);
    SetTimer(hwnd, kPressLookTimer, kPressLookDelayMs, nullptr);
  } else if (!onDisabled && host.options.dragging) {
    host.dragging = true;
    host.dragCursor = pt;
    ClientToScreen(hwnd, &host.dragCursor);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    host.dragOrigin = {wr.left, wr.top};
    SetCapture(hwnd);
  }
}

void MsgLButtonUp(UiHost::Impl& host, HWND hwnd, WPARAM wp, LPARAM lp) {
  if (host.dragging) {
    host.dragging = false;
    if (GetCapture() == hwnd) ReleaseCapture();
    return;
  }
  if (host.pressed < 0) return;
  int i = host.pressed;
  host.pressed = -1;
  KillTimer(hwnd, kPressLookTimer);
  if (GetCapture() == hwnd) ReleaseCapture();
  POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  bool inside = HitButton(host, pt) == i;
  host.hover = inside ? i : -1;
  if (!inside) {
    Render(host);
    return;
  }
  // The click first: its command (a Run's request) need not wait for the released look,
  // which is drawn once the handler gives the thread back (under Wine a draw costs 2-3 ms).
  RedrawWhenIdle(host);
  Click(host, i, wp, lp);
}

void MsgCaptureChanged(UiHost::Impl& host, HWND hwnd, HWND taker) {
  if (taker != hwnd && (host.pressed >= 0 || host.dragging)) {
    host.pressed = -1;
    host.dragging = false;
    Render(host);
  }
}

bool MsgKeyDown(UiHost::Impl& host, WPARAM key) {
  if (key == VK_SPACE || key == VK_RETURN || key == VK_TAB || key == VK_RIGHT || key == VK_LEFT) {
    host.showFocus = true;
    HideTip(host, host.focus);
  }
  if (key == VK_SPACE) {
    if (Enabled(host, host.focus) && host.keyPressed != host.focus) {
      host.keyPressed = host.focus;
      Render(host);
    }
    return true;
  }
  if (key == VK_RETURN) {
    if (Enabled(host, host.focus)) Click(host, host.focus, 0, 0);
    return true;
  }
  if (key == VK_TAB || key == VK_RIGHT || key == VK_LEFT) {
    bool back = key == VK_LEFT || (key == VK_TAB && GetKeyState(VK_SHIFT) < 0);
    MoveFocus(host, back ? -1 : 1);
    Render(host);
    return true;
  }
  return false;
}

bool MsgKeyUp(UiHost::Impl& host, WPARAM key) {
  if (key != VK_SPACE) return false;
  int i = host.keyPressed;
  host.keyPressed = -1;
  Render(host);
  if (i >= 0 && i == host.focus) Click(host, i, 0, 0);
  return true;
}

bool MsgTimer(UiHost::Impl& host, WPARAM timer) {
  switch (timer) {
    case kTipShowTimer:
      ShowTip(host);
      return true;
    case kTipHideTimer:
      PopTip(host);
      return true;
    case kLeaveWatchTimer:
      CheckLeave(host);
      return true;
    case kPressLookTimer:
      KillTimer(host.window, kPressLookTimer);
      if (host.pressed >= 0) RedrawWhenIdle(host);
      return true;
  }
  return false;
}

void MsgUpdateUiState(UiHost::Impl& host, WPARAM wp) {
  // A window that shows the cues for all its controls (Alt pressed, or a parent's keyboard
  // navigation) shows ours too.
  if (HIWORD(wp) & UISF_HIDEFOCUS) {
    if (LOWORD(wp) == UIS_CLEAR) host.showFocus = true;
    if (LOWORD(wp) == UIS_SET) host.showFocus = false;
    Render(host);
  }
}

void MsgDpiChanged(UiHost::Impl& host, HWND hwnd, UINT dpi, const RECT& suggested) {
  // Moved to a monitor of another scale: every figure again from its 96-DPI value, and the
  // window where the system suggests (the same place at the new size).
  host.dpi = dpi;
  Rescale(host);
  SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  Render(host);
}

void MsgPaint(HWND hwnd) {
  // The face is handed over whole by UpdateLayeredWindow; nothing to paint here.
  PAINTSTRUCT ps;
  BeginPaint(hwnd, &ps);
  EndPaint(hwnd, &ps);
}

// The host's procedure goes in front of the window's own, by hand rather than with the
// common controls' subclassing, which would load their library before the first show (see
// MakeTips). A host detached while another procedure sits in front of ours stays in the
// chain, passing every message on.
struct Subclass {
  HWND window;
  WNDPROC previous;
  UiHost::Impl* host;  // nullptr once detached
};
std::mutex gSubclassMutex;
std::vector<Subclass> gSubclasses;

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

std::optional<Subclass> SubclassOf(HWND window) {
  std::lock_guard<std::mutex> lock(gSubclassMutex);
  for (const Subclass& s : gSubclasses)
    if (s.window == window) return s;
  return std::nullopt;
}

void PutInFront(HWND window, UiHost::Impl* host) {
  std::lock_guard<std::mutex> lock(gSubclassMutex);
  for (Subclass& s : gSubclasses) {
    if (s.window == window) {
      s.host = host;  // still in the chain from an earlier host
      return;
    }
  }
  const auto previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HostProc)));
  if (previous) gSubclasses.push_back({window, previous, host});
}

// Takes the host's procedure out of the window's chain when it is the first in it, else
// leaves it there passing messages on; `gone`: the window is being destroyed.
void TakeOut(HWND window, bool gone) {
  std::lock_guard<std::mutex> lock(gSubclassMutex);
  for (auto it = gSubclasses.begin(); it != gSubclasses.end(); ++it) {
    if (it->window != window) continue;
    const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
    if (gone || current == &HostProc) {
      if (!gone) SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(it->previous));
      gSubclasses.erase(it);
    } else {
      it->host = nullptr;
    }
    return;
  }
}

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  const std::optional<Subclass> sub = SubclassOf(hwnd);
  if (!sub) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    if (sub->host) Detach(*sub->host);
    TakeOut(hwnd, true);
    return CallWindowProcW(sub->previous, hwnd, msg, wp, lp);
  }
  if (!sub->host) return CallWindowProcW(sub->previous, hwnd, msg, wp, lp);
  auto& host = *sub->host;
  const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  switch (msg) {
    case WM_MOUSEMOVE:
      if (MsgMouseMove(host, hwnd, at)) return 0;
      break;
    case WM_MOUSELEAVE:
      PointerLeft(host);
      break;
    case WM_LBUTTONDOWN:
      MsgLButtonDown(host, hwnd, at);
      return 0;
    case WM_LBUTTONUP:
      MsgLButtonUp(host, hwnd, wp, lp);
      return 0;
    case WM_RBUTTONDOWN:
      // The window's own menu opens on the right button: the tip would stand over it.
      HideTip(host, host.hover);
      break;
    case WM_CAPTURECHANGED:
      MsgCaptureChanged(host, hwnd, reinterpret_cast<HWND>(lp));
      break;
    case WM_KEYDOWN:
      if (MsgKeyDown(host, wp)) return 0;
      break;
    case WM_KEYUP:
      if (MsgKeyUp(host, wp)) return 0;
      break;
    case WM_SETFOCUS:
      // Only the focus frame depends on it, and that is drawn only once the keyboard has
      // been used: a click's focus draws nothing before the click's command.
      if (host.showFocus) RedrawWhenIdle(host);
      break;
    case WM_TIMER:
      if (MsgTimer(host, wp)) return 0;
      break;
    case WM_UPDATEUISTATE:
      MsgUpdateUiState(host, wp);
      break;
    case WM_DPICHANGED:
      MsgDpiChanged(host, hwnd, LOWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_KILLFOCUS:
      host.keyPressed = -1;
      Render(host);
      break;
    case WM_WINDOWPOSCHANGING:
      // Before it shows (ShowWindow or SetWindowPos), so that its first frame is whole.
      if ((reinterpret_cast<const WINDOWPOS*>(lp)->flags & SWP_SHOWWINDOW) && host.faceStale)
        Draw(host);
      break;
    case WM_WINDOWPOSCHANGED:
      if (!(reinterpret_cast<const WINDOWPOS*>(lp)->flags & SWP_NOSIZE)) Render(host);
      break;
    case WM_PAINT:
      MsgPaint(hwnd);
      // A paint also brings a stale face up to date.
      if (host.faceStale && IsWindowVisible(hwnd)) Draw(host);
      return 0;
    case kKitRefreshMessage:
      host.refreshPending = false;
      ApplyStates(host);
      return 0;
    case kKitTipsMessage:
      MakeTips(host);
      return 0;
  }
  return CallWindowProcW(sub->previous, hwnd, msg, wp, lp);
}

}  // namespace

// ---- Picture ---------------------------------------------------------------------------

Picture::Picture() = default;
Picture::~Picture() = default;
Picture::Picture(const Picture&) = default;
Picture& Picture::operator=(const Picture&) = default;

namespace {

// Straight RGBA into GDI+'s premultiplied BGRA, as its own conversion rounds.
std::unique_ptr<Gdiplus::Bitmap> PremultipliedBitmap(const RgbaPixels& pixels) {
  auto bitmap =
      std::make_unique<Gdiplus::Bitmap>(pixels.width, pixels.height, PixelFormat32bppPARGB);
  if (bitmap->GetLastStatus() != Gdiplus::Ok) return nullptr;
  Gdiplus::Rect all(0, 0, pixels.width, pixels.height);
  Gdiplus::BitmapData locked{};
  if (bitmap->LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat32bppPARGB, &locked) !=
      Gdiplus::Ok)
    return nullptr;
  const std::uint8_t* src = pixels.rgba.data();
  for (int y = 0; y < pixels.height; ++y) {
    auto* dst =
        static_cast<std::uint8_t*>(locked.Scan0) + static_cast<std::ptrdiff_t>(y) * locked.Stride;
    for (int x = 0; x < pixels.width; ++x, src += 4, dst += 4) {
      const unsigned a = src[3];
      dst[0] = static_cast<std::uint8_t>((src[2] * a + 127) / 255);
      dst[1] = static_cast<std::uint8_t>((src[1] * a + 127) / 255);
      dst[2] = static_cast<std::uint8_t>((src[0] * a + 127) / 255);
      dst[3] = static_cast<std::uint8_t>(a);
    }
  }
  bitmap->UnlockBits(&locked);
  return bitmap;
}

// Any picture GDI+ reads, through the system's codecs.
std::unique_ptr<Gdiplus::Bitmap> DecodedBySystem(const void* bytes, std::size_t size) {
  IStream* stream = SHCreateMemStream(static_cast<const BYTE*>(bytes), static_cast<UINT>(size));
  if (!stream) return nullptr;
  std::unique_ptr<Gdiplus::Bitmap> own;
  std::unique_ptr<Gdiplus::Bitmap> decoded(Gdiplus::Bitmap::FromStream(stream));
  if (decoded && decoded->GetLastStatus() == Gdiplus::Ok && decoded->GetWidth() > 0) {
    // Draw it once into pixels of our own, so nothing refers to the stream afterwards.
    int w = static_cast<int>(decoded->GetWidth()), h = static_cast<int>(decoded->GetHeight());
    own = std::make_unique<Gdiplus::Bitmap>(w, h, PixelFormat32bppPARGB);
    if (own->GetLastStatus() == Gdiplus::Ok) {
      Gdiplus::Graphics g(own.get());
      g.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
      g.DrawImage(decoded.get(), Gdiplus::Rect(0, 0, w, h), 0, 0, w, h, Gdiplus::UnitPixel);
    } else {
      own.reset();
    }
  }
  decoded.reset();
  stream->Release();
  return own;
}

}  // namespace

Picture Picture::FromPng(const void* bytes, std::size_t size) {
  Picture result;
  if (!gStarted || !bytes || size == 0) return result;
  // Our own pictures are plain RGBA: read without the system's codecs, which under Wine
  // cost the first decode several milliseconds of start-up to load.
  std::unique_ptr<Gdiplus::Bitmap> bitmap;
  if (std::optional<RgbaPixels> pixels =
          DecodeSimplePng(std::string_view(static_cast<const char*>(bytes), size)))
    bitmap = PremultipliedBitmap(*pixels);
  if (!bitmap) bitmap = DecodedBySystem(bytes, size);
  if (bitmap) {
    result.data = std::make_shared<Data>();
    result.data->bitmap = std::move(bitmap);
  }
  return result;
}

Picture Picture::FromResource(HMODULE module, int resourceId) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resourceId), MAKEINTRESOURCEW(10));
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  return FromPng(bytes, SizeofResource(module, found));
}

bool Picture::Valid() const { return data && data->bitmap; }
int Picture::Width() const { return Valid() ? static_cast<int>(data->bitmap->GetWidth()) : 0; }
int Picture::Height() const { return Valid() ? static_cast<int>(data->bitmap->GetHeight()) : 0; }

// ---- host and buttons -------------------------------------------------------------------

UiHost::UiHost() : impl(std::make_unique<Impl>()) {}
UiHost::~UiHost() {
  if (impl->window) {
    TakeOut(impl->window, false);
    Detach(*impl);
  }
  for (ImageButton::Impl* b : impl->buttons) b->host = nullptr;
}
HWND UiHost::Window() const { return impl->window; }

ImageButton::ImageButton() : impl(std::make_unique<Impl>()) {}
ImageButton::~ImageButton() {
  if (UiHost::Impl* host = impl->host) {
    auto& list = host->buttons;
    std::erase(list, impl.get());
    for (std::size_t i = 0; i < list.size(); ++i) list[i]->index = static_cast<int>(i);
    host->hover = host->pressed = host->keyPressed = host->focus = -1;
  }
}

bool KitStartup() {
  std::call_once(gStartOnce, [] {
    Gdiplus::GdiplusStartupInput input;
    gStarted = Gdiplus::GdiplusStartup(&gGdiplusToken, &input, nullptr) == Gdiplus::Ok;
  });
  return gStarted;
}

void KitShutdown() {
  // GDI+ stays up until the process ends: pictures held in static objects may outlive any
  // orderly point to stop it, and the end of the process releases it anyway.
}

bool AttachHost(UiHost& host, HWND window, const Picture& background, const HostOptions& options) {
  if (!gStarted || !IsWindow(window) || HostOf(window)) return false;
  UiHost::Impl& h = *host.impl;
  if (h.window) return false;
  h.window = window;
  h.dpi = WindowDpi(window);
  h.background = background;
  h.options = options;
  SetPropW(window, kHostProp, &h);
  PutInFront(window, &h);

  const LONG_PTR oldStyle = GetWindowLongPtrW(window, GWL_STYLE);
  const LONG_PTR style =
      oldStyle & ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME |
                                        WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  const LONG_PTR oldEx = GetWindowLongPtrW(window, GWL_EXSTYLE);
  const LONG_PTR ex = (oldEx & ~static_cast<LONG_PTR>(WS_EX_DLGMODALFRAME | WS_EX_CLIENTEDGE |
                                                      WS_EX_WINDOWEDGE | WS_EX_STATICEDGE)) |
                      WS_EX_LAYERED;
  // A window made frameless and layered already needs no new frame (under Wine a trip to
  // the display).
  if (style != oldStyle || ex != oldEx) {
    SetWindowLongPtrW(window, GWL_STYLE, style);
    SetWindowLongPtrW(window, GWL_EXSTYLE, ex);
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  PostMessageW(window, kKitTipsMessage, 0, 0);
  Render(h);
  return true;
}

ControlId CreateButton(ImageButton& button, HWND window, int left, int top, int width, int height,
                       const std::wstring& caption) {
  UiHost::Impl* host = HostOf(window);
  if (!host || button.impl->host) return 0;
  ImageButton::Impl& b = *button.impl;
  b.host = host;
  b.window = window;
  b.windowThread = GetWindowThreadProcessId(window, nullptr);
  b.box = {left, top, left + width, top + height};
  b.rect = ScaledBox(*host, b.box);
  b.caption = caption;
  b.index = static_cast<int>(host->buttons.size());
  host->buttons.push_back(&b);
  Render(*host);
  return ButtonId(button);
}

bool SetButtonImage(ImageButton& button, const Picture& picture, int layout, int offset) {
  ImageButton::Impl& b = *button.impl;
  b.layout = layout;
  b.offset = offset;
  b.picture = {};
  if (picture.Valid()) {
    b.picture.data = std::make_shared<Picture::Data>();
    b.picture.data->bitmap.reset(picture.data->bitmap->Clone(
        0, 0, picture.Width(), picture.Height(), PixelFormat32bppPARGB));
  }
  if (b.host) Render(*b.host);
  return b.picture.Valid();
}

bool SetButtonDisabled(ImageButton& button, bool disabled) {
  ImageButton::Impl& b = *button.impl;
  b.disabled.store(disabled);
  HWND window = b.window.load();
  if (window) {
    if (b.windowThread == GetCurrentThreadId()) {
      if (b.host) ApplyStates(*b.host);
    } else {
      // The host's pointers and the drawing belong to the window's thread.
      if (b.host) RedrawSoon(*b.host);
    }
  }
  return disabled;
}

bool ButtonDisabled(const ImageButton& button) { return button.impl->disabled.load(); }

void SetButtonTooltip(ImageButton& button, const std::wstring& text) {
  button.impl->tooltip = text;
  if (button.impl->host) AddTool(*button.impl->host, *button.impl);
}

void SetClickHandler(UiHost& host, ClickHandler handler) {
  host.impl->handler = std::move(handler);
}

UINT HostDpi(const UiHost& host) { return host.impl->dpi; }

ControlId ButtonId(const ImageButton& button) {
  return reinterpret_cast<ControlId>(button.impl.get());
}

std::vector<std::uint8_t> PicturePixels(const Picture& picture) {
  std::vector<std::uint8_t> out;
  if (!picture.Valid()) return out;
  Gdiplus::Rect all(0, 0, picture.Width(), picture.Height());
  Gdiplus::BitmapData locked{};
  if (picture.data->bitmap->LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppPARGB,
                                     &locked) != Gdiplus::Ok)
    return out;
  const std::size_t row = static_cast<std::size_t>(picture.Width()) * 4;
  for (int y = 0; y < picture.Height(); ++y) {
    const auto* line = static_cast<const std::uint8_t*>(locked.Scan0) +
                       static_cast<std::ptrdiff_t>(y) * locked.Stride;
    out.insert(out.end(), line, line + row);
  }
  picture.data->bitmap->UnlockBits(&locked);
  return out;
}

RECT ButtonRect(const ImageButton& button) { return button.impl->rect; }

bool FocusLooksShown(const UiHost& host) { return host.impl->showFocus; }

bool ButtonFocused(const ImageButton& button) {
  const ImageButton::Impl& b = *button.impl;
  return b.host && b.index >= 0 && b.host->focus == b.index;
}

}  // namespace zorulua
