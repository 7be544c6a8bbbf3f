// The output box "输出框": a read-only view of log lines that wraps long lines at its width and
// paints only the lines that are visible, so adding a line costs the same whether it holds a
// thousand lines or a hundred thousand. It keeps the newest lines up to a limit (the whole
// log is kept by its owner), follows the end while the user is there, and leaves the view
// and the selection alone while the user reads further up or has lines selected.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

inline constexpr wchar_t kLogViewClass[] = L"zorulua.logview";

// text on the clipboard as CF_UNICODETEXT, owned by owner; false when it cannot be opened.
bool PutTextOnClipboard(HWND owner, const std::wstring& text);

class LogView {
 public:
  // Window messages the view answers besides painting and input: WM_GETTEXTLENGTH and
  // WM_GETTEXT give the lines it holds, each followed by CR LF.
  LogView() = default;
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;

  // Creates the view's window as a child of parent; the view must outlive it.
  HWND Create(HWND parent, int id);
  HWND Handle() const { return hwnd_; }

  void SetFont(HFONT font);
  // At most this many lines are kept; the oldest go first. At least 1.
  void SetLineLimit(size_t lines);
  size_t LineLimit() const { return limit_; }
  // And at most this much memory for them, each line counted as LineBytes gives it: long
  // lines must not keep the box far above what its owner allows for the log. The newest
  // line always stays.
  void SetByteLimit(size_t bytes) { byteLimit_ = bytes; }
  static size_t LineBytes(size_t chars) { return chars * sizeof(wchar_t) + kLineUpkeep; }
  static constexpr size_t kLineUpkeep = 64;
  // Adds lines at the end (each without its CR LF), taking them over. The view moves only
  // while it follows the end; it and its scroll bar are brought up to date at the next paint.
  // With `dropped`, the texts of the lines that the limits drop go there, for the owner to
  // free on a thread of its choice (freeing on the UI thread while workers allocate for a
  // flood makes both wait for the heap: ten times slower under Wine).
  void Append(std::vector<std::wstring>&& lines, std::vector<std::wstring>* dropped = nullptr);
  void Clear();

  // Selected lines (none: empty), each with CR LF.
  std::wstring SelectedText() const;
  std::wstring Text() const;
  size_t LineCount() const { return lines_.size(); }
  // True while new lines move the view to the end: the view is at the end and nothing is
  // selected.
  bool Following() const;
  // Paints now when the last paint is a frame ago or more: during a flood the queue never
  // empties, and WM_PAINT would wait for it.
  void PaintIfDue();

  // The menu key and a right press reach the owner through these.
  std::function<void(POINT screen)> onContextMenu;
  // A double-click on a line, with the line's text.
  std::function<void(const std::wstring& line)> onLineDoubleClick;
  // Keys the view does not use itself (Ctrl+S and the like).
  std::function<bool(WPARAM key)> onKey;

 private:
  struct Line {
    std::wstring text;
    int height = 0;  // pixels at heightWidth
    int heightWidth = -1;
  };
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

  // Sequence numbers: a line keeps its number while older ones are dropped.
  size_t First() const { return dropped_; }
  size_t End() const { return dropped_ + lines_.size(); }
  Line& At(size_t seq) { return lines_[seq - dropped_]; }
  const Line& At(size_t seq) const { return lines_[seq - dropped_]; }
  int TextWidth() const;
  int HeightOf(size_t seq);
  size_t TopForEnd();  // the top line that shows the last line at the bottom
  size_t LineAt(int y);
  void ScrollTo(size_t top);
  void UpdateScrollBar();
  void Paint(HDC dc, const RECT& area);
  void CopySelection();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  int lineHeight_ = 16;
  std::deque<Line> lines_;
  size_t dropped_ = 0;
  size_t limit_ = 100000;
  size_t byteLimit_ = SIZE_MAX;
  size_t bytes_ = 0;       // LineBytes of every line kept
  size_t textLength_ = 0;  // characters of Text(), kept for WM_GETTEXTLENGTH
  size_t top_ = 0;
  bool follow_ = true;
  bool hasSelection_ = false;
  size_t anchor_ = 0, caret_ = 0;
  bool dragging_ = false;
  POINT pressAt_{};
  ULONGLONG lastPaint_ = 0;
  // Lines came since the scroll bar was set. Under Wine setting it costs about 4 ms, so a
  // flood sets it once a paint (at most once a frame), not once a batch.
  bool scrollBarStale_ = false;
};

}  // namespace zorulua
