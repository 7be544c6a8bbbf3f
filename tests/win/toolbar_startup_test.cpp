// Start-up and shutdown of the real process, and the editor start: zorulua.exe copied into a
// fresh folder writes its settings file there on the first run, writes nothing at exit and
// ends with code 0; the editor's path never runs another program.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "toolbar_window.h"
#include "ui_front_end.h"

using namespace zorulua;
namespace fs = std::filesystem;

namespace {

constexpr wchar_t kMarkerVariable[] = L"ZORULUA_TEST_EDITOR_MARKER";

// When this test program is started as the "editor", it only notes how it was started.
struct EditorStandIn {
  EditorStandIn() {
    wchar_t marker[1024];
    DWORD n = GetEnvironmentVariableW(kMarkerVariable, marker, 1024);
    if (n == 0 || n >= 1024) return;
    wchar_t self[1024];
    GetModuleFileNameW(nullptr, self, 1024);
    std::wofstream out(marker);
    out << self << L"\n" << GetCommandLineW() << L"\n";
    out.close();
    ExitProcess(0);
  }
} gEditorStandIn;

fs::path SelfPath() {
  wchar_t self[1024];
  GetModuleFileNameW(nullptr, self, 1024);
  return self;
}

// Waits for the stand-in's note; "" when none came.
std::wstring WaitForMarker(const fs::path& marker, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 50) {
    std::wifstream in(marker);
    std::wstringstream text;
    text << in.rdbuf();
    std::wstring s = text.str();
    if (s.find(L'\n') != std::wstring::npos && s.back() == L'\n') return s;
    Sleep(50);
  }
  return L"";
}

class EditorStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / L"Program Files");
    editor = dir / L"Program Files" / L"editor.exe";
    fs::copy_file(SelfPath(), editor);
    // What a bare command line "...\Program Files\editor.exe" would run first.
    fs::copy_file(SelfPath(), dir / L"Program.exe");
    marker = dir / L"marker.txt";
    SetEnvironmentVariableW(kMarkerVariable, marker.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(kMarkerVariable, nullptr);
    Sleep(200);  // let a stand-in that was started let go of its file
  }
  testsupport::TempDir temp{"editor"};
  const fs::path dir = temp.FsPath();
  fs::path editor, marker;
};

TEST_F(EditorStartTest, PathWithSpacesStartsThatProgramWithOnlyItsQuotedPath) {
  ASSERT_TRUE(StartEditor(Narrow(editor.wstring()), Narrow(dir.wstring())));
  std::wstring note = WaitForMarker(marker);
  ASSERT_FALSE(note.empty()) << "the editor did not start";
  std::wstring started = note.substr(0, note.find(L'\n'));
  EXPECT_EQ(_wcsicmp(started.c_str(), editor.c_str()), 0) << Narrow(started);
  std::wstring commandLine = note.substr(note.find(L'\n') + 1);
  commandLine.pop_back();
  EXPECT_EQ(commandLine, L"\"" + editor.wstring() + L"\"");
}

TEST_F(EditorStartTest, BareNameIsLookedForInTheProgramDirectory) {
  ASSERT_TRUE(StartEditor("editor.exe", Narrow((dir / L"Program Files").wstring())));
  std::wstring note = WaitForMarker(marker);
  ASSERT_FALSE(note.empty());
  EXPECT_NE(note.find(L"editor.exe"), std::wstring::npos);
}

TEST_F(EditorStartTest, NothingStartsWhenTheEditorExistsNowhere) {
  EXPECT_FALSE(StartEditor("sublime_text.exe", Narrow(dir.wstring())));
  EXPECT_FALSE(StartEditor("", Narrow(dir.wstring())));
  EXPECT_FALSE(StartEditor("Program Files", Narrow(dir.wstring())));  // a folder
  EXPECT_TRUE(WaitForMarker(marker, 500).empty());
}

// ---- the real process ------------------------------------------------------------------

struct Found {
  DWORD pid;
  HWND toolbar = nullptr;
  HWND localIpWindow = nullptr;
};

BOOL CALLBACK FindWindowsOf(HWND hwnd, LPARAM lp) {
  auto* f = reinterpret_cast<Found*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != f->pid) return TRUE;
  wchar_t cls[64] = {}, title[64] = {};
  GetClassNameW(hwnd, cls, 64);
  GetWindowTextW(hwnd, title, 64);
  if (wcscmp(cls, L"zorulua") == 0) f->toolbar = hwnd;
  if (wcscmp(title, L"请选择本机IP") == 0) f->localIpWindow = hwnd;
  return TRUE;
}

// Started from another folder, so only the program directory can explain where the
// settings file lands.
PROCESS_INFORMATION Launch(const fs::path& exe) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      fs::temp_directory_path().c_str(), &si, &pi))
    return {};
  CloseHandle(pi.hThread);
  pi.hThread = nullptr;
  return pi;
}

struct Reaper {
  HANDLE process;
  ~Reaper() {
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 99);
    CloseHandle(process);
  }
};

// The window exists from the start of its creation; start-up is over once it is shown.
Found WaitForToolbar(DWORD pid) {
  Found found{pid};
  for (int waited = 0; waited < 30000 && !(found.toolbar && IsWindowVisible(found.toolbar));
       waited += 100) {
    Sleep(100);
    EnumWindows(FindWindowsOf, reinterpret_cast<LPARAM>(&found));
    // A machine with several addresses asks first; closing the window takes the first.
    if (found.localIpWindow) {
      PostMessageW(found.localIpWindow, WM_CLOSE, 0, 0);
      found.localIpWindow = nullptr;
    }
  }
  return found;
}

fs::path CopyOfBuiltToolbar(const fs::path& dir) {
  fs::path built = fs::path(ZORULUA_BINARY_DIR) / "win" / "zorulua.exe";
  fs::copy_file(built, dir / L"zorulua.exe");
  return dir / L"zorulua.exe";
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ToolbarProcess, FirstRunWritesTheSettingsBesideTheExeAndExitWritesNothing) {
  fs::path built = fs::path(ZORULUA_BINARY_DIR) / "win" / "zorulua.exe";
  ASSERT_TRUE(fs::exists(built)) << built.string();
  const testsupport::TempDir temp("程序 目录");
  const fs::path dir = temp.FsPath();
  fs::path exe = dir / L"zorulua.exe";
  fs::copy_file(built, exe);
  fs::path ini = dir / L"脚本编辑工具条.ini";

  PROCESS_INFORMATION pi = Launch(exe);
  ASSERT_NE(pi.hProcess, nullptr);
  // Whatever fails below, the toolbar does not outlive the test (it holds the output pipe).
  Reaper reaper{pi.hProcess};
  Found found = WaitForToolbar(pi.dwProcessId);
  ASSERT_NE(found.toolbar, nullptr) << "no toolbar window appeared";
  RECT r;
  GetWindowRect(found.toolbar, &r);
  EXPECT_EQ(r.top, -7);
  EXPECT_TRUE(IsWindowVisible(found.toolbar));

  ASSERT_TRUE(fs::exists(ini)) << "no settings file beside the exe";
  std::string first = ReadAll(ini);
  // The file is in code page 936.
  std::wstring text(first.size(), L'\0');
  text.resize(static_cast<std::size_t>(
      MultiByteToWideChar(936, 0, first.data(), static_cast<int>(first.size()), text.data(),
                          static_cast<int>(text.size()))));
  std::size_t at = text.find(L"[设置]");
  EXPECT_NE(at, std::wstring::npos);
  for (const wchar_t* key : {L"\n编辑器=sublime_text.exe", L"\n脚本=", L"\n设备=", L"\n脚本目录=",
                             L"\n编辑器名称=Sublime Text"}) {
    std::size_t next = text.find(key, at);
    EXPECT_NE(next, std::wstring::npos) << Narrow(key) << " in order";
    at = next == std::wstring::npos ? at : next;
  }
  std::wstring dirLine = L"\n脚本目录=" + dir.wstring();
  EXPECT_NE(text.find(dirLine), std::wstring::npos) << "the program directory";
  auto when = fs::last_write_time(ini);

  PostMessageW(found.toolbar, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1234;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ReadAll(ini), first);
  EXPECT_EQ(fs::last_write_time(ini), when);
}

int ToolbarsOf(DWORD pid) {
  struct Count {
    DWORD pid;
    int n = 0;
  } count{pid};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Count*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[32] = {};
        GetClassNameW(hwnd, cls, 32);
        if (owner == c->pid && wcscmp(cls, L"zorulua") == 0) ++c->n;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.n;
}

// One toolbar per settings file: a second start of the same program folder brings the first
// toolbar forward and ends at once; a copy in another folder has a file of its own and runs.
TEST(ToolbarProcess, SecondStartForTheSameSettingsBringsTheFirstForwardAndEnds) {
  const testsupport::TempDir temp("一个实例"), otherTemp("另一个");
  const fs::path dir = temp.FsPath(), other = otherTemp.FsPath();
  fs::path exe = CopyOfBuiltToolbar(dir);
  PROCESS_INFORMATION first = Launch(exe);
  ASSERT_NE(first.hProcess, nullptr);
  Reaper firstReaper{first.hProcess};
  Found found = WaitForToolbar(first.dwProcessId);
  ASSERT_NE(found.toolbar, nullptr);

  // Something else in front, as when the user starts the program again from Explorer.
  HWND elsewhere = CreateWindowExW(0, L"STATIC", L"another program", WS_POPUP | WS_VISIBLE, 0, 300,
                                   200, 100, nullptr, nullptr, nullptr, nullptr);
  SetForegroundWindow(elsewhere);

  PROCESS_INFORMATION second = Launch(exe);
  ASSERT_NE(second.hProcess, nullptr);
  Reaper secondReaper{second.hProcess};
  ASSERT_EQ(WaitForSingleObject(second.hProcess, 10000), WAIT_OBJECT_0) << "the second stays";
  DWORD code = 1234;
  GetExitCodeProcess(second.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ToolbarsOf(second.dwProcessId), 0);
  EXPECT_EQ(GetForegroundWindow(), found.toolbar) << "the running toolbar was not brought forward";
  EXPECT_EQ(WaitForSingleObject(first.hProcess, 0), WAIT_TIMEOUT) << "the first one ended";
  DestroyWindow(elsewhere);

  // Another folder, another settings file: its own toolbar.
  PROCESS_INFORMATION third = Launch(CopyOfBuiltToolbar(other));
  ASSERT_NE(third.hProcess, nullptr);
  Reaper thirdReaper{third.hProcess};
  EXPECT_NE(WaitForToolbar(third.dwProcessId).toolbar, nullptr);

  for (DWORD pid : {first.dwProcessId, third.dwProcessId}) {
    Found f{pid};
    EnumWindows(FindWindowsOf, reinterpret_cast<LPARAM>(&f));
    if (f.toolbar) PostMessageW(f.toolbar, WM_CLOSE, 0, 0);
  }
  EXPECT_EQ(WaitForSingleObject(first.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(third.hProcess, 20000), WAIT_OBJECT_0);
}

}  // namespace
