// A double-click on an output line that names the last Run's script opens the editor at
// that line; the editor here is cmd.exe with a "编辑器跳转" that writes what it was given.
#include <gtest/gtest.h>
#include <windows.h>

#include "output_jump.h"
#include "output_window.h"
#include "support/window_driver.h"
#include "ui_task.h"
#include "util/file_io.h"

using namespace zorulua;
using namespace testsupport;

namespace {

class OutputJumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUiTasks();
    SetOutputWindowState(&state_);
    ShowOutputWindow(true);
    ASSERT_NE(OutputBoxHandle(), nullptr);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    out_ = Narrow(temp) + "zorulua_jump_" + std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileW(Widen(out_).c_str());
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    state_.settings.editorPath = Narrow(system) + "\\cmd.exe";
    state_.settings.editorJump = "/c echo {line} {file}> \"" + out_ + "\"";
    state_.scriptPath.Set("C:\\my scripts\\hello.lua");
  }
  void TearDown() override {
    if (HWND h = OutputWindowHandle()) DestroyWindow(h);
    PumpFor(20);
    DeleteFileW(Widen(out_).c_str());
  }
  // Double-clicks the box on the first character of `what`.
  void DoubleClick(const std::string& what) {
    HWND box = OutputBoxHandle();
    const std::wstring text = Widen(OutputLogText());
    const std::size_t at = text.find(Widen(what));
    ASSERT_NE(at, std::wstring::npos) << what;
    SendMessageW(box, EM_SCROLLCARET, 0, 0);
    SendMessageW(box, EM_SETSEL, at, at);
    SendMessageW(box, EM_SCROLLCARET, 0, 0);
    const LRESULT pos = SendMessageW(box, EM_POSFROMCHAR, at, 0);
    const LPARAM point = MAKELPARAM(LOWORD(pos) + 2, HIWORD(pos) + 3);
    SendMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(box, WM_LBUTTONUP, 0, point);
    SendMessageW(box, WM_LBUTTONDBLCLK, MK_LBUTTON, point);
    SendMessageW(box, WM_LBUTTONUP, 0, point);
  }
  std::string Written(int waitMs) {
    std::string got;
    PumpUntil(
        [&] {
          got.clear();
          ReadFileBytes(out_, got);
          return got.find('\n') != std::string::npos;
        },
        waitMs);
    return got;
  }
  AppState state_;
  std::string out_;
};

TEST_F(OutputJumpTest, DoubleClickOnATracebackLineOpensTheEditorThere) {
  OutputLog("启动脚本成功");
  OutputLog(
      "运行错误 hello.lua:11: attempt to index a nil value (global 'x')\r\nstack traceback:\r\n"
      "\thello.lua:3: in function <hello.lua:2>\r\n\thello.lua:11: in main chunk");
  OutputLog("脚本运行结束");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("脚本运行结束") != std::string::npos; }));
  DoubleClick("in function <hello");
  EXPECT_EQ(Written(10000), "3 C:\\my scripts\\hello.lua\r\n");
}

TEST_F(OutputJumpTest, LinesThatNameNoLineOfTheScriptOpenNothing) {
  OutputLog("运行错误 other.lua:5: boom");
  OutputLog("脚本文件:C:\\my scripts\\hello.lua");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("脚本文件") != std::string::npos; }));
  DoubleClick("other.lua");
  DoubleClick("scripts");
  EXPECT_EQ(Written(1500), "");
}

// However the box wraps a line, the whole line between its breaks is what counts.
TEST_F(OutputJumpTest, OutputLineAtIsTheWholeLine) {
  const std::string longLine = std::string(300, 'w') + " hello.lua:42: at the end";
  OutputLog("first");
  OutputLog(longLine);
  OutputLog("last");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("last") != std::string::npos; }));
  HWND box = OutputBoxHandle();
  const std::string text = OutputLogText();
  const auto index = [&](const std::string& what) {
    return static_cast<DWORD>(Widen(text.substr(0, text.find(what))).size());
  };
  EXPECT_GT(SendMessageW(box, EM_GETLINECOUNT, 0, 0), 4);  // the long line wraps
  EXPECT_TRUE(OutputLineAt(box, index("hello.lua:42")).ends_with(longLine));
  EXPECT_TRUE(OutputLineAt(box, index("first")).ends_with("]first"));
  EXPECT_TRUE(OutputLineAt(box, index("last")).ends_with("]last"));
  EXPECT_EQ(OutputLineAt(box, 1u << 30), "");
}

}  // namespace
