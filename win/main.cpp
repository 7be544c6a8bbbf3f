// zorulua.exe: the toolbar process. No arguments, no environment.
#include <windows.h>

#include "app/app_state.h"
#include "kit/image_button_kit.h"
#include "toolbar_window.h"
#include "ui_task.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace zorulua;
  // Both live until the process ends: detached workers may still be reading them while it
  // does, so neither is ever destroyed.
  auto* state = new AppState;
  auto* toolbar = new Toolbar(*state);

  KitStartup();
  InitUiTasks();
  if (!CreateToolbarWindow(*toolbar)) ExitProcess(1);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The toolbar's shutdown has waited for the monitor; ending here stops every other
  // thread before anything is torn down.
  ExitProcess(0);
}
