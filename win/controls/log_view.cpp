#include "controls/log_view.h"

#include <windowsx.h>

#include <algorithm>

#include "platform/handles.h"
#include "platform/screen.h"

namespace zorulua {
namespace {

constexpr UINT kDrawFlags = DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS;

}  // namespace

bool PutTextOnClipboard(HWND owner, const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return false;
  void* p = GlobalLock(block);
  if (!p) {
    GlobalFree(block);
    return false;
  }
  memcpy(p, text.c_str(), bytes);
  GlobalUnlock(block);
  if (!OpenClipboard(owner)) {
    GlobalFree(block);
    return false;
  }
  EmptyClipboard();
  // Unicode text, so Chinese survives whatever the system's code page; Windows offers
  // CF_TEXT from it to programs that ask for that.
  const bool ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  if (!ok) GlobalFree(block);
  CloseClipboard();
  return ok;
}

HWND LogView::Create(HWND parent, int id) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  if (!GetClassInfoW(instance, kLogViewClass, &wc)) {
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
    wc.lpszClassName = kLogViewClass;
    RegisterClassW(&wc);
  }
  return CreateWindowExW(WS_EX_CLIENTEDGE, kLogViewClass, L"",
                         WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, this);
}

LRESULT CALLBACK LogView::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* view = static_cast<LogView*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    view->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
  }
  auto* view = reinterpret_cast<LogView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!view) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    view->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return view->Handle(msg, wp, lp);
}

void LogView::SetFont(HFONT font) {
  font_ = font;
  MemoryDC dc(nullptr);
  SelectedObject keep(dc.get(), font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc.get(), &tm);
  lineHeight_ = std::max<int>(1, tm.tmHeight + tm.tmExternalLeading);
  for (Line& line : lines_) line.heightWidth = -1;
  if (hwnd_) {
    if (Following()) top_ = TopForEnd();
    UpdateScrollBar();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void LogView::SetLineLimit(size_t lines) { limit_ = std::max<size_t>(1, lines); }

void LogView::Append(std::vector<std::wstring>&& lines) {
  if (lines.empty()) return;
  const bool follow = Following();
  // Moved, not copied: during a flood the writers' threads allocate all the while, and each
  // allocation here would wait for the heap with them.
  for (std::wstring& text : lines) {
    textLength_ += text.size() + 2;
    lines_.push_back(Line{std::move(text)});
  }
  while (lines_.size() > limit_) {
    textLength_ -= lines_.front().text.size() + 2;
    lines_.pop_front();
    ++dropped_;
  }
  if (hasSelection_ && std::max(anchor_, caret_) < First()) hasSelection_ = false;
  anchor_ = std::max(anchor_, First());
  caret_ = std::max(caret_, First());
  // Only the lines that end up on screen are measured, once per batch.
  if (follow) {
    top_ = TopForEnd();
    follow_ = true;
  } else {
    top_ = std::max(top_, First());
  }
  if (hwnd_) {
    scrollBarStale_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void LogView::Clear() {
  dropped_ += lines_.size();
  lines_.clear();
  textLength_ = 0;
  top_ = anchor_ = caret_ = First();
  hasSelection_ = false;
  follow_ = true;
  // The scroll bar at the next paint, as after an append: setting it costs about 4 ms under
  // Wine, which a Run's click would otherwise wait for before its first request.
  if (hwnd_) {
    scrollBarStale_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

bool LogView::Following() const { return follow_ && !hasSelection_; }

void LogView::PaintIfDue() {
  if (hwnd_ && GetTickCount64() - lastPaint_ >= 16) UpdateWindow(hwnd_);
}

std::wstring LogView::SelectedText() const {
  std::wstring out;
  if (!hasSelection_ || lines_.empty()) return out;
  const size_t from = std::min(anchor_, caret_),
               to = std::min(std::max(anchor_, caret_), End() - 1);
  for (size_t seq = from; seq <= to; ++seq) {
    out += At(seq).text;
    out += L"\r\n";
  }
  return out;
}

std::wstring LogView::Text() const {
  std::wstring out;
  out.reserve(textLength_);
  for (const Line& line : lines_) {
    out += line.text;
    out += L"\r\n";
  }
  return out;
}

int LogView::TextWidth() const {
  RECT client{};
  if (hwnd_) GetClientRect(hwnd_, &client);
  const int margin = ScaleForDpi(2, WindowDpi(hwnd_));
  return std::max<int>(1, client.right - 2 * margin);
}

int LogView::HeightOf(size_t seq) {
  Line& line = At(seq);
  const int width = TextWidth();
  if (line.heightWidth == width) return line.height;
  line.height = lineHeight_;
  if (!line.text.empty()) {
    MemoryDC dc(nullptr);
    SelectedObject keep(dc.get(), font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
    RECT r{0, 0, width, 0};
    DrawTextW(dc.get(), line.text.c_str(), static_cast<int>(line.text.size()), &r,
              kDrawFlags | DT_CALCRECT);
    line.height = std::max<int>(lineHeight_, r.bottom - r.top);
  }
  line.heightWidth = width;
  return line.height;
}

size_t LogView::TopForEnd() {
  RECT client{};
  if (hwnd_) GetClientRect(hwnd_, &client);
  int used = 0;
  size_t seq = End();
  while (seq > First()) {
    const int h = HeightOf(seq - 1);
    if (used > 0 && used + h > client.bottom) break;
    used += h;
    --seq;
  }
  return seq;
}

size_t LogView::LineAt(int y) {
  if (lines_.empty()) return First();
  if (y < 0) return top_;
  int bottom = 0;
  for (size_t seq = top_; seq < End(); ++seq) {
    bottom += HeightOf(seq);
    if (y < bottom) return seq;
  }
  return End() - 1;
}

void LogView::ScrollTo(size_t top) {
  const size_t last = TopForEnd();
  top_ = std::clamp(top, First(), std::max(First(), last));
  follow_ = top_ >= last;
  UpdateScrollBar();
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void LogView::UpdateScrollBar() {
  scrollBarStale_ = false;
  const size_t last = TopForEnd();
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  si.nMin = 0;
  si.nMax = lines_.empty() ? 0 : static_cast<int>(lines_.size() - 1);
  si.nPage = static_cast<UINT>(lines_.size() - (last - First()));
  si.nPos = static_cast<int>(top_ - First());
  SetScrollInfo(hwnd_, SB_VERT, &si, TRUE);
}

void LogView::Paint(HDC target, const RECT& client) {
  // Drawn off screen first: a flood repaints many times a second and must not flicker.
  MemoryDC dc(target);
  UniqueBitmap bitmap(CreateCompatibleBitmap(target, std::max<LONG>(1, client.right),
                                             std::max<LONG>(1, client.bottom)));
  SelectedObject keepBitmap(dc.get(), bitmap.get());
  SelectedObject keepFont(dc.get(), font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
  FillRect(dc.get(), &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(dc.get(), TRANSPARENT);
  const int margin = ScaleForDpi(2, WindowDpi(hwnd_));
  const size_t from = std::min(anchor_, caret_), to = std::max(anchor_, caret_);
  int y = 0;
  size_t seq = top_;
  if (follow_ && top_ > First()) {
    // At the end the last line sits at the bottom; the line above it, too tall to fit whole,
    // fills what is left above, as far as it reaches.
    int below = 0;
    for (size_t k = top_; k < End() && below < client.bottom; ++k) below += HeightOf(k);
    if (below < client.bottom) {
      --seq;
      y = client.bottom - below - HeightOf(seq);
    }
  }
  for (; seq < End() && y < client.bottom; ++seq) {
    const int h = HeightOf(seq);
    const bool selected = hasSelection_ && seq >= from && seq <= to;
    if (selected) {
      RECT band{0, y, client.right, y + h};
      FillRect(dc.get(), &band, GetSysColorBrush(COLOR_HIGHLIGHT));
    }
    SetTextColor(dc.get(), selected ? GetSysColor(COLOR_HIGHLIGHTTEXT) : RGB(0, 0, 0));
    const std::wstring& text = At(seq).text;
    RECT r{margin, y, margin + TextWidth(), y + h};
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &r, kDrawFlags);
    y += h;
  }
  BitBlt(target, 0, 0, client.right, client.bottom, dc.get(), 0, 0, SRCCOPY);
}

void LogView::CopySelection() {
  std::wstring text = SelectedText();
  if (!text.empty()) PutTextOnClipboard(hwnd_, text);
}

LRESULT LogView::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      lastPaint_ = GetTickCount64();
      if (scrollBarStale_) UpdateScrollBar();
      PaintDC paint(hwnd_);
      RECT client;
      GetClientRect(hwnd_, &client);
      Paint(paint.get(), client);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      if (Following()) top_ = TopForEnd();
      top_ = std::clamp(top_, First(), std::max(First(), TopForEnd()));
      UpdateScrollBar();
      InvalidateRect(hwnd_, nullptr, FALSE);
      return 0;
    case WM_SETFONT:
      SetFont(reinterpret_cast<HFONT>(wp));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font_);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(textLength_);
    case WM_GETTEXT: {
      if (wp == 0) return 0;
      std::wstring text = Text();
      const size_t n = std::min<size_t>(text.size(), wp - 1);
      auto* out = reinterpret_cast<wchar_t*>(lp);
      std::copy_n(text.data(), n, out);
      out[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_VSCROLL: {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      GetScrollInfo(hwnd_, SB_VERT, &si);
      const size_t page = std::max<size_t>(1, si.nPage > 1 ? si.nPage - 1 : 1);
      size_t top = top_;
      switch (LOWORD(wp)) {
        case SB_LINEUP:
          top = top_ > First() ? top_ - 1 : top_;
          break;
        case SB_LINEDOWN:
          top = top_ + 1;
          break;
        case SB_PAGEUP:
          top = top_ - std::min(page, top_ - First());
          break;
        case SB_PAGEDOWN:
          top = top_ + page;
          break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
          top = First() + static_cast<size_t>(std::max(0, si.nTrackPos));
          break;
        case SB_TOP:
          top = First();
          break;
        case SB_BOTTOM:
          top = End();
          break;
        default:
          return 0;
      }
      ScrollTo(top);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      UINT perNotch = 3;
      SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &perNotch, 0);
      const int lines = GET_WHEEL_DELTA_WPARAM(wp) * static_cast<int>(perNotch) / WHEEL_DELTA;
      if (lines > 0)
        ScrollTo(top_ - std::min<size_t>(lines, top_ - First()));
      else if (lines < 0)
        ScrollTo(top_ + static_cast<size_t>(-lines));
      return 0;
    }
    case WM_KEYDOWN: {
      const bool ctrl = GetKeyState(VK_CONTROL) < 0;
      if (ctrl && wp == 'A') {
        hasSelection_ = !lines_.empty();
        anchor_ = First();
        caret_ = lines_.empty() ? First() : End() - 1;
        InvalidateRect(hwnd_, nullptr, FALSE);
        return 0;
      }
      if ((ctrl && wp == 'C') || (ctrl && wp == VK_INSERT)) {
        CopySelection();
        return 0;
      }
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_PAGE;
      GetScrollInfo(hwnd_, SB_VERT, &si);
      const size_t page = si.nPage > 1 ? si.nPage - 1 : 1;
      switch (wp) {
        case VK_UP:
          ScrollTo(top_ > First() ? top_ - 1 : top_);
          return 0;
        case VK_DOWN:
          ScrollTo(top_ + 1);
          return 0;
        case VK_PRIOR:
          ScrollTo(top_ - std::min(page, top_ - First()));
          return 0;
        case VK_NEXT:
          ScrollTo(top_ + page);
          return 0;
        case VK_HOME:
          ScrollTo(First());
          return 0;
        case VK_END:
          ScrollTo(End());
          return 0;
        case VK_ESCAPE:
          if (hasSelection_) {
            // Dropping the selection at the end resumes following.
            hasSelection_ = false;
            if (follow_) top_ = TopForEnd();
            UpdateScrollBar();
            InvalidateRect(hwnd_, nullptr, FALSE);
            return 0;
          }
          break;
      }
      if (onKey && onKey(wp)) return 0;
      break;
    }
    case WM_CHAR:
      return 0;  // read-only: typing does nothing, and does not beep
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd_);
      if (lines_.empty()) return 0;
      SetCapture(hwnd_);
      dragging_ = true;
      pressAt_ = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      const size_t seq = LineAt(pressAt_.y);
      if (wp & MK_SHIFT) {
        caret_ = seq;
        hasSelection_ = true;
      } else {
        anchor_ = caret_ = seq;
        hasSelection_ = false;
      }
      InvalidateRect(hwnd_, nullptr, FALSE);
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!dragging_) return 0;
      const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      RECT client;
      GetClientRect(hwnd_, &client);
      if (at.y < 0 && top_ > First()) ScrollTo(top_ - 1);
      if (at.y >= client.bottom) ScrollTo(top_ + 1);
      const size_t seq = LineAt(std::min<int>(at.y, client.bottom - 1));
      if (seq != caret_ || std::abs(at.y - pressAt_.y) > GetSystemMetrics(SM_CYDRAG)) {
        caret_ = seq;
        hasSelection_ = true;
        InvalidateRect(hwnd_, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
      if (dragging_) {
        dragging_ = false;
        if (GetCapture() == hwnd_) ReleaseCapture();
        // A click without a drag leaves nothing selected: at the end the view follows again.
        if (!hasSelection_ && follow_) {
          top_ = TopForEnd();
          InvalidateRect(hwnd_, nullptr, FALSE);
        }
      }
      return 0;
    case WM_LBUTTONDBLCLK: {
      if (lines_.empty() || !onLineDoubleClick) return 0;
      const size_t seq = LineAt(GET_Y_LPARAM(lp));
      anchor_ = caret_ = seq;
      hasSelection_ = true;
      InvalidateRect(hwnd_, nullptr, FALSE);
      onLineDoubleClick(At(seq).text);
      return 0;
    }
    case WM_RBUTTONDOWN: {
      SetFocus(hwnd_);
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ClientToScreen(hwnd_, &pt);
      if (onContextMenu) onContextMenu(pt);
      return 0;
    }
    case WM_CONTEXTMENU:
      // The mouse already got the menu on the press; the menu key gets it here.
      if (lp == -1 && onContextMenu) {
        POINT pt{0, 0};
        ClientToScreen(hwnd_, &pt);
        onContextMenu(pt);
      }
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace zorulua
