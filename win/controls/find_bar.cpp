/*
 * Builds a strip of child controls under one window and turns their notifications and keystrokes
 * into the owner's four callbacks. Create hands the object's pointer to the window, and Proc finds
 * it there again and passes messages to Handle, while FieldProc sits in front of the focusable
 * controls to catch keys first. The callbacks carry no text, so the owner reads the current
 * search, case, filter and phone back through the getters. Create has to succeed first, since the
 * controls exist only from then on. The phone list and tags_ run in parallel, one place apart, and
 * must change together.
 */
#include "controls/find_bar.h"

#include <commctrl.h>

#include "platform/modal_loop.h"
#include "platform/screen.h"

namespace zorulua {
namespace {

// 96-DPI figures, as every place here.
constexpr int kHeight = 30, kTop = 4, kRow = 22;
constexpr int kSearch = kFindBarSearch, kPrevious = kFindBarPrevious, kNext = kFindBarNext,
              kCase = kFindBarCase, kFilter = kFindBarFilter, kPhone = kFindBarPhone,
              kClose = kFindBarClose;
// FieldProc and this number together identify the subclass, so setting and removing it must use
// the same pair.
constexpr UINT_PTR kFieldSubclass = 1;

// The buffer has one place more than the length for the terminator, and the count actually copied
// then trims it: "ab" gives n = 2, a buffer of 3 and a result of 2 characters. An empty field
// gives an empty string.
std::wstring TextOf(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  return text;
}

}  // namespace

HWND FindBar::Create(HWND parent, HFONT font) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  // The class is registered once per process; a second bar finds it here and skips the
  // registration.
  if (!GetClassInfoW(instance, kFindBarClass, &wc)) {
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kFindBarClass;
    RegisterClassW(&wc);
  }
  font_ = font;
  // Without WS_VISIBLE the bar starts hidden, and its size stays zero until the owner sizes it.
  // WS_EX_CONTROLPARENT lets dialog-style Tab navigation step into the children.
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kFindBarClass, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0,
                          0, 0, parent, nullptr, instance, this);
  if (!hwnd_) return nullptr;
  const UINT dpi = WindowDpi(hwnd_);
  auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int width, int id,
                   DWORD ex = 0) {
    return CreateChild(hwnd_, cls, text, style, x, kTop, width, kRow, id, font_, dpi, ex);
  };
  searchLabel_ = child(L"STATIC", L"查找:", SS_LEFT | SS_CENTERIMAGE, 6, 36, -1);
  search_ = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, 42, 180, kSearch, WS_EX_CLIENTEDGE);
  previous_ = child(L"BUTTON", L"↑", BS_PUSHBUTTON | WS_TABSTOP, 226, 26, kPrevious);
  next_ = child(L"BUTTON", L"↓", BS_PUSHBUTTON | WS_TABSTOP, 254, 26, kNext);
  matchCase_ = child(L"BUTTON", L"区分大小写", BS_AUTOCHECKBOX | WS_TABSTOP, 286, 96, kCase);
  status_ = child(L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE, 384, 56, kFindBarStatus);
  filterLabel_ = child(L"STATIC", L"筛选:", SS_LEFT | SS_CENTERIMAGE, 446, 36, -1);
  filter_ = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, 482, 160, kFilter, WS_EX_CLIENTEDGE);
  // A combo box's height includes its dropped list, hence 200 more than a row, which the child
  // helper's fixed height can't give.
  phone_ = CreateChild(hwnd_, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 648,
                       kTop, 150, kRow + 200, kPhone, font_, dpi);
  ShowWindow(phone_, SW_HIDE);
  // The x of 0 is provisional: Layout moves this button to the right edge on WM_SIZE.
  close_ = child(L"BUTTON", L"×", BS_PUSHBUTTON | WS_TABSTOP, 0, 24, kClose);
  SendMessageW(search_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"F3 下一个"));
  SendMessageW(filter_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"只显示含此文字的行"));
  // Puts in the "全部手机" item. No phone is chosen yet, so no callback runs.
  ClearTags();
  for (HWND field : {search_, filter_, phone_, matchCase_, previous_, next_, close_})
    SetWindowSubclass(field, FieldProc, kFieldSubclass, reinterpret_cast<DWORD_PTR>(this));
  return hwnd_;
}

int FindBar::Height() const { return ScaleForDpi(kHeight, hwnd_ ? WindowDpi(hwnd_) : 96); }

void FindBar::Open() {
  if (!hwnd_) return;
  // Read before ShowWindow, after which the bar would count as shown; Ctrl+F on an open bar then
  // only reselects the text.
  const bool was = Shown();
  ShowWindow(hwnd_, SW_SHOW);
  SetFocus(search_);
  SendMessageW(search_, EM_SETSEL, 0, -1);
  // The search text stays from the last time: its matches show again.
  if (!was && onSearchChanged && !SearchText().empty()) onSearchChanged();
}

void FindBar::Close() {
  if (!Shown()) return;
  ShowWindow(hwnd_, SW_HIDE);
  // The filter ends with the bar, so that what it shows never hides lines unseen.
  SetWindowTextW(filter_, L"");
  // CB_SETCURSEL sends no CBN_SELCHANGE, so the owner hears of the phone's reset only through
  // onClose, which therefore comes last.
  SendMessageW(phone_, CB_SETCURSEL, 0, 0);
  if (onClose) onClose();
}

// The controls use the font without owning it, so the caller must keep it alive while they do.
void FindBar::SetFont(HFONT font) {
  font_ = font;
  if (!hwnd_) return;
  for (HWND w = GetWindow(hwnd_, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT))
    SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void FindBar::AddTag(const std::wstring& tag) {
  if (!phone_) return;
  // The list is unsorted, so the tag at tags_[i] is item i + 1, after the fixed first item.
  tags_.push_back(tag);
  SendMessageW(phone_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(tag.c_str()));
  ShowWindow(phone_, SW_SHOW);
}

void FindBar::ClearTags() {
  if (!phone_) return;
  // Taken before the list is emptied, to tell whether a phone was filtering. The callback at the
  // end runs only then, when PhoneTag already returns "".
  const std::wstring chosen = PhoneTag();
  tags_.clear();
  SendMessageW(phone_, CB_RESETCONTENT, 0, 0);
  SendMessageW(phone_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"全部手机"));
  SendMessageW(phone_, CB_SETCURSEL, 0, 0);
  ShowWindow(phone_, SW_HIDE);
  if (!chosen.empty() && onFilterChanged) onFilterChanged();
}

std::wstring FindBar::SearchText() const { return search_ ? TextOf(search_) : std::wstring(); }

bool FindBar::CaseSensitive() const {
  return matchCase_ && SendMessageW(matchCase_, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::wstring FindBar::FilterText() const { return filter_ ? TextOf(filter_) : std::wstring(); }

std::wstring FindBar::PhoneTag() const {
  if (!phone_) return L"";
  const LRESULT i = SendMessageW(phone_, CB_GETCURSEL, 0, 0);
  // Item 0 and CB_ERR (-1) both mean no single phone. With three tags, item 2 gives tags_[1].
  return i >= 1 && static_cast<size_t>(i) <= tags_.size() ? tags_[static_cast<size_t>(i) - 1]
                                                          : std::wstring();
}

void FindBar::ShowFound(bool found) {
  if (status_) SetWindowTextW(status_, found ? L"" : L"无匹配");
}

void FindBar::Layout() {
  RECT client;
  GetClientRect(hwnd_, &client);
  const UINT dpi = WindowDpi(hwnd_);
  const int width = ScaleForDpi(24, dpi);
  // Measured from the right edge: at 96 DPI a client width of 800 puts the button at 800 - 24 - 4
  // = 772.
  SetWindowPos(close_, nullptr, client.right - width - ScaleForDpi(4, dpi), ScaleForDpi(kTop, dpi),
               width, ScaleForDpi(kRow, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}

// Keys of the bar's fields: Esc closes, F3 and Enter (in the search box) go on, with Shift
// back; Ctrl+F selects the search text again.
bool FindBar::Key(WPARAM key) {
  // GetKeyState is negative while the key is down.
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  if (key == VK_ESCAPE) {
    Close();
    return true;
  }
  if (key == VK_F3) {
    if (onFindNext) onFindNext(!shift);
    return true;
  }
  if (key == 'F' && GetKeyState(VK_CONTROL) < 0) {
    Open();
    return true;
  }
  return false;
}

LRESULT CALLBACK FindBar::FieldProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                    DWORD_PTR ref) {
  auto* bar = reinterpret_cast<FindBar*>(ref);
  if (msg == WM_KEYDOWN) {
    // Keys the bar takes stop here; the rest go on to the control, so typing works as usual.
    if (bar->Key(wp)) return 0;
    if (wp == VK_RETURN && hwnd == bar->search_) {
      if (bar->onFindNext) bar->onFindNext(GetKeyState(VK_SHIFT) >= 0);
      return 0;
    }
  }
  // Enter and Esc in an edit field beep when they reach it as characters.
  if (msg == WM_CHAR && (wp == '\r' || wp == 0x1B) &&
      (hwnd == bar->search_ || hwnd == bar->filter_))
    return 0;
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(hwnd, FieldProc, kFieldSubclass);
  return DefSubclassProc(hwnd, msg, wp, lp);
}

LRESULT CALLBACK FindBar::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* bar = static_cast<FindBar*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    // Set here because messages sent during creation reach Handle, which uses hwnd_, before
    // CreateWindowExW returns.
    bar->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(bar));
  }
  auto* bar = reinterpret_cast<FindBar*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!bar) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    // The object may outlive its window: with these cleared, Shown is false and the text getters
    // return empty strings.
    bar->hwnd_ = nullptr;
    bar->search_ = bar->filter_ = bar->phone_ = nullptr;
    bar->tags_.clear();
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  return bar->Handle(msg, wp, lp);
}

LRESULT FindBar::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      Layout();
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wp), code = HIWORD(wp);
      // EN_CHANGE also comes when the program sets the text, so Close's clearing of the filter
      // reaches onFilterChanged below.
      if (id == kSearch && code == EN_CHANGE && onSearchChanged) onSearchChanged();
      if (id == kCase && code == BN_CLICKED && onSearchChanged) onSearchChanged();
      if ((id == kPrevious || id == kNext) && code == BN_CLICKED && onFindNext)
        onFindNext(id == kNext);
      if (((id == kFilter && code == EN_CHANGE) || (id == kPhone && code == CBN_SELCHANGE)) &&
          onFilterChanged)
        onFilterChanged();
      if (id == kClose && code == BN_CLICKED) Close();
      return 0;
    }
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace zorulua
