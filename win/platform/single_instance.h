// One toolbar per settings file: a second start for the same file brings the running
// toolbar forward and ends. Toolbars of different folders (different settings files) run
// side by side.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace zorulua {

// The window property a toolbar carries with the key of its settings file, so that a
// second start can tell it from toolbars of other folders.
inline constexpr wchar_t kInstanceProp[] = L"zorulua.instance";

// A key for the settings file at iniPath: the same for every spelling Windows takes for one
// path (letter case), never 0.
std::uintptr_t InstanceKey(const std::string& iniPath);

// True when no other process holds the key: this one then holds it until it ends.
bool ClaimInstance(std::uintptr_t key);

// Brings the toolbar that holds the key to the front (the window it has open, when it
// shows one); waits up to waitMs for it to appear (it may still be starting up). False when
// none was found.
bool BringRunningToolbarForward(std::uintptr_t key, int waitMs);

}  // namespace zorulua
