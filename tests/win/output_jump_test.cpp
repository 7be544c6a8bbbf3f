// A double-click on an output line that names the last Run's script opens the editor at
// that line; the editor here is cmd.exe with a "编辑器跳转" that writes what it was given.
#include <gtest/gtest.h>
#include <windows.h>

#include "output_jump.h"
#include "output_window.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "platform/ui_task.h"
#include "base/file_io.h"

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
    out_ = temp_.File("jump.txt");
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    state_.settings.editorPath.Set(Narrow(system) + "\\cmd.exe");
    state_.settings.editorJump.Set("/c echo {line} {file}> \"" + out_ + "\"");
    state_.scriptPath.Set("C:\\my scripts\\hello.lua");
  }
  void TearDown() override {
    if (HWND h = OutputWindowHandle()) DestroyWindow(h);
    PumpFor(20);
  }
  // Double-clicks the box on the line that holds `what`, `row` rows of text below its top
  // (the lines here are few and, but for the wrapped one, one row each).
  void DoubleClick(const std::string& what, int row = 0) {
    HWND box = OutputBoxHandle();
    ASSERT_TRUE(PumpUntil([&] { return BoxText().find(what) != std::string::npos; }));
    const std::string text = BoxText();
    int line = 0;
    for (std::size_t p = text.find("\r\n"); p != std::string::npos && p < text.find(what);
         p = text.find("\r\n", p + 2))
      ++line;
    HDC dc = GetDC(box);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(box, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    const int height = tm.tmHeight + tm.tmExternalLeading;
    const LPARAM point = MAKELPARAM(10, (line + row) * height + height / 2);
    SendMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(box, WM_LBUTTONUP, 0, point);
    SendMessageW(box, WM_LBUTTONDBLCLK, MK_LBUTTON, point);
    SendMessageW(box, WM_LBUTTONUP, 0, point);
  }
  static std::string BoxText() {
    HWND box = OutputBoxHandle();
    std::wstring w(GetWindowTextLengthW(box) + 1, L'\0');
    w.resize(GetWindowTextW(box, w.data(), static_cast<int>(w.size())));
    return Narrow(w);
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
  testsupport::TempDir temp_;
  OutputWindowOwner output_;  // the window in place while the test runs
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

// A module of the last Run opens as itself, beside the script; a path that only ends like
// one of them is another file.
TEST_F(OutputJumpTest, AModuleOfTheLastRunOpensAtItsLine) {
  state_.projectModules.Set("helper.lua\nui/button.lua");
  OutputLog("运行错误 ui/button.lua:7: attempt to index a nil value (local 'label')");
  OutputLog("\tlib/ui/button.lua:9: in main chunk");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("lib/ui") != std::string::npos; }));
  DoubleClick("lib/ui");
  EXPECT_EQ(Written(1500), "");
  DoubleClick("attempt to index");
  EXPECT_EQ(Written(10000), "7 C:\\my scripts\\ui\\button.lua\r\n");
}

TEST_F(OutputJumpTest, LinesThatNameNoLineOfTheScriptOpenNothing) {
  OutputLog("运行错误 other.lua:5: boom");
  OutputLog("脚本文件:C:\\my scripts\\hello.lua");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("脚本文件") != std::string::npos; }));
  DoubleClick("other.lua");
  DoubleClick("scripts");
  EXPECT_EQ(Written(1500), "");
}

// A line a peer posted without the run's token may name the script as an error would: it is
// shown, and opens nothing; the run's own line below it still does.
TEST_F(OutputJumpTest, APeersLineOpensNothing) {
  OutputPeerLog("[10.0.0.9] 运行错误 hello.lua:7: forged\r\n\thello.lua:8: in main chunk");
  OutputPeerLog("运行错误 hello.lua:9: untokened");
  OutputLog("运行错误 hello.lua:4: real");
  ASSERT_TRUE(PumpUntil([] { return OutputLogText().find("real") != std::string::npos; }));
  DoubleClick("forged");
  DoubleClick("hello.lua:8");
  DoubleClick("untokened");
  EXPECT_EQ(Written(1500), "");
  DoubleClick("real");
  EXPECT_EQ(Written(10000), "4 C:\\my scripts\\hello.lua\r\n");
}

// However the box wraps a line, the whole line between its breaks is what counts.
TEST_F(OutputJumpTest, AWrappedLineCountsWhole) {
  OutputLog("first");
  OutputLog(std::string(300, 'w') + " hello.lua:42: at the end");
  OutputLog("last");
  DoubleClick("first");
  EXPECT_EQ(Written(1500), "") << "a line that names no line of the script";
  DoubleClick("wwww", 1);  // on the long line's second row
  EXPECT_EQ(Written(10000), "42 C:\\my scripts\\hello.lua\r\n");
}

}  // namespace
