// The output window. One object owns everything about it: the window, its box, menu and font,
// the whole log of the session and the lines on their way. Appends from workers never touch
// the window: they stamp the line and work out its box lines on their own thread, add it to
// the log and the box lines (views into the log's bytes, app/log_store.h) to a pending batch
// under a short lock and, when no wake-up is outstanding, post one. The window's thread then
// moves the batch into the box, so a caller never waits on the UI thread (not even while it
// sleeps in the shutdown wait) and a flood of lines costs one message.
#include "output_window.h"

#include <commdlg.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "app/log_lines.h"
#include "app/log_store.h"
#include "app/settings.h"
#include "app/worker.h"
#include "platform/app_messages.h"
#include "platform/file_dialogs.h"
#include "platform/handles.h"
#include "controls/find_bar.h"
#include "controls/log_view.h"
#include "platform/modal_loop.h"
#include "output_jump.h"
#include "platform/screen.h"
#include "platform/ui_task.h"
#include "base/codecs.h"
#include "platform/wide.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.output";
constexpr int kWidth = 980, kHeight = 250;  // at 96 DPI, as every figure here
constexpr int kBoxId = 100;
enum MenuCommand : UINT { kMenuClear = 1, kMenuCopy = 2, kMenuSave = 3 };
// At most this many lines are moved into the box per message, so that the window answers
// between batches however many lines wait.
constexpr size_t kLinesPerFlush = 1000;

// The line as the log keeps it: "[hh:mm:ss]" + text + CR LF. The box breaks lines only at
// CR LF, so a line's own lone LF or CR becomes CR LF and shows as a break. A zero byte
// would end the text for every Win32 call that reads it, and the rest of a peer's line with
// it: it is written out as "<U+0000>", in the box and in the saved log alike.
std::string LogEntry(const std::string& line, bool clock24) {
  std::string out = "[";
  out += FormatDateTime(LocalNow(), "", LogTimePicture(clock24));
  out += ']';
  out.reserve(out.size() + line.size() + 2);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\0') {
      out += "<U+0000>";
    } else if (c == '\r') {
      out += "\r\n";
      if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

// Whether a box line could name a place in the script ("<name>:<digits>"), the only lines a
// double-click can jump from. A peer's such lines, and those that look like errors, are
// remembered, so that they neither jump nor show red.
bool MayNamePlace(std::string_view line) {
  for (size_t p = line.find(':'); p != std::string_view::npos; p = line.find(':', p + 1))
    if (p + 1 < line.size() && line[p + 1] >= '0' && line[p + 1] <= '9') return true;
  return false;
}

size_t PeerHash(std::string_view line) { return std::hash<std::string_view>{}(line); }

std::wstring CaptionText(const std::string& label, const std::string& deviceIp) {
  return Widen("输出窗口" + std::string(32, ' ') + label + deviceIp);
}

}  // namespace

class OutputWindow {
 public:
  ~OutputWindow() {
    // Its owner goes on the UI thread, after every worker has been joined.
    if (HWND hwnd = window_.load()) DestroyWindow(hwnd);
  }
  void SetState(AppState* state) { state_ = state; }

  void Show(bool showAlways) {
    HWND hwnd = window_.load();
    // The window belongs to the UI thread: a call from elsewhere is handed over.
    if (hwnd ? !OnWindowThread() : !OnUiThread()) {
      // Handed over by name, not by this object: the owner may be gone when it runs.
      PostUiTask([showAlways] { ShowOutputWindow(showAlways); });
      return;
    }
    if (!hwnd) {
      Create();
      return;
    }
    if (showAlways || !IsWindowVisible(hwnd)) {
      ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    } else {
      ShowWindow(hwnd, SW_HIDE);
    }
  }

  // peer: a post without the run's token, which a double-click must not take for a place in
  // the script.
  void Log(const std::string& line, bool peer = false) {
    // Cheap check first: with no window the line is dropped without stamping it.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exists_) return;
    }
    std::string entry = LogEntry(line, state_ && state_->settings.clock24);
    std::vector<ShownLine> shown = ShownLinesOf(entry);
    std::vector<size_t> costs;  // what the box's share counts for each
    costs.reserve(shown.size());
    for (const ShownLine& l : shown) costs.push_back(LogView::LineBytes(Utf16Length(l.In(entry))));
    std::vector<size_t> peerLines;
    if (peer && !shown.empty()) {
      // Its first line stands for the whole entry when any of it reads as an error; each
      // line that may name a place stands for itself.
      LogLineKind kind = LogLineKind::kPlain;
      bool error = false;
      for (const ShownLine& l : shown) {
        const std::string_view text = l.In(entry);
        kind = LookOfLogLine(text, kind).kind;
        error = error || kind == LogLineKind::kError;
        if (MayNamePlace(text)) peerLines.push_back(PeerHash(text));
      }
      const std::string_view first = shown.front().In(entry);
      if (error && !MayNamePlace(first)) peerLines.push_back(PeerHash(first));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exists_) return;
      RememberPeerLinesLocked(peerLines);
      const BlockText kept = log_.Add(std::move(entry));
      // A peer that posts without end must not take all the memory: the oldest lines go,
      // counted, once the log holds its share of the bound.
      logDropped_ += log_.DropToFit(LogShareLocked());
      for (size_t i = 0; i < shown.size(); ++i) {
        ShownLine& l = shown[i];
        BlockText text = l.asLogged ? BlockText{kept.text.substr(l.begin, l.size), kept.block}
                                    : ownShown_.Take(std::move(l.text));
        pendingBytes_ += costs[i];
        pending_.push_back(PendingLine{std::move(text), costs[i]});
      }
      // Lines the window has not taken yet, while it is busy, keep to the box's share too:
      // the box would drop the oldest of them anyway.
      while (pendingBytes_ > BoxShareLocked() && pending_.size() > 1) DropPendingLocked();
      // The window's own thread batches too: lines of one burst reach the box together.
      WakeWindowLocked();
    }
  }

  void Clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!exists_) return;
      // Lines logged before the clear go with it, as if they had reached the box already.
      ForgetLogLocked();
      ForgetPeerLinesLocked();
      ForgetPendingLocked();
      if (!OnWindowThread()) {
        clearPending_ = true;
        WakeWindowLocked();
        return;
      }
      clearPending_ = false;
    }
    // On the window's thread the box empties at once; it is painted when the thread is next
    // idle, not before the caller (a Run's click) goes on.
    view_.Clear();
  }

  void SetPhoneTags(const std::vector<std::string>& tags) {
    HWND hwnd = window_.load();
    if (!hwnd) return;
    if (!OnWindowThread()) {
      PostUiTask([tags] { SetOutputPhoneTags(tags); });
      return;
    }
    view_.AddPhoneTags(tags);
    bar_.ClearTags();
    if (tags.size() >= 2)
      for (const std::string& tag : tags) bar_.AddTag(Widen(tag));
  }

  void SetCaption(const std::string& label, const std::string& deviceIp) {
    HWND hwnd = window_.load();
    if (!hwnd) return;
    if (!OnWindowThread()) {
      PostUiTask([label, deviceIp] { SetOutputCaption(label, deviceIp); });
      return;
    }
    SetWindowTextW(hwnd, CaptionText(label, deviceIp).c_str());
  }

  HWND Window() const { return window_.load(); }
  HWND Box() const { return box_.load(); }

  std::string LogText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = logDropped_
                           ? "…(本次日志超过 " + std::to_string(logLimit_ >> 20) + " MB，更早的 " +
                                 std::to_string(logDropped_) + " 条已丢弃)\r\n"
                           : std::string();
    log_.AppendTo(text);
    return text;
  }

  void SetLogLimit(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLimit_ = bytes;
  }

  void CopyAll() { PutTextOnClipboard(window_.load(), Widen(LogText())); }

 private:
  bool OnWindowThread() const { return window_.load() && GetCurrentThreadId() == windowThread_; }

  void ForgetLogLocked() {
    log_.Clear();
    logDropped_ = 0;
  }
  void ForgetPendingLocked() {
    pending_.clear();
    pendingBytes_ = 0;
    ownShown_.Reset();
  }
  void DropPendingLocked() {
    pendingBytes_ -= pending_.front().bytes;
    pending_.pop_front();
  }

  // The bound holds for all that the window keeps of the session's lines: the whole log
  // and the box's lines, those not yet in the box included. Each of the last two gets an
  // eighth of it, the log the rest. Most box lines point into the log's bytes, but a box
  // line keeps its block even after the log has let it go.
  size_t BoxShareLocked() const { return logLimit_ / 8; }
  size_t LogShareLocked() const { return logLimit_ - 2 * BoxShareLocked(); }

  // A peer's lines are known by their text's hash; as many are kept as the box keeps lines,
  // so a peer's line is known for as long as it can be double-clicked. A run's line of the
  // same text as a peer's does not jump either.
  void RememberPeerLinesLocked(const std::vector<size_t>& hashes) {
    for (size_t h : hashes) {
      peerLines_.insert(h);
      peerOrder_.push_back(h);
    }
    while (peerOrder_.size() > boxLineLimit_) {
      peerLines_.erase(peerLines_.find(peerOrder_.front()));
      peerOrder_.pop_front();
    }
    peerCount_ = peerOrder_.size();
  }
  void ForgetPeerLinesLocked() {
    peerLines_.clear();
    peerOrder_.clear();
    peerCount_ = 0;
  }
  bool PeerLine(std::string_view line) {
    if (peerCount_.load() == 0) return false;  // the box asks for every line
    std::lock_guard<std::mutex> lock(mutex_);
    return peerLines_.count(PeerHash(line)) > 0;
  }

  // Caller holds mutex_ and has seen exists_ true, so the window is alive while we post.
  void WakeWindowLocked() {
    if (flushPosted_) return;
    // A full message queue refuses the post: the next line tries again, so the batch is late
    // but never stuck.
    flushPosted_ = PostMessageW(window_.load(), kOutputFlushMessage, 0, 0) != FALSE;
  }

  // Runs on the window's thread.
  void Flush() {
    std::vector<BlockText> lines;
    bool clear = false, more = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clear = clearPending_;
      clearPending_ = false;
      // Lines that the box would drop at once are not worth drawing.
      const size_t limit = view_.LineLimit();
      while (pending_.size() > limit) DropPendingLocked();
      view_.SetByteLimit(BoxShareLocked());
      const size_t n = std::min(pending_.size(), kLinesPerFlush);
      lines.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        pendingBytes_ -= pending_.front().bytes;
        lines.push_back(std::move(pending_.front().line));
        pending_.pop_front();
      }
      more = !pending_.empty();
      flushPosted_ = false;
      if (more) WakeWindowLocked();
    }
    if (!view_.Handle()) return;
    if (clear) view_.Clear();
    view_.Append(lines);
    view_.PaintIfDue();
  }

  void Create() {
    EnsureClassAndMenu();
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    const POINT centre{sw / 2, sh / 2};
    const UINT dpi = PointDpi(centre);
    const int w = ScaleForDpi(kWidth, dpi), h = ScaleForDpi(kHeight, dpi);
    // Centred, then 50 pixels above the screen's bottom; kept inside the work area (and
    // narrowed to it on a small screen).
    RECT want{(sw - w) / 2, sh - h - ScaleForDpi(50, dpi), 0, 0};
    want.right = want.left + w;
    want.bottom = want.top + h;
    RECT at = FitInside(want, WorkAreaAt(centre));
    // Where the user last left it ("输出窗口位置"), inside the screen as it is now: a
    // monitor that is gone, or a smaller one, must not keep it out of reach.
    if (const std::optional<WindowPlace> kept = KeptPlace()) {
      const RECT r{kept->left, kept->top, kept->left + kept->width, kept->top + kept->height};
      at = FitInside(r, WorkAreaAt(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}));
    }
    const std::string deviceIp = state_ ? state_->settings.deviceIp.Get() : std::string();
    view_.SetLineLimit(BoxLineLimit());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      boxLineLimit_ = view_.LineLimit();
    }
    windowThread_ = GetCurrentThreadId();
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_TOPMOST, kClassName,
                                CaptionText("当前IP:", deviceIp).c_str(),
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, at.left,
                                at.top, at.right - at.left, at.bottom - at.top, nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
    if (!hwnd) return;
    RECT r;
    GetWindowRect(hwnd, &r);
    openedAt_ = WindowPlace{r.left, r.top, r.right - r.left, r.bottom - r.top};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      window_ = hwnd;
      exists_ = true;
    }
    ShowWindow(hwnd, SW_SHOW);
  }

  std::optional<WindowPlace> KeptPlace() const {
    if (!state_ || state_->settings.iniPath.empty()) return std::nullopt;
    return ParseWindowPlace(ReadSetting(*state_, SettingKey::kOutputPlace));
  }

  // A move or resize by the user is kept for the next time the window opens.
  void KeepPlace(HWND hwnd) {
    if (!state_ || state_->settings.iniPath.empty() || IsIconic(hwnd) || IsZoomed(hwnd)) return;
    RECT r;
    GetWindowRect(hwnd, &r);
    const WindowPlace place{r.left, r.top, r.right - r.left, r.bottom - r.top};
    // A drag that ends where it began is no change, and writes nothing.
    if (place == openedAt_) return;
    openedAt_ = place;
    SaveSetting(*state_, SettingKey::kOutputPlace, WindowPlaceText(place));
  }

  // "输出窗口行数" in the settings: how many of the newest lines the box keeps.
  size_t BoxLineLimit() const {
    constexpr size_t kDefault = 100000;
    if (!state_ || state_->settings.iniPath.empty()) return kDefault;
    const std::string text = ReadSetting(*state_, SettingKey::kOutputLines);
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return n >= 100 && n <= 10000000 ? static_cast<size_t>(n) : kDefault;
  }

  void EnsureClassAndMenu() {
    EnsureDialogClass(kClassName, Proc);
    if (!menu_) {
      menu_.reset(CreatePopupMenu());  // "日志菜单"
      AppendMenuW(menu_.get(), MF_STRING, kMenuClear, L"清空日志(&L)");
      AppendMenuW(menu_.get(), MF_STRING, kMenuCopy, L"复制全部(&C)");
      AppendMenuW(menu_.get(), MF_STRING, kMenuSave, L"保存日志(&S)…\tCtrl+S");
    }
  }

  void ApplyFont(HWND hwnd) {
    // A face that holds the Chinese characters of the log lines on every system locale.
    UniqueFont font(CreateFontW(-ScaleForDpi(13, WindowDpi(hwnd)), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                                FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                L"Microsoft YaHei"));
    view_.SetFont(font.get());
    bar_.SetFont(font.get());
    font_ = std::move(font);  // the old one goes only once the box no longer draws with it
  }

  void LayoutBox(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    const UINT dpi = WindowDpi(window);
    const int w = r.right - r.left - ScaleForDpi(17, dpi);
    int h = r.bottom - r.top - ScaleForDpi(35, dpi);
    // The find bar, while open, takes the bottom of the box's place.
    if (bar_.Shown()) {
      const int barHeight = bar_.Height();
      h -= barHeight;
      MoveWindow(bar_.Handle(), 0, h > 0 ? h : 0, w > 0 ? w : 0, barHeight, TRUE);
    }
    MoveWindow(view_.Handle(), 0, 0, w > 0 ? w : 0, h > 0 ? h : 0, TRUE);
  }

  void OpenFindBar(HWND hwnd) {
    const bool was = bar_.Shown();
    bar_.Open();
    if (!was) LayoutBox(hwnd);
  }

  // Keys the box leaves to the window: Ctrl+S, Ctrl+F, F3 / Shift+F3, Esc for the find bar.
  bool OnBoxKey(HWND hwnd, WPARAM key) {
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    if (key == 'S' && ctrl) {
      SaveToFile();
      return true;
    }
    if (key == 'F' && ctrl) {
      OpenFindBar(hwnd);
      return true;
    }
    if (key == VK_F3) {
      if (bar_.SearchText().empty()) {
        OpenFindBar(hwnd);
      } else {
        bar_.ShowFound(view_.FindNext(GetKeyState(VK_SHIFT) >= 0));
      }
      return true;
    }
    if (key == VK_ESCAPE && bar_.Shown()) {
      bar_.Close();
      return true;
    }
    return false;
  }

  void CreateFindBar(HWND hwnd) {
    if (!bar_.Create(hwnd, font_.get())) return;
    bar_.onSearchChanged = [this] {
      const std::string text = Narrow(bar_.SearchText());
      view_.SetHighlight(text, bar_.CaseSensitive());
      bar_.ShowFound(text.empty() || view_.FindNext(true));
    };
    bar_.onFindNext = [this](bool forward) { bar_.ShowFound(view_.FindNext(forward)); };
    bar_.onFilterChanged = [this] {
      view_.SetFilter(Narrow(bar_.FilterText()), Narrow(bar_.PhoneTag()));
    };
    bar_.onClose = [this, hwnd] {
      view_.SetHighlight("", false);
      view_.SetFilter("", "");
      bar_.ShowFound(true);
      LayoutBox(hwnd);
      SetFocus(view_.Handle());
    };
  }

  void ShowMenuAt(POINT screen) {
    TrackPopupMenu(menu_.get(), TPM_RIGHTBUTTON, screen.x + 3, screen.y + 3, 0, window_.load(),
                   nullptr);
  }

  void SaveToFile() {
    HWND window = window_.load();
    const std::string text = LogText();
    wchar_t path[32768] = L"输出日志.txt";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = window;
    ofn.lpstrFilter = L"文本文件 (*.txt)\0*.txt\0所有文件 (*.*)\0*.*\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = static_cast<DWORD>(std::size(path));
    ofn.lpstrTitle = L"保存日志";
    ofn.lpstrDefExt = L"txt";
    // Opened at the output window's corner, near the bottom of the screen, its buttons would
    // lie below the screen's edge: it is centred instead.
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                OFN_ENABLEHOOK | OFN_ENABLESIZING;
    ofn.lpfnHook = CentredFileDialogHook;
    ofn.lCustData = MAKELONG(800, 500);
    if (!ShowSaveFileDialog(ofn)) return;
    // A byte-order mark, so that editors on a Chinese-locale Windows do not read it as GBK.
    const std::string bytes = "\xEF\xBB\xBF" + text;
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    if (ok) {
      DWORD written = 0;
      ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
      ok = CloseHandle(file) && ok;
    }
    // The user asked for a copy of the log: not getting one must not look like success.
    if (!ok) {
      std::wstring message = L"无法写入文件：\r\n" + std::wstring(path);
      MessageBoxW(window, message.c_str(), L"提示", MB_OK | MB_ICONWARNING);
    }
  }

  // A line that names the last Run's script as "<file>.lua:<line>" opens the editor there.
  // A line that a peer posted without the run's token may name the script too: it opens
  // nothing, as it is no error of the run.
  void OnLineDoubleClick(const std::string& line) {
    if (PeerLine(line)) return;
    JumpToScriptLine(line, state_, editorStarts_);
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<OutputWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<OutputWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->Handle(hwnd, msg, wp, lp);
  }

  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_CREATE: {
        HWND box = view_.Create(hwnd, kBoxId);
        if (!box) return -1;
        ApplyFont(hwnd);
        view_.onContextMenu = [this](POINT pt) { ShowMenuAt(pt); };
        view_.onLineDoubleClick = [this](const std::string& line) { OnLineDoubleClick(line); };
        view_.isPeerLine = [this](std::string_view line) { return PeerLine(line); };
        view_.onKey = [this, hwnd](WPARAM key) { return OnBoxKey(hwnd, key); };
        CreateFindBar(hwnd);
        box_ = box;
        LayoutBox(hwnd);
        return 0;
      }
      case WM_SIZE:
        if (view_.Handle()) LayoutBox(hwnd);
        return 0;
      case WM_EXITSIZEMOVE:
        KeepPlace(hwnd);
        return 0;
      case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        ApplyFont(hwnd);
        LayoutBox(hwnd);
        return 0;
      }
      case WM_SETFOCUS:
        if (HWND box = view_.Handle()) SetFocus(box);
        return 0;
      case WM_COMMAND:
        if (HIWORD(wp) == 0 && lp == 0) {
          switch (LOWORD(wp)) {
            case kMenuClear:
              Clear();
              return 0;
            case kMenuCopy:
              CopyAll();
              return 0;
            case kMenuSave:
              SaveToFile();
              return 0;
          }
        }
        break;
      case kOutputFlushMessage:
        Flush();
        return 0;
      case WM_DISPLAYCHANGE:
        KeepInsideWorkArea(hwnd);  // not left beyond the screen's new edge
        break;
      case WM_DESTROY: {
        // Closing throws the log away: lines still pending belong to it.
        std::lock_guard<std::mutex> lock(mutex_);
        exists_ = false;
        ForgetLogLocked();
        ForgetPeerLinesLocked();
        ForgetPendingLocked();
        clearPending_ = false;
        flushPosted_ = false;
        box_ = nullptr;
        window_ = nullptr;
        return 0;
      }
      case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        view_.Clear();
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  AppState* state_ = nullptr;
  // The editor started by a double-click waits for it to be ready, never on the UI thread;
  // joined when the window's owner goes (declared first, so the last member to go).
  Workers editorStarts_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<HWND> box_{nullptr};
  DWORD windowThread_ = 0;
  LogView view_;          // the box; the window's thread only
  FindBar bar_;           // its find bar, hidden until Ctrl+F
  WindowPlace openedAt_;  // where the window was put, or last kept
  UniqueMenu menu_;
  UniqueFont font_;

  // Guards what follows; held only for string appends and moves.
  std::mutex mutex_;
  bool exists_ = false;  // decides at call time whether a line is kept
  // The whole log since the window opened or was cleared: growing it never copies what is
  // there, so no append holds the lock for long.
  LogStore log_;
  size_t logLimit_ = kDefaultOutputLogBytes;
  size_t logDropped_ = 0;  // entries dropped from its start since it was last emptied
  // The text of box lines that do not show as the log has them (cut, hidden characters
  // written out, notes).
  TextArena ownShown_{size_t(64) << 10};
  // Box lines not yet in the box, each with its LogView::LineBytes.
  struct PendingLine {
    BlockText line;
    size_t bytes;
  };
  std::deque<PendingLine> pending_;
  size_t pendingBytes_ = 0;
  std::unordered_multiset<size_t> peerLines_;  // hashes of a peer's box lines that may jump
  std::deque<size_t> peerOrder_;               // the same, oldest first
  std::atomic<size_t> peerCount_{0};           // peerOrder_.size(), read without the lock
  size_t boxLineLimit_ = 100000;
  bool clearPending_ = false;  // empty the box before adding pending_
  bool flushPosted_ = false;   // one wake-up stands for the whole batch
};

namespace {

// The output window in place: the newest owner's. Workers reach it while its owner lives;
// the owner outlives every worker that may log (the toolbar joins them first).
std::atomic<OutputWindow*> gOutput{nullptr};

// A stand-in with no window, for calls while no owner is in place: they change nothing.
struct NoOutput {
  void SetState(AppState*) {}
  void Show(bool) {}
  void Log(const std::string&, bool = false) {}
  void Clear() {}
  void SetCaption(const std::string&, const std::string&) {}
  void SetPhoneTags(const std::vector<std::string>&) {}
  HWND Window() const { return nullptr; }
  HWND Box() const { return nullptr; }
  std::string LogText() const { return ""; }
  void SetLogLimit(size_t) {}
  void CopyAll() {}
};

template <typename Call>
auto WithOutput(Call call) {
  if (OutputWindow* window = gOutput.load()) return call(*window);
  NoOutput none;
  return call(none);
}

}  // namespace

OutputWindowOwner::OutputWindowOwner(AppState* state)
    : window_(std::make_unique<OutputWindow>()), previous_(gOutput.exchange(window_.get())) {
  window_->SetState(state);
}

OutputWindowOwner::~OutputWindowOwner() {
  OutputWindow* self = window_.get();
  gOutput.compare_exchange_strong(self, previous_);
}

void SetOutputWindowState(AppState* state) {
  WithOutput([&](auto& w) { w.SetState(state); });
}
void ShowOutputWindow(bool showAlways) {
  WithOutput([&](auto& w) { w.Show(showAlways); });
}
void OutputLog(const std::string& line) {
  WithOutput([&](auto& w) { w.Log(line); });
}
void OutputPeerLog(const std::string& line) {
  WithOutput([&](auto& w) { w.Log(line, /*peer=*/true); });
}
void ClearLog() {
  WithOutput([](auto& w) { w.Clear(); });
}
void SetOutputCaption(const std::string& label, const std::string& deviceIp) {
  WithOutput([&](auto& w) { w.SetCaption(label, deviceIp); });
}
void SetOutputPhoneTags(const std::vector<std::string>& tags) {
  WithOutput([&](auto& w) { w.SetPhoneTags(tags); });
}
HWND OutputWindowHandle() {
  return WithOutput([](auto& w) { return w.Window(); });
}
HWND OutputBoxHandle() {
  return WithOutput([](auto& w) { return w.Box(); });
}
std::string OutputLogText() {
  return WithOutput([](auto& w) { return w.LogText(); });
}
void SetOutputLogLimit(size_t bytes) {
  WithOutput([&](auto& w) { w.SetLogLimit(bytes); });
}
void CopyLogToClipboard() {
  WithOutput([](auto& w) { w.CopyAll(); });
}

}  // namespace zorulua
