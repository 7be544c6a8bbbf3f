// Not a test by itself: the Linux end-to-end test runs this program inside the toolbar's
// Wine prefix to read what the output window shows (another process's edit box answers
// WM_GETTEXT). Without the variable it has nothing to look at.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "controls/log_view.h"
#include "ui_front_end.h"

namespace {

BOOL CALLBACK FindOutputWindow(HWND hwnd, LPARAM lp) {
  wchar_t title[128] = {};
  GetWindowTextW(hwnd, title, 128);
  if (std::wstring(title).rfind(L"输出窗口", 0) == 0 && IsWindowVisible(hwnd)) {
    *reinterpret_cast<HWND*>(lp) = hwnd;
    return FALSE;
  }
  return TRUE;
}

TEST(ToolbarProbe, WriteTheOutputWindowsText) {
  wchar_t path[1024];
  DWORD n = GetEnvironmentVariableW(L"ZORULUA_PROBE_OUTPUT", path, 1024);
  if (n == 0 || n >= 1024) GTEST_SKIP() << "run by the end-to-end test";
  HWND window = nullptr;
  EnumWindows(FindOutputWindow, reinterpret_cast<LPARAM>(&window));
  std::wstring caption, text;
  if (window) {
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    caption = title;
    if (HWND box = FindWindowExW(window, nullptr, zorulua::kLogViewClass, nullptr)) {
      DWORD_PTR length = 0;
      SendMessageTimeoutW(box, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, 5000, &length);
      text.resize(length + 1);
      DWORD_PTR got = 0;
      SendMessageTimeoutW(box, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                          SMTO_BLOCK, 5000, &got);
      text.resize(got);
    }
  }
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << zorulua::Narrow(caption) << "\n" << zorulua::Narrow(text);
}

}  // namespace
