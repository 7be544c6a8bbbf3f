// What the toolbar offers besides its six buttons: the menu of a right-click on the bar
// (重新运行, 设置…, 打开脚本所在文件夹, 关于) and the Rerun that its hotkey starts too.
#pragma once
#include <windows.h>

#include "toolbar_window.h"

namespace zorulua {

// The menu's items, in order, as command ids.
enum ToolbarMenuItem : UINT {
  kMenuRerun = 1,
  kMenuSettings = 2,
  kMenuOpenFolder = 3,
  kMenuAbout = 4,
};

// Pops the menu up at a screen point (the menu key gives (-1, -1): under the bar's left
// edge) and carries out the item chosen.
void ShowToolbarMenu(Toolbar& toolbar, POINT screen);
void RunToolbarMenuItem(Toolbar& toolbar, UINT item);

// Stop, and Run once the phone answered; Run when no script runs. As the Run button, it
// shows the output window, sets its caption and empties it first.
void RerunCommand(Toolbar& toolbar);

}  // namespace zorulua
