// The toolbar window "脚本编辑工具栏": a borderless always-on-top bar of six image buttons at
// the top edge of the screen. Its creation runs the start-up sequence, its destruction the
// shutdown.
#pragma once
#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/application.h"
#include "phone/device_request.h"
#include "phone/front_end.h"
#include "phone/phone_group.h"
#include "phone/run_session.h"
#include "controls/image_button_kit.h"
#include "phone/log_listener.h"
#include "output_window.h"
#include "platform/worker_dialogs.h"
#include "ui_front_end.h"

namespace zorulua {

inline constexpr wchar_t kToolbarClass[] = L"zorulua";
inline constexpr wchar_t kToolbarCaption[] = L"脚本编辑工具栏";
// Pixel figures at 96 DPI; the window scales them to its monitor's DPI.
inline constexpr int kToolbarWidth = 265;
inline constexpr int kToolbarHeight = 52;
inline constexpr int kToolbarTop = -7;
inline constexpr std::size_t kButtonCount = kToolbarButtonCount;
// The hotkeys' ids (WM_HOTKEY): Run's and Stop's are their buttons' numbers.
inline constexpr int kRerunHotkeyId = static_cast<int>(kButtonCount) + 1;

// The six shape boxes the buttons sit in, client pixels.
struct ButtonBox {
  int left, top, width, height;
};
inline constexpr std::array<ButtonBox, kButtonCount> kButtonBoxes = {{{24, 8, 37, 40},
                                                                      {60, 8, 37, 40},
                                                                      {96, 8, 37, 40},
                                                                      {132, 8, 37, 40},
                                                                      {168, 8, 37, 40},
                                                                      {204, 8, 37, 40}}};

inline constexpr const char* kNoLogPortNote = "无法打开日志端口,收不到脚本的日志";
// The local-address window closed without a choice; the address taken follows.
inline constexpr const char* kNoLocalIpChosenNote = "未选择本机IP，已使用 ";

// What the process entry fixes and a test may change.
struct ToolbarOptions {
  std::string programDir;  // empty: the folder of the executable
  bool quitOnDestroy = true;
  bool show = true;
  bool startupPoll = true;
  int shutdownWaitLimitMs = 15000;  // a monitor stuck past this no longer holds the exit
  DeviceChannel channel;
  std::function<std::vector<std::string>()> localIps;    // default LocalIpList
  std::function<std::string(HWND owner)> chooseLocalIp;  // default the modal window
  std::uintptr_t instanceKey = 0;  // InstanceKey of the settings file; 0: none carried
};

struct Toolbar;
using ToolbarCommandRoutine = void (*)(Toolbar&);

// The front-end's record: the toolbar's window, the kit's objects, the output window and the
// application (state, settings, workers, group, listener). It is made before the window; its
// end (or the window's) joins every worker before anything they use goes.
struct Toolbar {
  explicit Toolbar(ToolbarOptions options = {});
  ~Toolbar();
  Toolbar(const Toolbar&) = delete;
  Toolbar& operator=(const Toolbar&) = delete;

  ToolbarOptions options;
  HWND window = nullptr;
  UiHost host;
  std::array<ImageButton, kButtonCount> buttons;
  WorkerDialogs dialogs;  // the workers' dialogs, closed at the end so they can be joined
  OutputWindowOwner output;
  Application app;  // keeps `ui` only; made before it
  AppState& state;
  RunSession& session;  // the chosen phone's run, followed by the run-state monitor
  PhoneGroup& group;    // Run and Stop go to it: the chosen phone and "设备组"
  ToolbarFrontEnd ui;
  std::array<ToolbarCommandRoutine, kButtonCount> commands{};  // from kToolbarCommands

  // Lines of start-up that found no output window yet; shown when it first opens.
  void AddStartupNote(const std::string& line);
  void FlushStartupNotes();

 private:
  std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

bool RegisterToolbarClass();
// Creates the toolbar (start-up runs inside) and shows it. nullptr on failure.
HWND CreateToolbarWindow(Toolbar& toolbar);

void ToolbarStartup(Toolbar& toolbar);
// The start-up's steps that nothing shown waits for (the log listener, the program icon, the
// first run-state poll), once the window has been shown: ToolbarStartup posts them.
void ToolbarStartupAfterShow(Toolbar& toolbar);
// The hotkeys of the settings ("运行热键", "停止热键", "重新运行热键") registered anew, and
// the Run and Stop tooltips naming theirs; one that is not understood or that another
// program holds gives one line in the output window.
void RegisterToolbarHotkeys(Toolbar& toolbar);
void ToolbarShutdown(Toolbar& toolbar);
// Closes the workers' dialogs and joins every worker (Application::Shutdown).
void EndWorkers(Toolbar& toolbar);

// Starts the editor named by the settings: as written, else in the program directory.
// The path is the program name and, quoted, the command line, followed by arguments when
// there are some. True when started.
bool StartEditor(const std::string& editorPath, const std::string& programDir,
                 const std::string& arguments = "");

// The kit's click handler for the toolbar: commands of image buttons by button.
void DispatchToolbarClick(Toolbar& toolbar, HWND hostWindow, ControlId controlId, WPARAM wp,
                          LPARAM lp, ControlKind controlKind);

// The six commands, one row per button in button order.
struct ToolbarCommand {
  ToolbarButton number;
  const char* name;
  int picture;  // resource number of the button's picture
  const wchar_t* tooltip;
  ToolbarCommandRoutine run;
};
extern const std::array<ToolbarCommand, kButtonCount> kToolbarCommands;

}  // namespace zorulua
