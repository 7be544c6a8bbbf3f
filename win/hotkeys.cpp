#include "hotkeys.h"

#include <array>
#include <cctype>
#include <string_view>

#include "base/ascii_text.h"

namespace zorulua {
namespace {

struct Named {
  const char* name;
  UINT value;
};

// Two spellings share one flag, so "ctrl+control+a" is refused as a repeat just like
// "ctrl+ctrl+a".
constexpr std::array<Named, 6> kModifiers = {{{"ctrl", MOD_CONTROL},
                                              {"control", MOD_CONTROL},
                                              {"alt", MOD_ALT},
                                              {"shift", MOD_SHIFT},
                                              {"win", MOD_WIN},
                                              {"windows", MOD_WIN}}};

constexpr std::array<Named, 17> kKeys = {{{"space", VK_SPACE},
                                          {"enter", VK_RETURN},
                                          {"return", VK_RETURN},
                                          {"tab", VK_TAB},
                                          {"esc", VK_ESCAPE},
                                          {"escape", VK_ESCAPE},
                                          {"insert", VK_INSERT},
                                          {"delete", VK_DELETE},
                                          {"home", VK_HOME},
                                          {"end", VK_END},
                                          {"pageup", VK_PRIOR},
                                          {"pagedown", VK_NEXT},
                                          {"up", VK_UP},
                                          {"down", VK_DOWN},
                                          {"left", VK_LEFT},
                                          {"right", VK_RIGHT},
                                          {"pause", VK_PAUSE}}};

// The key's code; 0 when it names none. *function: F1 to F24.
UINT KeyCode(const std::string& name, bool* function) {
  *function = false;
  // The name must be lowercase and not empty, as ParseHotkey ensures. Letters and digits have
  // their uppercase ASCII codes as virtual keys: "r" gives 'R'.
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<UINT>('A' + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<UINT>(c);
    return 0;
  }
  // At most two digits get through, so std::stoi can neither throw nor overflow.
  if (name[0] == 'f' && name.size() <= 3 && std::isdigit(static_cast<unsigned char>(name[1])) &&
      (name.size() == 2 || std::isdigit(static_cast<unsigned char>(name[2])))) {
    // Refuses a leading zero; "f05" would otherwise pass as F5.
    if (name[1] == '0') return 0;
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) {
      *function = true;
      // The F key codes are consecutive: "f12" gives VK_F1 + 11.
      return static_cast<UINT>(VK_F1 + n - 1);
    }
    return 0;
  }
  for (const Named& k : kKeys)
    if (name == k.name) return k.value;
  return 0;
}

}  // namespace

std::optional<Hotkey> ParseHotkey(const std::string& text) {
  std::string_view rest = text;
  Hotkey hotkey;
  bool function = false;
  for (;;) {
    std::size_t plus = rest.find('+');
    std::string part = AsciiLower(TrimAscii(rest.substr(0, plus), " \t"));
    if (part.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      // The last part is the key.
      hotkey.key = KeyCode(part, &function);
      if (!hotkey.key) return std::nullopt;
      break;
    }
    UINT modifier = 0;
    for (const Named& m : kModifiers)
      if (part == m.name) modifier = m.value;
    if (!modifier || (hotkey.modifiers & modifier)) return std::nullopt;
    hotkey.modifiers |= modifier;
    rest.remove_prefix(plus + 1);
  }
  if (!hotkey.modifiers && !function) return std::nullopt;
  return hotkey;
}

}  // namespace zorulua
