// The output window's find bar: a search box with previous / next and a case choice, a
// filter box, and in a group run the phone whose lines alone are shown. Ctrl+F opens it,
// Esc closes it; F3 and Shift+F3 (Enter and Shift+Enter in the search box) go to the next
// and the previous match.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/handles.h"

namespace zorulua {

inline constexpr wchar_t kFindBarClass[] = L"zorulua.findbar";
// The bar's controls by id.
enum FindBarControl : int {
  kFindBarSearch = 1,
  kFindBarPrevious,
  kFindBarNext,
  kFindBarCase,
  kFindBarFilter,
  kFindBarPhone,
  kFindBarClose,
  kFindBarStatus,
};

class FindBar {
 public:
  FindBar() = default;
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  // A hidden child of parent; the bar must outlive it.
  HWND Create(HWND parent, HFONT font);
  HWND Handle() const { return hwnd_; }
  // Its height at the window's DPI.
  int Height() const;
  bool Shown() const { return hwnd_ && IsWindowVisible(hwnd_); }
  // Shows the bar with the focus in the search box, its text selected.
  void Open();
  // Hides it; onClose tells the owner (which shows every line again).
  void Close();
  void SetFont(HFONT font);

  // The phone choice: "全部手机" and then one item per tag; shown only with a tag in it.
  void AddTag(const std::wstring& tag);
  void ClearTags();

  std::wstring SearchText() const;
  bool CaseSensitive() const;
  std::wstring FilterText() const;
  std::wstring PhoneTag() const;  // "" for all phones
  // "无匹配" beside the buttons, or nothing.
  void ShowFound(bool found);

  std::function<void()> onSearchChanged;  // text or case changed
  std::function<void(bool forward)> onFindNext;
  std::function<void()> onFilterChanged;  // filter text or phone changed
  std::function<void()> onClose;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK FieldProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id,
                                    DWORD_PTR ref);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void Layout();
  bool Key(WPARAM key);

  HWND hwnd_ = nullptr;
  HWND search_ = nullptr, previous_ = nullptr, next_ = nullptr, matchCase_ = nullptr;
  HWND status_ = nullptr, filterLabel_ = nullptr, filter_ = nullptr, phone_ = nullptr;
  HWND close_ = nullptr, searchLabel_ = nullptr;
  HFONT font_ = nullptr;
  std::vector<std::wstring> tags_;
};

}  // namespace zorulua
