// The window "设置": every key of the settings file's section "设置" with a label that says
// what it does, so that nobody has to edit the file by hand.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/settings.h"

namespace zorulua {

struct SettingsWindowHooks {
  // The device window, modal over owner; it saves "设备" and "设备组" itself.
  std::function<void(HWND owner)> chooseDevice;
  // After OK wrote the keys named: what is not read at each use (the hotkeys) follows.
  std::function<void(const std::vector<SettingKey>& written)> applied;
};

// Shows the window modally over owner and returns when it has closed. OK writes the keys
// the user changed, and only those (SaveChangedSettings); Cancel, Esc and the close box
// write nothing.
void RunSettingsWindowModal(HWND owner, AppState& state, const SettingsWindowHooks& hooks);

// The control id of the key's field in the window (0 for a key it does not show).
int SettingsFieldId(SettingKey id);

// Whether a hotkey field's text is acceptable: empty (no hotkey) or one ParseHotkey reads.
bool HotkeyFieldValid(const std::string& text);

}  // namespace zorulua
