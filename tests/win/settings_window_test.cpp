// The window "设置", driven from a second thread: hotkeys checked as typed, OK writes only
// what changed (in the file's own encoding), Cancel nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/settings.h"
#include "base/codecs.h"
#include "settings_window.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"

using namespace zorulua;
using namespace testsupport;

namespace {

// Each test encodes this text its own way before writing it. It has no line for the rerun hotkey,
// so saving one has to add a line.
const std::string kFile =
    "[设置]\r\n编辑器=sublime_text.exe\r\n脚本=\r\n设备=10.0.0.9\r\n脚本目录=D:\\脚本\r\n"
    "编辑器名称=Sublime Text\r\n";

// Runs the window on this thread and drive(window) on another; closes it in the end
// whatever drive did. Returns the keys that the applied hook was given.
std::vector<SettingKey> RunWindow(AppState& state, const std::function<void(HWND)>& drive) {
  std::vector<SettingKey> applied;
  SettingsWindowHooks hooks;
  // Stays empty when the hook is never called, which is how the Cancel test sees that nothing was
  // applied.
  hooks.applied = [&](const std::vector<SettingKey>& keys) { applied = keys; };
  std::atomic<bool> seen{false};
  std::thread driver([&] {
    HWND hwnd = WaitForWindow(L"zorulua.settingswindow", L"设置");
    if (!hwnd) return;
    seen = true;
    drive(hwnd);
    // Without this, a drive that leaves the window open would keep the modal call below from
    // returning, and the join would never be reached.
    if (IsWindow(hwnd)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  // Blocks this thread until the window closes, so everything that acts on the window has to come
  // from the driver thread.
  RunSettingsWindowModal(nullptr, state, hooks);
  driver.join();
  EXPECT_TRUE(seen) << "the window never showed";
  return applied;
}

void Type(HWND hwnd, SettingKey key, const std::string& text) {
  // SendMessageW returns only after the box has handled the text, so the temporary wide string
  // lives long enough and callers can check the OK button straight away.
  SendMessageW(GetDlgItem(hwnd, SettingsFieldId(key)), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(Widen(text).c_str()));
}

}  // namespace

TEST(SettingsWindow, HotkeysCheckedAsTypedAndOkWritesOnlyWhatChanged) {
  TempDir dir;
  WriteRaw(dir.File(kSettingsFileName), Utf8ToAnsi(kFile));
  AppState state;
  LoadSettings(state, dir.Path());
  const auto applied = RunWindow(state, [](HWND hwnd) {
    HWND ok = GetDlgItem(hwnd, IDOK);
    EXPECT_EQ(WindowTitle(GetDlgItem(hwnd, SettingsFieldId(SettingKey::kEditorTitle))),
              "Sublime Text");
    EXPECT_EQ(WindowTitle(GetDlgItem(hwnd, SettingsFieldId(SettingKey::kDevice))), "10.0.0.9");
    EXPECT_TRUE(IsWindowEnabled(ok));
    // The last row must be a good one: F5 stays in the box and is what OK saves further down.
    const struct {
      const char* text;
      bool good;
    } typed[] = {{"Ctrl+", false}, {"R", false},       {"Ctrl+Alt+R", true},
                 {"", true},       {"Hyper+R", false}, {"F5", true}};
    for (const auto& t : typed) {
      Type(hwnd, SettingKey::kRerunHotkey, t.text);
      EXPECT_EQ(IsWindowEnabled(ok) != FALSE, t.good) << t.text;
    }
    Type(hwnd, SettingKey::kOutputLines, "5");
    EXPECT_FALSE(IsWindowEnabled(ok));
    // Emptied again, the field allows OK and equals what the file holds, so it appears neither in
    // the applied keys nor in the written text.
    Type(hwnd, SettingKey::kOutputLines, "");
    Type(hwnd, SettingKey::kEditorTitle, "Notepad++");
    PressButton(ok);
    // Waits for OK to finish closing the window, so that RunWindow does not post its own WM_CLOSE
    // in the middle.
    WaitFor([&] { return !IsWindow(hwnd); });
  });
  // The title comes first although the hotkey was typed first: the list does not follow the order
  // of typing.
  EXPECT_EQ(applied, (std::vector<SettingKey>{SettingKey::kEditorTitle, SettingKey::kRerunHotkey}));
  // The title changes on its own line, the new hotkey goes at the end, and the other lines keep
  // their bytes.
  EXPECT_EQ(ReadRaw(state.settings.iniPath),
            Utf8ToAnsi("[设置]\r\n编辑器=sublime_text.exe\r\n脚本=\r\n设备=10.0.0.9\r\n"
                       "脚本目录=D:\\脚本\r\n编辑器名称=Notepad++\r\n重新运行热键=F5\r\n"));
  EXPECT_EQ(state.settings.editorTitle.Get(), "Notepad++");
  EXPECT_EQ(state.settings.rerunHotkey, "F5");
}

TEST(SettingsWindow, CancelWritesNothing) {
  TempDir dir;
  const std::string utf8 = "\xEF\xBB\xBF" + kFile;  // a file the user saved as UTF-8
  WriteRaw(dir.File(kSettingsFileName), utf8);
  AppState state;
  LoadSettings(state, dir.Path());
  const auto applied = RunWindow(state, [](HWND hwnd) {
    Type(hwnd, SettingKey::kEditorTitle, "Notepad++");
    // With the title above, two fields now differ from the file when Cancel arrives.
    SendMessageW(GetDlgItem(hwnd, SettingsFieldId(SettingKey::kTimeFormat)), BM_SETCHECK,
                 BST_CHECKED, 0);
    PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
    WaitFor([&] { return !IsWindow(hwnd); });
  });
  EXPECT_TRUE(applied.empty());
  // Compared byte for byte, so a lost byte order mark or a change of encoding would fail too.
  EXPECT_EQ(ReadRaw(state.settings.iniPath), utf8);
  EXPECT_EQ(state.settings.editorTitle.Get(), "Sublime Text");
}
