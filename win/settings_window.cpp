#include "settings_window.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/settings.h"
#include "hotkeys.h"
#include "platform/file_dialogs.h"
#include "platform/modal_loop.h"
#include "platform/screen.h"
#include "platform/shell_calls.h"
#include "platform/wide.h"
#include "platform/window_state.h"

namespace zorulua {
namespace {

constexpr wchar_t kClassName[] = L"zorulua.settingswindow";
constexpr wchar_t kCaption[] = L"设置";
// 96-DPI figures, as every place here.
constexpr int kClientWidth = 560, kRowHeight = 46, kTop = 10;
constexpr int kLabelX = 12, kLabelWidth = 96, kFieldX = 112, kFieldWidth = 352;
constexpr int kShortFieldWidth = 272, kButtonX = 392, kButtonWidth = 72;
constexpr int kNoteY = 25, kNoteWidth = 440;

enum class Kind { kText, kNumber, kHotkey, kCheck, kShown };
enum class Browse { kNone, kProgram, kScript, kFolder, kDevice };

struct Field {
  SettingKey id;
  const char* label;
  Kind kind;
  Browse browse;
  const char* note;   // what the key does
  const char* check;  // the check box's own text
};

// Every key of section "设置", in the file's order first, then the later keys.
constexpr std::array<Field, 13> kFields = {{
    {SettingKey::kEditor, "编辑器", Kind::kText, Browse::kProgram,
     "编辑器的程序:工具条启动时打开它,双击错误行时用它跳到那一行", nullptr},
    {SettingKey::kEditorTitle, "编辑器名称", Kind::kText, Browse::kNone,
     "编辑器窗口标题中的一段文字,用来找到编辑器,如 Visual Studio Code、Notepad++", nullptr},
    {SettingKey::kScript, "脚本", Kind::kText, Browse::kScript,
     "编辑器标题中没有完整路径时运行的脚本(“选择脚本”按钮也改它)", nullptr},
    {SettingKey::kScriptDir, "脚本目录", Kind::kText, Browse::kFolder,
     "“选择脚本”对话框打开的文件夹;空着时为程序所在的文件夹", nullptr},
    {SettingKey::kDevice, "设备", Kind::kShown, Browse::kDevice,
     "运行脚本的手机的地址,在“选择设备”窗口中选择", nullptr},
    {SettingKey::kDeviceGroup, "设备组", Kind::kShown, Browse::kNone,
     "和“设备”一起运行的其他手机,在“选择设备”窗口中勾选", nullptr},
    {SettingKey::kRunHotkey, "运行热键", Kind::kHotkey, Browse::kNone, nullptr, nullptr},
    {SettingKey::kStopHotkey, "停止热键", Kind::kHotkey, Browse::kNone, nullptr, nullptr},
    {SettingKey::kRerunHotkey, "重新运行热键", Kind::kHotkey, Browse::kNone, nullptr, nullptr},
    {SettingKey::kReportErrors, "错误回传", Kind::kCheck, Browse::kNone,
     "不勾选时上传原样的脚本(只加日志的第一行),给不接受 load 的手机",
     "把运行错误和出错的行回传到输出窗口"},
    {SettingKey::kEditorJump, "编辑器跳转", Kind::kText, Browse::kNone,
     "双击错误行时传给编辑器的参数,{file} 和 {line} 换成文件和行号;空着时按编辑器的程序名",
     nullptr},
    {SettingKey::kOutputLines, "输出窗口行数", Kind::kNumber, Browse::kNone,
     "输出窗口显示的最新行数,100 到 10000000;空着时为 100000(保存的日志总是全文)", nullptr},
    {SettingKey::kTimeFormat, "时间格式", Kind::kCheck, Browse::kNone,
     "输出窗口、保存的日志和 zorulua-run 的时间;不勾选时为 12 小时制(不带上午/下午)", "24 小时制"},
}};

constexpr char kHotkeyNote[] =
    "如 Ctrl+Alt+R:修饰键 Ctrl、Alt、Shift、Win 加一个键,F1–F24 可单独使用;空着表示不用";
constexpr char kHotkeyBad[] = "无法识别这个热键:修饰键 Ctrl、Alt、Shift、Win 加一个键";
constexpr char kNumberBad[] = "请填 100 到 10000000 之间的数,或空着";

constexpr int kFieldIdBase = 200, kButtonIdBase = 300, kNoteIdBase = 400;
constexpr int kOkId = IDOK, kCancelId = IDCANCEL;

struct Session {
  AppState* state = nullptr;
  const SettingsWindowHooks* hooks = nullptr;
  UniqueFont font;
  std::array<std::string, kFields.size()> before;  // as the file had them when opened
  std::array<HWND, kFields.size()> controls{};
  std::array<HWND, kFields.size()> notes{};
  HWND ok = nullptr;
};

std::string Read(const Session& s, const Field& f) { return ReadSetting(*s.state, f.id); }

std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  return Narrow(text);
}

bool NumberFieldValid(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  return n >= 100 && n <= 10000000;
}

// The key's value as the control shows it; a check box keeps a value it does not know.
std::string ControlValue(const Session& s, std::size_t i) {
  const Field& f = kFields[i];
  if (f.kind != Kind::kCheck) return WindowText(s.controls[i]);
  const bool checked = SendMessageW(s.controls[i], BM_GETCHECK, 0, 0) == BST_CHECKED;
  const std::string& was = s.before[i];
  if (f.id == SettingKey::kReportErrors) return checked ? (was == "0" ? "1" : was) : "0";
  return checked ? "24" : (Clock24Value(was) ? "" : was);  // "时间格式"
}

void ShowValue(Session& s, std::size_t i, const std::string& value) {
  const Field& f = kFields[i];
  if (f.kind == Kind::kCheck) {
    const bool on = f.id == SettingKey::kReportErrors ? value != "0" : Clock24Value(value);
    SendMessageW(s.controls[i], BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  } else {
    SetWindowTextW(s.controls[i], Widen(value).c_str());
  }
}

// Hotkeys and the line count are checked as they are typed: a bad one says so under its
// field, and OK waits until every field is good.
void Validate(Session& s) {
  bool allGood = true;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    if (f.kind != Kind::kHotkey && f.kind != Kind::kNumber) continue;
    const std::string text = WindowText(s.controls[i]);
    const bool good = f.kind == Kind::kHotkey ? HotkeyFieldValid(text) : NumberFieldValid(text);
    allGood = allGood && good;
    const char* note = good ? (f.note ? f.note : kHotkeyNote)
                            : (f.kind == Kind::kHotkey ? kHotkeyBad : kNumberBad);
    if (WindowText(s.notes[i]) != note) SetWindowTextW(s.notes[i], Widen(note).c_str());
  }
  if (s.ok) EnableWindow(s.ok, allGood);
}

void CreateControls(HWND hwnd, Session& s) {
  const UINT dpi = WindowDpi(hwnd);
  s.font = DialogFont(dpi);
  HFONT font = s.font.get();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    const int y = kTop + static_cast<int>(i) * kRowHeight;
    const int id = kFieldIdBase + static_cast<int>(i);
    CreateChild(hwnd, L"STATIC", Widen(f.label).c_str(), SS_LEFT, kLabelX, y + 3, kLabelWidth, 20,
                -1, font, dpi);
    const int width = f.browse == Browse::kNone ? kFieldWidth : kShortFieldWidth;
    if (f.kind == Kind::kCheck) {
      s.controls[i] =
          CreateChild(hwnd, L"BUTTON", Widen(f.check).c_str(), BS_AUTOCHECKBOX | WS_TABSTOP,
                      kFieldX, y, width, 22, id, font, dpi);
    } else {
      DWORD style = ES_AUTOHSCROLL | WS_TABSTOP;
      if (f.kind == Kind::kShown) style |= ES_READONLY;
      if (f.kind == Kind::kNumber) style |= ES_NUMBER;
      s.controls[i] = CreateChild(hwnd, L"EDIT", L"", style, kFieldX, y, width, 22, id, font, dpi,
                                  WS_EX_CLIENTEDGE);
    }
    if (f.browse != Browse::kNone)
      CreateChild(hwnd, L"BUTTON", f.browse == Browse::kDevice ? L"选择…" : L"浏览…",
                  BS_PUSHBUTTON | WS_TABSTOP, kButtonX, y - 1, kButtonWidth, 24,
                  kButtonIdBase + static_cast<int>(i), font, dpi);
    const char* note = f.note ? f.note : kHotkeyNote;
    s.notes[i] =
        CreateChild(hwnd, L"STATIC", Widen(note).c_str(), SS_LEFT | SS_NOPREFIX, kFieldX,
                    y + kNoteY, kNoteWidth, 18, kNoteIdBase + static_cast<int>(i), font, dpi);
    ShowValue(s, i, s.before[i]);
  }
  const int buttonsY = kTop + static_cast<int>(kFields.size()) * kRowHeight + 4;
  s.ok = CreateChild(hwnd, L"BUTTON", L"确定", BS_DEFPUSHBUTTON | WS_TABSTOP,
                     kClientWidth - 2 * 88 - 12, buttonsY, 80, 28, kOkId, font, dpi);
  CreateChild(hwnd, L"BUTTON", L"取消", BS_PUSHBUTTON | WS_TABSTOP, kClientWidth - 88 - 4, buttonsY,
              80, 28, kCancelId, font, dpi);
  Validate(s);
}

int ClientHeight() { return kTop + static_cast<int>(kFields.size()) * kRowHeight + 44; }

std::wstring FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::wstring() : Widen(path.substr(0, slash));
}

void BrowseFile(HWND hwnd, Session& s, std::size_t i, const wchar_t* title, const wchar_t* filter) {
  std::vector<wchar_t> file(32768, L'\0');
  const std::string current = WindowText(s.controls[i]);
  const std::wstring dir = FolderOf(current);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = hwnd;
  ofn.lpstrTitle = title;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
  ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  if (ShowOpenFileDialog(ofn)) SetWindowTextW(s.controls[i], file.data());
}

void BrowseFolder(HWND hwnd, Session& s, std::size_t i) {
  const std::wstring path = ChooseFolderWithShell(hwnd, L"选择脚本目录");
  if (!path.empty()) SetWindowTextW(s.controls[i], path.c_str());
}

void OnBrowse(HWND hwnd, Session& s, std::size_t i) {
  switch (kFields[i].browse) {
    case Browse::kProgram:
      BrowseFile(hwnd, s, i, L"选择编辑器程序", L"程序 (*.exe)\0*.exe\0所有文件\0*.*\0");
      break;
    case Browse::kScript:
      BrowseFile(hwnd, s, i, L"选择脚本文件", L"*.lua\0*.lua\0");
      break;
    case Browse::kFolder:
      BrowseFolder(hwnd, s, i);
      break;
    case Browse::kDevice:
      if (s.hooks->chooseDevice) {
        s.hooks->chooseDevice(hwnd);
        // The device window wrote its choice itself: both fields show, and start from, it.
        for (std::size_t k = 0; k < kFields.size(); ++k) {
          if (kFields[k].kind != Kind::kShown) continue;
          s.before[k] = Read(s, kFields[k]);
          ShowValue(s, k, s.before[k]);
        }
      }
      break;
    case Browse::kNone:
      break;
  }
}

void OnOk(HWND hwnd, Session& s) {
  std::vector<SettingChange> changes;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].kind == Kind::kShown) continue;
    changes.push_back({kFields[i].id, s.before[i], ControlValue(s, i)});
  }
  const std::vector<SettingKey> written = SaveChangedSettings(*s.state, changes);
  for (const SettingChange& c : changes) {
    if (c.after == c.before || std::find(written.begin(), written.end(), c.id) != written.end())
      continue;
    if (s.hooks->notice) s.hooks->notice(SettingWriteFailure(*s.state, c.id, false));
  }
  if (!written.empty() && s.hooks->applied) s.hooks->applied(written);
  DestroyWindow(hwnd);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Session* s = WindowStateOf<Session>(hwnd, msg, lp);
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CREATE:
      CreateControls(hwnd, *s);
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == kOkId && HIWORD(wp) == BN_CLICKED) {
        OnOk(hwnd, *s);  // destroys the window
      } else if (id == kCancelId) {
        DestroyWindow(hwnd);
      } else if (id >= kButtonIdBase && id < kButtonIdBase + static_cast<int>(kFields.size()) &&
                 HIWORD(wp) == BN_CLICKED) {
        OnBrowse(hwnd, *s, static_cast<std::size_t>(id - kButtonIdBase));
      } else if (id >= kFieldIdBase && id < kFieldIdBase + static_cast<int>(kFields.size()) &&
                 HIWORD(wp) == EN_CHANGE) {
        Validate(*s);
      }
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY:
      ForgetWindowState(hwnd);
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int SettingsFieldId(SettingKey id) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (id == kFields[i].id) return kFieldIdBase + static_cast<int>(i);
  return 0;
}

bool HotkeyFieldValid(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos || ParseHotkey(text).has_value();
}

void RunSettingsWindowModal(HWND owner, AppState& state, const SettingsWindowHooks& hooks) {
  EnsureDialogClass(kClassName, WindowProc);
  Session session;
  session.state = &state;
  session.hooks = &hooks;
  // "脚本目录" shows what the program uses when the key is absent, as ReadSetting gives it.
  for (std::size_t i = 0; i < kFields.size(); ++i) session.before[i] = Read(session, kFields[i]);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  RECT frame{0, 0, kClientWidth, ClientHeight()};
  AdjustWindowRectEx(&frame, style, FALSE, WS_EX_TOPMOST);
  const RECT place = CentredPlace(owner, frame.right - frame.left, frame.bottom - frame.top);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClassName, kCaption, style, place.left, place.top,
                              place.right - place.left, place.bottom - place.top, owner, nullptr,
                              GetModuleHandleW(nullptr), &session);
  if (!hwnd) return;
  RunModalLoop(hwnd, owner, true);
}

}  // namespace zorulua
