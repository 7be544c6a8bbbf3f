// The output box "输出框": a read-only view of log lines that wraps long lines at its width and
// paints only the lines that are visible, so adding a line costs the same whether it holds a
// thousand lines or a hundred thousand. It keeps the newest lines up to a limit (the whole
// log is kept by its owner), follows the end while the user is there, and leaves the view
// and the selection alone while the user reads further up or has lines selected. Its lines
// are UTF-8 in blocks it shares with its owner's log (app/log_store.h); UTF-16 is made only
// for the lines it draws or measures, and for what leaves it as text.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_store.h"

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
  // line always stays. A line is counted as its UTF-16 text, as the box once held it, so
  // that it keeps the lines it always kept; most point into the log's bytes and cost less.
  void SetByteLimit(size_t bytes) { byteLimit_ = bytes; }
  static size_t LineBytes(size_t chars) { return chars * sizeof(wchar_t) + kLineUpkeep; }
  static constexpr size_t kLineUpkeep = 64;
  // Adds lines at the end (each UTF-8 without its CR LF), holding their blocks while it
  // keeps them. The view moves only while it follows the end; it and its scroll bar are
  // brought up to date at the next paint.
  void Append(const std::vector<BlockText>& lines);
  void Clear();

  // Only the lines that contain text (ASCII letters in either case) and, with a phone's
  // tag ("[name]"), only that phone's lines; both empty: every line. The view goes to the
  // end and the selection is dropped. UTF-8, as every text below.
  void SetFilter(std::string text, std::string tag);
  bool Filtered() const { return !filterText_.empty() || !filterTag_.empty(); }
  // The tags ("[name]") that mark a phone's lines in a group run: only these count as a
  // phone's, so that a script's own "[...] " never does. Tags once known stay known.
  void AddPhoneTags(const std::vector<std::string>& tags);
  // Marks every match of needle in the lines shown (none: empty needle).
  void SetHighlight(std::string needle, bool caseSensitive);
  // Moves to the next (or previous) match after the current one, wrapping around, and
  // brings its line into view; false when there is none.
  bool FindNext(bool forward);
  // The line of the current match, or false when there is none.
  bool CurrentMatch(size_t& lineIndex) const;

  // Selected lines (none: empty), each with CR LF, UTF-16 for the clipboard.
  std::wstring SelectedText() const;
  // Every line shown, each with CR LF, UTF-16 (WM_GETTEXT).
  std::wstring Text() const;
  size_t LineCount() const { return lines_.size(); }
  // Whether the index-th line shown is drawn as an error (red).
  bool ShownAsError(size_t index) const { return index < lines_.size() && lines_[index].error; }
  // True while new lines move the view to the end: the view is at the end and nothing is
  // selected.
  bool Following() const;
  // Paints now when the last paint is a frame ago or more: during a flood the queue never
  // empties, and WM_PAINT would wait for it.
  void PaintIfDue();

  // The menu key and a right press reach the owner through these.
  std::function<void(POINT screen)> onContextMenu;
  // A double-click on a line, with the line's text.
  std::function<void(const std::string& line)> onLineDoubleClick;
  // Whether a line with a stamp of its own begins a peer's text, which with the lines after
  // it is never shown as an error. Asked for every such line: it must be cheap.
  std::function<bool(std::string_view line)> isPeerLine;
  // Keys the view does not use itself (Ctrl+S and the like).
  std::function<bool(WPARAM key)> onKey;

 private:
  // 24 bytes a line beside its text, which most lines share with the log.
  struct Line {
    const char* text;  // UTF-8, in a block of holds_
    std::uint32_t size;
    std::uint32_t height = 0;                   // pixels, when heightStamp is heightStamp_
    std::uint16_t tag = 0;                      // the entry's phone: 1 + its index in tags_; 0 none
    std::uint16_t tagBegin = 0, tagLength = 0;  // the tag's place in this line, bytes
    std::uint8_t heightStamp = 0;
    bool error = false;  // red: an error line or its traceback
    std::string_view Text() const { return {text, size}; }
  };
  static_assert(sizeof(Line) <= 24, "a line's record is most of what the box costs");
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // One message to its handler below; what none takes goes to DefWindowProc.
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void MsgPaint();
  void MsgSize();
  LRESULT MsgGetText(WPARAM capacity, wchar_t* out) const;
  void MsgVScroll(WORD request);
  void MsgMouseWheel(int delta);
  bool MsgKeyDown(WPARAM key);  // false: not the view's key
  void MsgLButtonDown(WPARAM keys, POINT at);
  void MsgMouseMove(POINT at);
  void MsgDragEnd();  // button up, or the capture taken away
  void MsgLButtonDoubleClick(POINT at);
  void MsgRButtonDown(POINT at);
  void MsgContextMenu(LPARAM lp);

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
  size_t PageLines() const;  // lines a page move goes: the page less one, at least one
  void Classify(Line& line);
  // The full list's first line: lines_ unless a filter is set.
  size_t FullFirst() const { return Filtered() ? allDropped_ : dropped_; }
  // The line's text as UTF-16, in a buffer that the next call reuses.
  const std::wstring& Wide(const Line& line) const;
  bool Shows(const Line& line) const;
  void DrawLine(HDC dc, const Line& line, const RECT& r, bool selected, size_t seq);
  void DropShownFront();  // the oldest line of lines_ goes
  void AfterViewChange();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  int lineHeight_ = 16;
  std::deque<Line> lines_;
  size_t dropped_ = 0;
  size_t limit_ = 100000;
  size_t byteLimit_ = SIZE_MAX;
  size_t bytes_ = 0;       // LineBytes of every line of lines_
  size_t storeBytes_ = 0;  // and of all_, while a filter is set
  size_t textLength_ = 0;  // UTF-16 units of Text(), kept for WM_GETTEXTLENGTH
  // The blocks of the full list's lines (lines_, or all_ while a filter is set), by their
  // sequence numbers there.
  BlockHold holds_;
  // Heights are for the width they were measured at: a line's counts while its stamp is
  // this one, which a new width moves on.
  int heightWidth_ = -1;
  std::uint8_t heightStamp_ = 1;
  mutable std::wstring wide_;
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

  // How lines look: the entry before, for the lines of an entry after its first.
  bool lastError_ = false;
  bool peerEntry_ = false;  // the last line with a stamp was a peer's (isPeerLine)
  std::uint16_t lastTag_ = 0;
  std::vector<std::string> tags_;
  std::vector<unsigned> tagColours_;  // each tag's, by TagColourIndex
  // While a filter is set, lines_ holds copies of the lines it lets through and all_ every
  // line (with its own count of dropped lines); otherwise all_ is empty.
  std::string filterText_, filterTag_;
  std::deque<Line> all_;
  size_t allDropped_ = 0;
  std::string highlight_;
  bool highlightCase_ = false;
  bool hasMatch_ = false;
  size_t matchSeq_ = 0, matchPos_ = 0;  // matchPos_ in bytes
};

}  // namespace zorulua
