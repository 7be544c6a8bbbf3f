// zorulua.exe: the toolbar process. No arguments, no environment.
#include <windows.h>

#include <memory>

#include "app/app_state.h"
#include "app/settings.h"
#include "controls/image_button_kit.h"
#include "platform/single_instance.h"
#include "local_ips_ahead.h"
#include "toolbar_window.h"
#include "platform/ui_task.h"
#include "base/file_io.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace zorulua;
  // One toolbar per settings file: a second start for the same one brings the running
  // toolbar forward instead of stacking an invisible twin on it that shares the file.
  const std::uintptr_t key =
      InstanceKey(ProgramDirectory() + "\\" + std::string(kSettingsFileName));
  if (!ClaimInstance(key)) {
    BringRunningToolbarForward(key, 5000);
    return 0;
  }

  ToolbarOptions options;
  options.instanceKey = key;
  auto toolbar = std::make_unique<Toolbar>(std::move(options));
  ListLocalIpsAhead();

  KitStartup();
  InitUiTasks();
  if (!CreateToolbarWindow(*toolbar)) return 1;

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The toolbar's shutdown has waited for the monitor and joined every worker: what is left
  // goes in order, the output window with the toolbar.
  toolbar.reset();
  return 0;
}
