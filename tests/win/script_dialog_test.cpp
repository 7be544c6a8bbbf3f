// The Script button's dialog, opened on a worker as the toolbar does, found, checked and
// closed by the test from this thread.
#include <gtest/gtest.h>
#include <windows.h>
#include <commdlg.h>
#include <dlgs.h>

#include <string>
#include <functional>
#include <thread>

#include "app/settings.h"
#include "script_dialog.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"

using namespace zorulua;
using namespace testsupport;

namespace {

// Drives the real file dialog through window messages and checks what the choice leaves in the
// settings object and in the ini file. Each test gets a temporary folder tree holding a program
// folder, a script folder, one script and an ini that already names an older script.
// SelectScriptFile blocks while its dialog is open, so it runs on a worker while the test thread
// finds the window, inspects it and posts the closing command. Results are checked after the
// worker has been joined, when its changes to the shared state are complete.
const wchar_t kTitle[] = L"选择脚本文件";

std::string ReadAll(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The marker text keeps a missing file distinct from an empty one.
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes(GetFileSize(f, nullptr), '\0');
  DWORD got = 0;
  ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(f);
  return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  CloseHandle(f);
}

class ScriptDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programDir_ = root_ + L"\\程序";
    scriptDir_ = root_ + L"\\脚本目录";
    CreateDirectoryW(programDir_.c_str(), nullptr);
    CreateDirectoryW(scriptDir_.c_str(), nullptr);
    script_ = scriptDir_ + L"\\主程序.lua";
    WriteAll(script_, "print('hi')\n");
    ini_ = programDir_ + L"\\脚本编辑工具条.ini";
    WriteAll(ini_, "[设置]\r\n脚本=D:\\old\\旧.lua\r\n");

    state_.programDir = Narrow(programDir_);
    state_.settings.iniPath = Narrow(ini_);
    state_.settings.savedScript.Set("D:\\old\\旧.lua");
  }
  // Opens the dialog on a worker; `act` gets the dialog window, then the worker is joined.
  void WithDialog(const std::function<void(HWND)>& act, FrontEnd* out = nullptr) {
    std::thread worker([this, out] { SelectScriptFile(state_, out); });
    HWND dlg = WaitForWindow(L"#32770", kTitle);
    if (dlg) {
      act(dlg);
    } else {
      ADD_FAILURE() << "no dialog titled 选择脚本文件";
    }
    worker.join();
  }

  std::string FolderOf(HWND dlg) {
    wchar_t folder[MAX_PATH] = {};
    // The dialog belongs to this process, so it can write straight into this buffer although
    // another thread owns the window.
    SendMessageW(dlg, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(folder));
    return Narrow(folder);
  }

  AppState state_;
  const testsupport::TempDir temp_{"脚本"};  // a folder with Chinese in its path
  const std::wstring root_ = Widen(temp_.Path());
  std::wstring programDir_, scriptDir_, script_, ini_;
};

}  // namespace

TEST_F(ScriptDialogTest, PlacedCentredAt800x500AndCancelled) {
  state_.settings.scriptDir.Set(Narrow(scriptDir_));
  std::string iniBefore = ReadAll(ini_);
  RECT r{};
  std::string folder, filter;
  bool readOnlyShown = true;
  WithDialog([&](HWND dlg) {
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    RECT want{(sw - 800) / 2, (sh - 500) / 2, (sw - 800) / 2 + 800, (sh - 500) / 2 + 500};
    // Placed as it opens: allow the dialog a moment to finish its first layout.
    for (int i = 0; i < 200; ++i) {
      GetWindowRect(dlg, &r);
      if (EqualRect(&r, &want)) break;
      Sleep(10);
    }
    folder = FolderOf(dlg);
    wchar_t text[64] = {};
    SendDlgItemMessageW(dlg, cmb1, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
    filter = Narrow(text);
    HWND readOnly = GetDlgItem(dlg, chx1);
    readOnlyShown = readOnly && IsWindowVisible(readOnly);
    PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  });
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  EXPECT_EQ(r.left, (sw - 800) / 2);
  EXPECT_EQ(r.top, (sh - 500) / 2);
  EXPECT_EQ(r.right - r.left, 800);
  EXPECT_EQ(r.bottom - r.top, 500);
  EXPECT_EQ(folder, Narrow(scriptDir_));
  EXPECT_EQ(filter, "*.lua");
  EXPECT_FALSE(readOnlyShown);
  // Cancelled: the choice is forgotten for this run, the file keeps the last one.
  EXPECT_EQ(state_.settings.savedScript.Get(), "");
  EXPECT_EQ(ReadAll(ini_), iniBefore);
}

TEST_F(ScriptDialogTest, EmptyScriptDirOpensInTheProgramFolder) {
  state_.settings.scriptDir.Set("");
  std::string folder;
  WithDialog([&](HWND dlg) {
    Sleep(100);
    folder = FolderOf(dlg);
    PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_EQ(folder, Narrow(programDir_));
  EXPECT_EQ(state_.settings.savedScript.Get(), "");
}

TEST_F(ScriptDialogTest, ConfirmedChoiceIsKeptAndSavedAtOnce) {
  state_.settings.scriptDir.Set(Narrow(scriptDir_));
  WithDialog([&](HWND dlg) {
    Sleep(200);
    // The file-name box: edt1 in older dialogs, the combo cmb13 in newer ones.
    SendMessageW(dlg, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(script_.c_str()));
    SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(script_.c_str()));
    PostMessageW(dlg, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(state_.settings.savedScript.Get(), Narrow(script_));
  EXPECT_EQ(ReadIniString(state_.settings.iniPath, "设置", "脚本", "<none>"), Narrow(script_));
}

// A settings file that cannot take the choice: the choice holds for the session, and the
// output window says which file and key did not take it.
TEST_F(ScriptDialogTest, AChoiceThatCannotBeSavedSaysSo) {
  state_.settings.scriptDir.Set(Narrow(scriptDir_));
  const std::function<void()> spoil[] = {
      [&] { SetFileAttributesW(ini_.c_str(), FILE_ATTRIBUTE_READONLY); },
      [&] {
        DeleteFileW(ini_.c_str());
        CreateDirectoryW(ini_.c_str(), nullptr);  // a folder where the file should be
      },
  };
  for (const auto& make : spoil) {
    make();
    RecordingFrontEnd out;
    WithDialog(
        [&](HWND dlg) {
          Sleep(200);
          SendMessageW(dlg, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(script_.c_str()));
          SendMessageW(dlg, CDM_SETCONTROLTEXT, cmb13, reinterpret_cast<LPARAM>(script_.c_str()));
          PostMessageW(dlg, WM_COMMAND, IDOK, 0);
        },
        &out);
    EXPECT_EQ(state_.settings.savedScript.Get(), Narrow(script_));
    EXPECT_EQ(out.Logs(),
              std::vector<std::string>{SettingWriteFailure(state_, SettingKey::kScript)});
    ASSERT_FALSE(out.Logs().empty());
    EXPECT_NE(out.Logs().front().find(Narrow(ini_)), std::string::npos);
    EXPECT_NE(out.Logs().front().find("“脚本”"), std::string::npos);
    SetFileAttributesW(ini_.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  RemoveDirectoryW(ini_.c_str());
}

// An always-on-top window across the screen's lower half, as the output window lies on a
// small screen: the dialog's buttons are still the dialog's to click.
TEST_F(ScriptDialogTest, OpensAboveAnAlwaysOnTopWindow) {
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;  // a static control would let the mouse through
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"zorulua.test.cover";
  RegisterClassW(&wc);
  // On a 1080-pixel-high screen the cover spans y 540 to 1080. A centred dialog 500 high ends at
  // 790, which puts its bottom part in the covered half.
  HWND cover = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"cover",
                               WS_POPUP | WS_VISIBLE, 0, sh / 2, sw, sh / 2, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(cover, nullptr);
  HWND under = nullptr;
  WithDialog([&](HWND dlg) {
    HWND ok = GetDlgItem(dlg, IDOK);
    for (int i = 0; i < 200; ++i) {
      RECT r;
      GetWindowRect(ok, &r);
      POINT middle{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      // WindowFromPoint returns the innermost window, here the button itself, so GA_ROOT climbs to
      // the top-level window before the comparison with dlg.
      under = GetAncestor(WindowFromPoint(middle), GA_ROOT);
      // The loop ends early only once the button's middle is in the covered half; higher up,
      // finding the dialog there would prove nothing about the cover.
      if (middle.y > sh / 2 && under == dlg) break;
      Sleep(10);
    }
    EXPECT_EQ(under, dlg) << "the button lies under another window";
    PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  });
  // A window can be destroyed only by the thread that created it, which is this one.
  DestroyWindow(cover);
}
