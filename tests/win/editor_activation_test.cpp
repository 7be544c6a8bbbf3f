// Finding the editor among real top-level windows that the test makes, and reading the
// script path from its title.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "editor_activation.h"
#include "support/window_driver.h"

using namespace zorulua;
using namespace testsupport;

namespace {

const wchar_t* TestClass() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"zorulua.test.editor";
    RegisterClassW(&wc);
    return wc.lpszClassName;
  }();
  return name;
}

// A hidden top-level window, placed at the top of the stacking order; destroyed with the
// object. Always-on-top, so that windows of other test programs running beside this one stay
// below it.
struct TestWindow {
  explicit TestWindow(const std::string& title, bool visible = false) {
    hwnd = CreateWindowExW(WS_EX_TOPMOST, TestClass(), Widen(title).c_str(),
                           WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 100, 100, 300, 200,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  ~TestWindow() { DestroyWindow(hwnd); }
  HWND hwnd;
};

std::string ActivateWith(const std::string& piece, const std::string& saved) {
  AppState state;
  state.settings.editorTitle.Set(piece);
  state.settings.savedScript.Set(saved);
  return ActivateEditor(state);
}

}  // namespace

TEST(FindEditorWindow, MatchesAPieceOfTheTitle) {
  struct Case {
    std::string title, piece;
    bool found;
  } cases[] = {
      {"D:\\work\\main.lua - Sublime Text", "Sublime Text", true},
      {"x.lua - Sublime Text", "SUBLIME", true},  // both sides lowered
      {"x.lua - SUBLIME TEXT", "sublime text", true},
      {"D:\\脚本\\主程序.lua - 编辑器", "编辑器", true},
      {"D:\\脚本\\a.lua - 编辑器ABC", "编辑器abc", true},  // ASCII lowered beside Chinese
      {"Äditor zr1", "äditor zr1", false},                 // only A to Z are lowered
      {"Sublime Tex", "Sublime Text", false},
  };
  for (const auto& c : cases) {
    TestWindow w(c.title);
    HWND found = FindEditorWindow(c.piece);
    if (c.found) {
      EXPECT_EQ(found, w.hwnd) << c.title << " / " << c.piece;
    } else {
      EXPECT_EQ(found, nullptr) << c.title << " / " << c.piece << " found " << WindowTitle(found);
    }
  }
}

TEST(FindEditorWindow, EmptyPieceMatchesTheFirstWindowWithATitle) {
  TestWindow titled("zr titled window");
  TestWindow untitled("");  // now above it, and skipped
  HWND found = FindEditorWindow("");
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, untitled.hwnd);
  EXPECT_FALSE(WindowTitle(found).empty());
}

TEST(FindEditorWindow, EarlierInTheStackingOrderWins) {
  TestWindow a("C:\\a.lua - Sublime Text");
  TestWindow b("C:\\b.lua - Sublime Text");  // created later, so on top
  EXPECT_EQ(FindEditorWindow("Sublime Text"), b.hwnd);
  EXPECT_EQ(ActivateWith("Sublime Text", ""), "C:\\b.lua");
  SetWindowPos(a.hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_EQ(FindEditorWindow("Sublime Text"), a.hwnd);
  EXPECT_EQ(ActivateWith("Sublime Text", ""), "C:\\a.lua");
}

TEST(ActivateEditor, ReadsTheLuaPathOrFallsBackToTheSavedScript) {
  const std::string longDir(300, 'd');
  struct Case {
    std::string title, piece, saved, expected;
  } cases[] = {
      {"D:\\work\\main.lua - Sublime Text", "Sublime Text", "E:\\saved.lua", "D:\\work\\main.lua"},
      {"D:\\WORK\\MAIN.LUA - Sublime Text", "Sublime Text", "", "D:\\WORK\\MAIN.LUA"},
      {"d:\\work\\main.Lua - Sublime Text", "Sublime Text", "", "d:\\work\\main.Lua"},
      // From the first drive letter to the last ".lua".
      {"C:\\a.lua - C:\\b.lua - Sublime Text", "Sublime Text", "", "C:\\a.lua - C:\\b.lua"},
      {"untitled - Sublime Text", "Sublime Text", "E:\\saved.lua", "E:\\saved.lua"},
      {"untitled - Sublime Text", "Sublime Text", "", ""},
      {"x.lua - Sublime Text", "SUBLIME", "E:\\saved.lua", "E:\\saved.lua"},  // no drive
      {"D:\\脚本\\主程序.lua - 编辑器 Sublime Text", "Sublime Text", "", "D:\\脚本\\主程序.lua"},
      {"D:\\脚本\\主程序.lua • 编辑器", "编辑器", "", "D:\\脚本\\主程序.lua"},
      // A path that ends far beyond the 255th byte of the title is still read whole.
      {"D:\\" + longDir + "\\长路径\\x.lua - Sublime Text", "Sublime Text", "E:\\saved.lua",
       "D:\\" + longDir + "\\长路径\\x.lua"},
  };
  for (const auto& c : cases) {
    TestWindow w(c.title);
    EXPECT_EQ(ActivateWith(c.piece, c.saved), c.expected) << c.title;
  }
}

TEST(ActivateEditor, NoEditorWindowGivesTheSavedScript) {
  EXPECT_EQ(ActivateWith("no such editor zr-4711", "E:\\saved.lua"), "E:\\saved.lua");
  EXPECT_EQ(ActivateWith("no such editor zr-4711", ""), "");
}

TEST(ActivateEditor, RestoresAMinimisedEditorAndBringsItForward) {
  TestWindow other("zr other window", true);
  TestWindow editor("D:\\w\\m.lua - Sublime Text", true);
  ShowWindow(editor.hwnd, SW_MINIMIZE);
  SetForegroundWindow(other.hwnd);
  PumpFor(100);
  ASSERT_TRUE(IsIconic(editor.hwnd));

  EXPECT_EQ(ActivateWith("Sublime Text", ""), "D:\\w\\m.lua");
  EXPECT_EQ(GetForegroundWindow(), editor.hwnd);
  EXPECT_FALSE(IsIconic(editor.hwnd));
}

TEST(ActivateEditor, WorksFromAWorkerThread) {
  TestWindow w("D:\\work\\main.lua - Sublime Text");
  std::string result;
  std::thread([&] { result = ActivateWith("Sublime Text", ""); }).join();
  EXPECT_EQ(result, "D:\\work\\main.lua");
}
