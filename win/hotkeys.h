// The optional global hotkeys of Run and Stop ("运行热键", "停止热键"): texts such as
// "Ctrl+Alt+R" turned into what RegisterHotKey takes.
#pragma once
#include <windows.h>

#include <optional>
#include <string>

namespace zorulua {

struct Hotkey {
  UINT modifiers = 0;  // MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_WIN
  UINT key = 0;        // virtual-key code
  bool operator==(const Hotkey&) const = default;
};

// Modifiers ("Ctrl", "Alt", "Shift", "Win", in any order and case) and one key joined by
// "+", spaces around the parts allowed. Keys: a letter, a digit, F1 to F24, or one of Space,
// Enter, Tab, Esc, Insert, Delete, Home, End, PageUp, PageDown, Up, Down, Left, Right,
// Pause. At least one modifier unless the key is F1 to F24 (a bare letter taken from every
// program would make that letter untypable). nullopt for anything else, the empty text
// included.
std::optional<Hotkey> ParseHotkey(const std::string& text);

}  // namespace zorulua
