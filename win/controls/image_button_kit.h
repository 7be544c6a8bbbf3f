// Our small image-button kit over GDI+: a host that draws a window's whole face from one
// picture with per-pixel alpha, and windowless image buttons on it that report clicks.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorulua {

// What a click handler gets to tell controls apart: distinct per button, fixed for life.
using ControlId = std::uintptr_t;
// The kind of control that a click comes from; the kit's image buttons are kind 7.
enum class ControlKind { kImageButton = 7 };

// Runs on the host window's thread after a left press and release on one enabled button,
// or Enter / Space while it has the focus (wParam and lParam then 0).
using ClickHandler = std::function<void(HWND hostWindow, ControlId controlId, WPARAM wParam,
                                        LPARAM lParam, ControlKind controlKind)>;

// A decoded RGBA picture. Copies share the pixels, which never change once loaded.
class Picture {
 public:
  Picture();
  ~Picture();
  Picture(const Picture&);
  Picture& operator=(const Picture&);

  // PNG bytes, or an RCDATA resource holding them. Need KitStartup first; an empty picture
  // when the bytes are not a picture.
  static Picture FromPng(const void* data, std::size_t size);
  static Picture FromResource(HMODULE module, int resourceId);

  bool Valid() const;
  int Width() const;
  int Height() const;

  struct Data;
  std::shared_ptr<Data> data;
};

struct HostOptions {
  int titleButtons = 0;        // no title-bar buttons
  bool stretchPicture = true;  // the picture fills the whole face
  bool dragging = true;        // a left press and drag on the background moves the window
};

class UiHost {
 public:
  UiHost();
  ~UiHost();
  UiHost(const UiHost&) = delete;
  UiHost& operator=(const UiHost&) = delete;
  HWND Window() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

class ImageButton {
 public:
  ImageButton();
  ~ImageButton();
  ImageButton(const ImageButton&) = delete;
  ImageButton& operator=(const ImageButton&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Once per process, before any other call: starts GDI+. The common controls are readied
// with the first host's tip window, once its thread is first idle.
bool KitStartup();
void KitShutdown();

// Takes over the window's face: no caption, border or sizing frame, a layered window drawn
// from the picture. Call on the window's thread, usually in its creation event. The face
// follows the window's DPI: every figure given to the kit (button boxes, picture sizes and
// offsets) is a 96-DPI figure that it scales, and on WM_DPICHANGED it scales them anew and
// moves the window to the rectangle the system suggests.
bool AttachHost(UiHost& host, HWND window, const Picture& background,
                const HostOptions& options = {});
// A button in the rectangle (client pixels at 96 DPI) of a window that has a host attached.
ControlId CreateButton(ImageButton& button, HWND window, int left, int top, int width, int height,
                       const std::wstring& caption = {});
// Layout 0: the picture at the button's left edge moved by offset, centred top to bottom,
// drawn at its size scaled to the DPI (smoothly). The kit keeps its own copy.
bool SetButtonImage(ImageButton& button, const Picture& picture, int layout = 0, int offset = -5);
// Any thread. A disabled button ignores the mouse, loses the focus and is drawn at half
// opacity. Returns the state this call put in force.
bool SetButtonDisabled(ImageButton& button, bool disabled);
bool ButtonDisabled(const ImageButton& button);
void SetButtonTooltip(ImageButton& button, const std::wstring& text);
// One handler per host; a new one replaces the old.
void SetClickHandler(UiHost& host, ClickHandler handler);
ControlId ButtonId(const ImageButton& button);

// The DPI the host draws at.
UINT HostDpi(const UiHost& host);

// For inspection: the picture's premultiplied BGRA pixels, top row first (empty when it is
// not valid).
std::vector<std::uint8_t> PicturePixels(const Picture& picture);

// For inspection: the button's rectangle in client pixels (scaled), and whether it has the
// focus (drawn only once the keyboard has been used).
RECT ButtonRect(const ImageButton& button);
bool ButtonFocused(const ImageButton& button);
// Whether the focus frame is drawn: only once the keyboard has been used on the host.
bool FocusLooksShown(const UiHost& host);

}  // namespace zorulua
