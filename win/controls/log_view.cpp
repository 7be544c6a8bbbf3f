/*
 * Shows log lines in a child window that wraps them, scrolls by whole lines and paints through a
 * bitmap. Append classifies new lines, adds them, drops the oldest beyond the limits and marks the
 * window for repainting. Proc passes window messages to Handle, whose handlers mostly end in
 * ScrollTo or a repaint. Lines are addressed by sequence numbers from First() to End(), so scroll
 * position, selection and current match stay valid while old lines go. Setting a filter moves the
 * full list to all_ and renumbers the view, so those positions are then reset.
 */
#include "controls/log_view.h"

#include <windowsx.h>

#include <algorithm>

#include "app/log_lines.h"
#include "base/codecs.h"
#include "platform/handles.h"
#include "platform/screen.h"

namespace zorulua {
namespace {

// HeightOf measures with the same flags that DrawLine draws with; if the two differed, text would
// wrap into another number of rows than its box has. DT_NOPREFIX keeps an & in a line from turning
// into an underline.
constexpr UINT kDrawFlags = DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS;

constexpr COLORREF kErrorColour = RGB(200, 0, 0);
constexpr COLORREF kMatchColour = RGB(255, 236, 140);
constexpr COLORREF kCurrentMatchColour = RGB(255, 165, 60);
// The phones' tags: dark enough to read on white, far enough apart to tell.
constexpr COLORREF kTagColours[] = {RGB(0, 90, 200),  RGB(0, 130, 60),  RGB(130, 50, 170),
                                    RGB(175, 90, 0),  RGB(0, 125, 140), RGB(190, 0, 120),
                                    RGB(105, 105, 0), RGB(70, 90, 150)};
constexpr unsigned kTagColourCount = sizeof kTagColours / sizeof kTagColours[0];
// More phones than a group may have: past it a new tag counts as none.
constexpr size_t kMostTags = 4096;

// Fills the rectangle without creating a brush. The DC keeps the colour as its background, which
// doesn't show behind later text because Paint sets TRANSPARENT mode.
void FillColour(HDC dc, const RECT& r, COLORREF colour) {
  SetBkColor(dc, colour);
  ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &r, nullptr, 0, nullptr);
}

// Width in pixels of count UTF-16 units from the unit at from, in the font selected into dc. A
// count of zero gives 0, so callers may ask for an empty stretch.
int ExtentOf(HDC dc, const std::wstring& text, size_t from, size_t count) {
  SIZE size{};
  if (count > 0) GetTextExtentPoint32W(dc, text.c_str() + from, static_cast<int>(count), &size);
  return size.cx;
}

}  // namespace

// The size counts one unit more than the text, so that the closing null is copied too. Until
// SetClipboardData succeeds the block belongs to this function, and each failure after the
// allocation frees it.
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
  // On success the system owns the block and it must not be freed here; only a refused block is
  // still ours.
  if (!ok) GlobalFree(block);
  CloseClipboard();
  return ok;
}

// The class is registered by the first view and found by later ones. CS_DBLCLKS is needed for
// WM_LBUTTONDBLCLK to arrive at all. The window starts with no size, and this travels as the
// creation parameter for Proc to pick up.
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

// WM_NCCREATE ties the window to its object, so hwnd_ is already set while CreateWindowExW is
// still running. Messages that come before it find no object and get the default handling.
LRESULT CALLBACK LogView::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* view = static_cast<LogView*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    view->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
  }
  auto* view = reinterpret_cast<LogView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!view) return DefWindowProcW(hwnd, msg, wp, lp);
  // After this message the handle is dead. Clearing hwnd_ lets Append, Clear and the setters go on
  // working on the lines alone, as they test it before touching the window.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    view->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return view->Handle(msg, wp, lp);
}

// The font is only borrowed: its handle is kept for later measuring and drawing, so it must stay
// valid while it is set. Null falls back to the stock GUI font.
void LogView::SetFont(HFONT font) {
  font_ = font;
  MemoryDC dc(nullptr);
  SelectedObject keep(dc.get(), font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICW tm{};
  GetTextMetricsW(dc.get(), &tm);
  // At least 1, because TopForEnd and LineAt add up heights and need each line to take some room.
  lineHeight_ = std::max<int>(1, tm.tmHeight + tm.tmExternalLeading);
  heightWidth_ = -1;  // every height measured again
  if (hwnd_) {
    if (Following()) top_ = TopForEnd();
    UpdateScrollBar();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

// Nothing is trimmed here; a smaller limit takes effect at the next Append. The minimum of 1 keeps
// the newest line in the box.
void LogView::SetLineLimit(size_t lines) { limit_ = std::max<size_t>(1, lines); }

void LogView::Append(const std::vector<BlockText>& lines) {
  if (lines.empty()) return;
  // Asked before anything changes: the answer decides at the end whether the view moves along with
  // the new lines.
  const bool follow = Following();
  const bool filtered = Filtered();
  std::deque<Line>& full = filtered ? all_ : lines_;
  const size_t fullFirst = FullFirst();
  for (const BlockText& shared : lines) {
    // The block is held under the number its line is about to get in the full list. With 5 lines
    // dropped and 100 kept, the next line is 105. No line is dropped inside this loop, so
    // fullFirst stays right.
    holds_.Hold(shared.block, fullFirst + full.size());
    Line line{shared.text.data(), static_cast<std::uint32_t>(shared.text.size())};
    Classify(line);
    const size_t units = Utf16Length(line.Text());
    // While a filter is set every line is kept for the filter's end, and the view takes
    // those it lets through.
    if (!filtered || Shows(line)) {
      // The 2 is for the CR LF that Text() adds. A line of 10 units thus adds 12 to textLength_
      // and 10 * 2 + 64 = 84 to bytes_. DropShownFront must take off exactly the same amounts.
      textLength_ += units + 2;
      bytes_ += LineBytes(units);
      lines_.push_back(line);
    }
    if (filtered) {
      storeBytes_ += LineBytes(units);
      all_.push_back(line);
    }
  }
  if (filtered) {
    // The lines shown are some of all_'s, in its order: its oldest, when shown, is theirs
    // too, and goes with it (before its block may go). So the view never exceeds the limits
    // that all_ keeps to.
    while (all_.size() > limit_ || (storeBytes_ > byteLimit_ && all_.size() > 1)) {
      storeBytes_ -= LineBytes(Utf16Length(all_.front().Text()));
      if (!lines_.empty() && Shows(all_.front())) DropShownFront();
      all_.pop_front();
      ++allDropped_;
    }
  } else {
    while (lines_.size() > limit_ || (bytes_ > byteLimit_ && lines_.size() > 1)) DropShownFront();
  }
  // Must come after the dropping: a Line only points into its block, so a block may go only when
  // no kept line uses it.
  holds_.ReleaseBefore(FullFirst());
  // A selection whose lines are all gone is dropped; one that is partly gone is cut to the lines
  // left. The test has to precede the two clamps, after which neither end could lie before
  // First().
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

// The caller makes sure that lines_ isn't empty. Raising dropped_ along with the pop keeps the
// numbers of the remaining lines unchanged; top_, anchor_ and caret_ may then lie before First()
// until Append clamps them.
void LogView::DropShownFront() {
  const size_t units = Utf16Length(lines_.front().Text());
  textLength_ -= units + 2;
  bytes_ -= LineBytes(units);
  lines_.pop_front();
  ++dropped_;
}

void LogView::Clear() {
  // Numbering goes on from the old End() instead of starting again, so the next line gets a number
  // that no cleared line of this list had.
  dropped_ += lines_.size();
  lines_.clear();
  allDropped_ += all_.size();
  all_.clear();
  holds_.Clear();
  lastError_ = false;
  lastTag_ = 0;
  hasMatch_ = false;
  textLength_ = 0;
  bytes_ = 0;
  storeBytes_ = 0;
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

// A selection suspends following without clearing follow_, so that the view can take it up again
// once the selection is gone.
bool LogView::Following() const { return follow_ && !hasSelection_; }

// Called once for each line, in log order, as a line that continues an entry takes its look from
// the line before. The result is stored in the line, and lastError_ and lastTag_ carry it to the
// next one.
void LogView::Classify(Line& line) {
  const LogLineLook look =
      LookOfLogLine(line.Text(), lastError_ ? LogLineKind::kError : LogLineKind::kPlain);
  // A peer's entry is known by its first line, the one with the stamp; the lines after it
  // are its own too, and a run's traceback line of the same text is not.
  if (!look.continues) peerEntry_ = isPeerLine && isPeerLine(line.Text());
  // peerEntry_ keeps its value over continuing lines, so all of a peer's entry escapes the red.
  line.error = look.kind == LogLineKind::kError && !peerEntry_;
  // A continuing line inherits the tag but its tagLength stays 0: the tag filter shows it with its
  // entry, while DrawLine has no tag to colour in it.
  if (look.continues) {
    line.tag = lastTag_;
  } else if (look.tagLength > 0 && look.tagLength < 0xFFFF) {
    const std::string_view tag = line.Text().substr(look.tagBegin, look.tagLength - 1);  // "[name]"
    size_t index = 0;
    while (index < tags_.size() && tags_[index] != tag) ++index;
    // A tag that isn't in tags_ leaves line.tag at 0, so the line counts as no phone's. Index 0 is
    // stored as 1, to keep 0 free for that meaning.
    if (index < tags_.size()) {
      line.tag = static_cast<std::uint16_t>(index + 1);
      line.tagBegin = static_cast<std::uint16_t>(look.tagBegin);
      line.tagLength = static_cast<std::uint16_t>(look.tagLength - 1);
    }
  } else {
    line.tag = 0;
  }
  lastError_ = line.error;
  lastTag_ = line.tag;
}

// Tags are only ever appended, as each line stores its tag's index in tags_. tagColours_ grows in
// step and is read with the same index. Lines already classified aren't looked at again, so a tag
// has to be known before its lines are appended.
void LogView::AddPhoneTags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags)
    if (tags_.size() < kMostTags && std::find(tags_.begin(), tags_.end(), tag) == tags_.end()) {
      tags_.push_back(tag);
      tagColours_.push_back(TagColourIndex(tag, kTagColourCount));
    }
}

// Both filters must let the line through. The test for tag 0 comes first because tags_[line.tag -
// 1] would otherwise read before the first tag. Append relies on getting the same answer for a
// line when it is dropped as when it was added.
bool LogView::Shows(const Line& line) const {
  if (!filterTag_.empty() && (line.tag == 0 || tags_[line.tag - 1] != filterTag_)) return false;
  return filterText_.empty() ||
         FindInLine(line.Text(), filterText_, false) != std::string_view::npos;
}

// Run after lines_ has been exchanged and renumbered. The totals are counted afresh, and match,
// selection and scroll position are reset because their numbers belong to the former numbering.
void LogView::AfterViewChange() {
  textLength_ = 0;
  bytes_ = 0;
  for (const Line& line : lines_) {
    const size_t units = Utf16Length(line.Text());
    textLength_ += units + 2;
    bytes_ += LineBytes(units);
  }
  storeBytes_ = 0;
  for (const Line& line : all_) storeBytes_ += LineBytes(Utf16Length(line.Text()));
  hasMatch_ = false;
  hasSelection_ = false;
  follow_ = true;
  top_ = anchor_ = caret_ = First();
  if (hwnd_) {
    top_ = TopForEnd();
    UpdateScrollBar();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void LogView::SetFilter(std::string text, std::string tag) {
  if (text == filterText_ && tag == filterTag_) return;
  // The old filter is undone first: the full list and its count of dropped lines return to lines_
  // and dropped_. The new filter then always starts from every line, not from those the old one
  // let through.
  if (Filtered()) {
    lines_ = std::move(all_);
    all_.clear();
    dropped_ = allDropped_;
  }
  filterText_ = std::move(text);
  filterTag_ = std::move(tag);
  if (Filtered()) {
    all_ = std::move(lines_);
    allDropped_ = dropped_;
    lines_.clear();
    for (const Line& line : all_)
      if (Shows(line)) lines_.push_back(line);
    // The filtered view has numbers of its own, from 0. If the full list runs from 5 to 105 and
    // three lines pass, the view runs from 0 to 3; allDropped_ keeps the 5, by which holds_ still
    // knows the blocks.
    dropped_ = 0;
  }
  AfterViewChange();
}

void LogView::SetHighlight(std::string needle, bool caseSensitive) {
  if (needle == highlight_ && caseSensitive == highlightCase_) return;
  highlight_ = std::move(needle);
  highlightCase_ = caseSensitive;
  hasMatch_ = false;
  if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
}

// The match's line may have been dropped since it was found, so its number is checked against the
// lines still held.
bool LogView::CurrentMatch(size_t& lineIndex) const {
  if (!hasMatch_ || matchSeq_ < First() || matchSeq_ >= End()) return false;
  lineIndex = matchSeq_ - First();
  return true;
}

// Starts beside the current match, or without one at the top line going forward and at the last
// line going backward. matchPos_ is a byte offset: with a two-byte needle matched at 4, forward
// searches from 6 and backward takes the last match before 4.
bool LogView::FindNext(bool forward) {
  const size_t none = std::string_view::npos;
  if (highlight_.empty() || lines_.empty()) {
    hasMatch_ = false;
    if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
    return false;
  }
  const bool fromMatch = hasMatch_ && matchSeq_ >= First() && matchSeq_ < End();
  size_t seq = fromMatch ? matchSeq_ : forward ? top_ : End() - 1;
  // Forward: matches at or after pos; backward: the last one before pos.
  size_t pos =
      fromMatch ? (forward ? matchPos_ + highlight_.size() : matchPos_) : (forward ? 0 : none);
  // Every line once, and the first line again for the part before the start.
  for (size_t n = 0; n <= lines_.size(); ++n) {
    const std::string_view text = At(seq).Text();
    size_t found = none;
    if (forward) {
      found = FindInLine(text, highlight_, highlightCase_, pos);
    } else {
      // Matches are stepped through from the line's start without overlap, just as DrawLine does,
      // so the position kept is one that DrawLine marks.
      for (size_t at = FindInLine(text, highlight_, highlightCase_); at != none && at < pos;
           at = FindInLine(text, highlight_, highlightCase_, at + highlight_.size()))
        found = at;
    }
    if (found != none) {
      hasMatch_ = true;
      matchSeq_ = seq;
      matchPos_ = found;
      if (hwnd_) {
        // Brought into view with two lines above it, unless it shows already.
        RECT client{};
        GetClientRect(hwnd_, &client);
        int y = 0;
        size_t k = top_;
        while (k < End() && k < seq && y < client.bottom) y += HeightOf(k++);
        // The line counts as shown only when its whole height fits, so one taller than the window
        // is scrolled to each time.
        const bool shown = seq >= top_ && k == seq && y + HeightOf(seq) <= client.bottom;
        if (!shown) ScrollTo(seq >= First() + 2 ? seq - 2 : First());
        InvalidateRect(hwnd_, nullptr, FALSE);
      }
      return true;
    }
    if (forward) {
      seq = seq + 1 < End() ? seq + 1 : First();
      pos = 0;
    } else {
      seq = seq > First() ? seq - 1 : End() - 1;
      pos = none;
    }
  }
  hasMatch_ = false;
  if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
  return false;
}

void LogView::PaintIfDue() {
  // UpdateWindow sends WM_PAINT straight to the window, past the queue, and does nothing if no
  // part needs painting.
  if (hwnd_ && GetTickCount64() - lastPaint_ >= 16) UpdateWindow(hwnd_);
}

std::wstring LogView::SelectedText() const {
  std::wstring out;
  if (!hasSelection_ || lines_.empty()) return out;
  // The empty check above keeps End() - 1 from wrapping round when no line was ever held.
  const size_t from = std::min(anchor_, caret_),
               to = std::min(std::max(anchor_, caret_), End() - 1);
  for (size_t seq = from; seq <= to; ++seq) {
    out += Wide(At(seq));
    out += L"\r\n";
  }
  return out;
}

std::wstring LogView::Text() const {
  std::wstring out;
  // textLength_ already counts every line with its CR LF, so the text is built in one allocation.
  out.reserve(textLength_);
  for (const Line& line : lines_) {
    out += Wide(line);
    out += L"\r\n";
  }
  return out;
}

const std::wstring& LogView::Wide(const Line& line) const {
  Utf8ToWide(line.Text(), wide_);
  return wide_;
}

// Never below 1, also without a window or in one narrower than its margins. With a margin of 2, a
// client width of 400 leaves 396 for the text.
int LogView::TextWidth() const {
  RECT client{};
  if (hwnd_) GetClientRect(hwnd_, &client);
  const int margin = ScaleForDpi(2, WindowDpi(hwnd_));
  return std::max<int>(1, client.right - 2 * margin);
}

// Measures a line on first need and remembers the result. A new width doesn't visit the lines:
// heightStamp_ moves on, say from 7 to 8, and each line stamped 7 is measured again when next
// asked for. Stamp 0 means never measured, so heightStamp_ itself must not stay at 0.
int LogView::HeightOf(size_t seq) {
  Line& line = At(seq);
  const int width = TextWidth();
  if (width != heightWidth_) {
    heightWidth_ = width;
    if (++heightStamp_ == 0) {
      // Round once in 255 widths: no stamp of old may pass for the new one.
      for (Line& l : lines_) l.heightStamp = 0;
      for (Line& l : all_) l.heightStamp = 0;
      heightStamp_ = 1;
    }
  }
  if (line.heightStamp == heightStamp_) return static_cast<int>(line.height);
  int height = lineHeight_;
  // An empty line takes one row without being measured.
  if (line.size > 0) {
    const std::wstring& text = Wide(line);
    MemoryDC dc(nullptr);
    SelectedObject keep(dc.get(), font_ ? font_ : GetStockObject(DEFAULT_GUI_FONT));
    RECT r{0, 0, width, 0};
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &r, kDrawFlags | DT_CALCRECT);
    height = std::max<int>(lineHeight_, r.bottom - r.top);
  }
  line.height = static_cast<std::uint32_t>(height);
  line.heightStamp = heightStamp_;
  return height;
}

// Walks up from the end, so it measures just about a page of lines. In a window 100 high with
// heights 40, 40 and 30 from the end, two lines make 80, the third would make 110, and the second
// last is returned. The last line is taken even if it is taller than the window. An empty list
// gives First().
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

// Above the window gives the top line, below the last line gives the last. For an empty list the
// result is First(), which is no line: check lines_ before passing it to At.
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

// Takes any number and clamps it, so callers may pass End() or top_ + 1 freely. Reaching the last
// page turns following on and leaving it turns it off. Needs the window to exist.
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
  // The page is the number of lines that the last page shows, which makes the bar's end agree with
  // TopForEnd. For 100 lines whose last page starts at the 90th, page is 10, nMax 99, and the
  // greatest position 99 - 10 + 1 = 90.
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
      // y is negative when that line is taller than the gap. In a window 100 high with 80 used
      // below, a line of 45 starts at 100 - 80 - 45 = -25 and shows its lowest 20 pixels.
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
    // As wide as the width HeightOf measured with, so the text wraps into the rows that h allows
    // for.
    RECT r{margin, y, margin + TextWidth(), y + h};
    DrawLine(dc.get(), At(seq), r, selected, seq);
    y += h;
  }
  BitBlt(target, 0, 0, client.right, client.bottom, dc.get(), 0, 0, SRCCOPY);
}

// The line's text, red for an error, its phone's tag in the tag's colour and the matches of
// the search marked. Marks and colours need the characters' places: a line that fits one
// row is drawn in pieces; a wrapped one (or one with tabs) whole, with its matches shown as
// a band and its tag drawn again over a cleared box, as the tag sits on its first row.
void LogView::DrawLine(HDC dc, const Line& line, const RECT& r, bool selected, size_t seq) {
  const std::string_view utf8 = line.Text();
  const COLORREF base = selected     ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                        : line.error ? kErrorColour
                                     : RGB(0, 0, 0);
  const size_t none = std::string_view::npos;
  // A selected line shows neither marks nor tag colour, since both are chosen for a white ground.
  const bool marks =
      !selected && !highlight_.empty() && FindInLine(utf8, highlight_, highlightCase_) != none;
  const bool tagged = !selected && line.tagLength > 0 && line.tag > 0;
  // text refers to the shared buffer wide_. Nothing called from here on may use Wide or HeightOf,
  // or the text would change while it is being drawn.
  const std::wstring& text = Wide(line);
  SetTextColor(dc, base);
  if (!marks && !tagged) {
    RECT box = r;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, kDrawFlags);
    return;
  }
  const COLORREF tagColour = tagged ? kTagColours[tagColours_[line.tag - 1]] : base;
  // The tag's place in UTF-16 units, as GDI counts.
  const size_t tagFrom = tagged ? Utf16Length(utf8.substr(0, line.tagBegin)) : text.size();
  const size_t tagUnits = tagged ? Utf16Length(utf8.substr(line.tagBegin, line.tagLength)) : 0;
  // A tab rules out drawing in pieces, because ExtTextOutW and the extent function don't expand
  // tabs as DrawTextW does here.
  const bool oneRow = r.bottom - r.top <= lineHeight_ && text.find(L'\t') == std::wstring::npos;
  if (!oneRow) {
    if (marks) FillColour(dc, r, kMatchColour);
    RECT box = r;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, kDrawFlags);
    if (tagged) {
      const int x = r.left + ExtentOf(dc, text, 0, tagFrom);
      const RECT cover{x, r.top, x + ExtentOf(dc, text, tagFrom, tagUnits), r.top + lineHeight_};
      FillColour(dc, cover, marks ? kMatchColour : RGB(255, 255, 255));
      SetTextColor(dc, tagColour);
      ExtTextOutW(dc, x, r.top, 0, nullptr, text.c_str() + tagFrom, static_cast<UINT>(tagUnits),
                  nullptr);
    }
    return;
  }
  if (marks) {
    const size_t needleUnits = Utf16Length(highlight_);
    size_t byte = 0, unit = 0;  // the last match's place, both ways, to count on from
    for (size_t at = FindInLine(utf8, highlight_, highlightCase_); at != none;
         at = FindInLine(utf8, highlight_, highlightCase_, at + highlight_.size())) {
      // Matches are found in bytes but placed in UTF-16 units. A match after one Chinese character
      // of three bytes is at byte 3 and unit 1. Only the bytes since the last match are counted.
      unit += Utf16Length(utf8.substr(byte, at - byte));
      byte = at;
      const int x = r.left + ExtentOf(dc, text, 0, unit);
      const RECT m{x, r.top, x + ExtentOf(dc, text, unit, needleUnits), r.bottom};
      const bool current = hasMatch_ && seq == matchSeq_ && at == matchPos_;
      // The marks are filled before any text is drawn, as they would otherwise cover it.
      FillColour(dc, m, current ? kCurrentMatchColour : kMatchColour);
    }
  }
  // Before the tag, the tag, after it.
  const size_t tagEnd = tagFrom + tagUnits;
  int x = r.left;
  const struct {
    size_t from, to;
    COLORREF colour;
  } pieces[] = {{0, tagFrom, base}, {tagFrom, tagEnd, tagColour}, {tagEnd, text.size(), base}};
  for (const auto& p : pieces) {
    if (p.to <= p.from) continue;
    SetTextColor(dc, p.colour);
    ExtTextOutW(dc, x, r.top, ETO_CLIPPED, &r, text.c_str() + p.from,
                static_cast<UINT>(p.to - p.from), nullptr);
    x += ExtentOf(dc, text, p.from, p.to - p.from);
  }
}

void LogView::CopySelection() {
  std::wstring text = SelectedText();
  // With nothing selected the clipboard keeps what it had.
  if (!text.empty()) PutTextOnClipboard(hwnd_, text);
}

// Reads the page that UpdateScrollBar set. A page of 10 moves by 9, leaving one line in view for
// orientation.
size_t LogView::PageLines() const {
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_PAGE;
  GetScrollInfo(hwnd_, SB_VERT, &si);
  return si.nPage > 1 ? si.nPage - 1 : 1;
}

void LogView::MsgPaint() {
  lastPaint_ = GetTickCount64();
  if (scrollBarStale_) UpdateScrollBar();
  PaintDC paint(hwnd_);
  RECT client;
  GetClientRect(hwnd_, &client);
  Paint(paint.get(), client);
}

void LogView::MsgSize() {
  if (Following()) top_ = TopForEnd();
  // A taller window moves the last page's top up, so a view that isn't following may need to move
  // up as well.
  top_ = std::clamp(top_, First(), std::max(First(), TopForEnd()));
  UpdateScrollBar();
  InvalidateRect(hwnd_, nullptr, FALSE);
}

// capacity counts the closing null, the result doesn't: with capacity 5 a text starting "hello" is
// cut to "hell" and 4 is returned.
LRESULT LogView::MsgGetText(WPARAM capacity, wchar_t* out) const {
  if (capacity == 0) return 0;
  std::wstring text = Text();
  const size_t n = std::min<size_t>(text.size(), capacity - 1);
  std::copy_n(text.data(), n, out);
  out[n] = L'\0';
  return static_cast<LRESULT>(n);
}

void LogView::MsgVScroll(WORD request) {
  size_t top = top_;
  switch (request) {
    case SB_LINEUP:
      top = top_ > First() ? top_ - 1 : top_;
      break;
    case SB_LINEDOWN:
      top = top_ + 1;
      break;
    case SB_PAGEUP:
      // The numbers are unsigned: without the min, a page up near the start would wrap round to a
      // huge number and land at the end.
      top = top_ - std::min(PageLines(), top_ - First());
      break;
    case SB_PAGEDOWN:
      top = top_ + PageLines();
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
      // The message itself carries just 16 bits of position, too few for the 100000 lines held by
      // default, so the full position is asked for.
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(hwnd_, SB_VERT, &si);
      top = First() + static_cast<size_t>(std::max(0, si.nTrackPos));
      break;
    }
    case SB_TOP:
      top = First();
      break;
    case SB_BOTTOM:
      top = End();
      break;
    default:
      return;
  }
  ScrollTo(top);
}

void LogView::MsgMouseWheel(int delta) {
  UINT perNotch = 3;
  SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &perNotch, 0);
  // A positive delta means up. At three lines a notch, 120 gives 3 and -240 gives -6.
  const int lines = delta * static_cast<int>(perNotch) / WHEEL_DELTA;
  if (lines > 0)
    ScrollTo(top_ - std::min<size_t>(lines, top_ - First()));
  else if (lines < 0)
    ScrollTo(top_ + static_cast<size_t>(-lines));
}

// True means the key is used up. A false result lets Handle pass it to DefWindowProcW, after onKey
// has had its chance.
bool LogView::MsgKeyDown(WPARAM key) {
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  if (ctrl && key == 'A') {
    hasSelection_ = !lines_.empty();
    anchor_ = First();
    caret_ = lines_.empty() ? First() : End() - 1;
    InvalidateRect(hwnd_, nullptr, FALSE);
    return true;
  }
  if (ctrl && (key == 'C' || key == VK_INSERT)) {
    CopySelection();
    return true;
  }
  switch (key) {
    case VK_UP:
      ScrollTo(top_ > First() ? top_ - 1 : top_);
      return true;
    case VK_DOWN:
      ScrollTo(top_ + 1);
      return true;
    case VK_PRIOR:
      ScrollTo(top_ - std::min(PageLines(), top_ - First()));
      return true;
    case VK_NEXT:
      ScrollTo(top_ + PageLines());
      return true;
    case VK_HOME:
      ScrollTo(First());
      return true;
    case VK_END:
      ScrollTo(End());
      return true;
    case VK_ESCAPE:
      if (hasSelection_) {
        // Dropping the selection at the end resumes following.
        hasSelection_ = false;
        if (follow_) top_ = TopForEnd();
        UpdateScrollBar();
        InvalidateRect(hwnd_, nullptr, FALSE);
        return true;
      }
      // With nothing selected Escape goes on to onKey, so the owner can give it a meaning.
      break;
  }
  return onKey && onKey(key);
}

void LogView::MsgLButtonDown(WPARAM keys, POINT at) {
  SetFocus(hwnd_);
  if (lines_.empty()) return;
  // With the capture, moves and the release reach the view even outside its window, which
  // MsgMouseMove needs for scrolling past the edges.
  SetCapture(hwnd_);
  dragging_ = true;
  pressAt_ = at;
  const size_t seq = LineAt(pressAt_.y);
  // Shift leaves anchor_ where the last plain click put it and moves only the other end.
  if (keys & MK_SHIFT) {
    caret_ = seq;
    hasSelection_ = true;
  } else {
    anchor_ = caret_ = seq;
    hasSelection_ = false;
  }
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void LogView::MsgMouseMove(POINT at) {
  if (!dragging_) return;
  RECT client;
  GetClientRect(hwnd_, &client);
  if (at.y < 0 && top_ > First()) ScrollTo(top_ - 1);
  if (at.y >= client.bottom) ScrollTo(top_ + 1);
  // Done after the scrolling, so the caret lands on a line at the edge that just came into view.
  const size_t seq = LineAt(std::min<int>(at.y, client.bottom - 1));
  // Within the pressed line the mouse must travel more than the system's drag distance, so that an
  // unsteady click selects nothing.
  if (seq != caret_ || std::abs(at.y - pressAt_.y) > GetSystemMetrics(SM_CYDRAG)) {
    caret_ = seq;
    hasSelection_ = true;
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void LogView::MsgDragEnd() {
  if (!dragging_) return;
  // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED and so enters this method again;
  // the test at the top then ends that inner call.
  dragging_ = false;
  if (GetCapture() == hwnd_) ReleaseCapture();
  // A click without a drag leaves nothing selected: at the end the view follows again.
  if (!hasSelection_ && follow_) {
    top_ = TopForEnd();
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void LogView::MsgLButtonDoubleClick(POINT at) {
  if (lines_.empty() || !onLineDoubleClick) return;
  const size_t seq = LineAt(at.y);
  anchor_ = caret_ = seq;
  hasSelection_ = true;
  InvalidateRect(hwnd_, nullptr, FALSE);
  // The handler gets a copy of the text, which stays valid even if it clears or refills the view.
  onLineDoubleClick(std::string(At(seq).Text()));
}

void LogView::MsgRButtonDown(POINT at) {
  SetFocus(hwnd_);
  ClientToScreen(hwnd_, &at);
  if (onContextMenu) onContextMenu(at);
}

void LogView::MsgContextMenu(LPARAM lp) {
  // The mouse already got the menu on the press; the menu key gets it here.
  if (lp == -1 && onContextMenu) {
    POINT pt{0, 0};
    ClientToScreen(hwnd_, &pt);
    onContextMenu(pt);
  }
}

LRESULT LogView::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  // Read as signed values, since a captured mouse can be left of or above the window. Only the
  // button and move cases use the point.
  const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  switch (msg) {
    case WM_PAINT:
      MsgPaint();
      return 0;
    case WM_ERASEBKGND:
      // Paint covers the whole client area, so erasing it first would only add flicker.
      return 1;
    case WM_SIZE:
      MsgSize();
      return 0;
    case WM_SETFONT:
      SetFont(reinterpret_cast<HFONT>(wp));
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font_);
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(textLength_);
    case WM_GETTEXT:
      return MsgGetText(wp, reinterpret_cast<wchar_t*>(lp));
    case WM_GETDLGCODE:
      // In a dialog the arrow keys would otherwise move the focus instead of scrolling.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_VSCROLL:
      MsgVScroll(LOWORD(wp));
      return 0;
    case WM_MOUSEWHEEL:
      MsgMouseWheel(GET_WHEEL_DELTA_WPARAM(wp));
      return 0;
    case WM_KEYDOWN:
      if (MsgKeyDown(wp)) return 0;
      break;
    case WM_CHAR:
      return 0;  // read-only: typing does nothing, and does not beep
    case WM_LBUTTONDOWN:
      MsgLButtonDown(wp, at);
      return 0;
    case WM_MOUSEMOVE:
      MsgMouseMove(at);
      return 0;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
      MsgDragEnd();
      return 0;
    case WM_LBUTTONDBLCLK:
      MsgLButtonDoubleClick(at);
      return 0;
    case WM_RBUTTONDOWN:
      MsgRButtonDown(at);
      return 0;
    case WM_CONTEXTMENU:
      MsgContextMenu(lp);
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace zorulua
