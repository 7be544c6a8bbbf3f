// The hotkey texts of "运行热键" and "停止热键".
#include <gtest/gtest.h>

#include "hotkeys.h"

using namespace zorulua;

// Modifiers are compared whole, so any flag beyond those named in the text fails the case. Letters
// and digits use their upper-case character as the key code, so "r" must come back as 'R'.
TEST(ParseHotkey, ModifiersInAnyOrderAndCaseAndOneKey) {
  struct Case {
    const char* text;
    UINT modifiers;
    UINT key;
  };
  const Case cases[] = {
      {"Ctrl+Alt+R", MOD_CONTROL | MOD_ALT, 'R'},
      {"alt + ctrl + r", MOD_CONTROL | MOD_ALT, 'R'},
      {"Shift+Win+7", MOD_SHIFT | MOD_WIN, '7'},
      {"Control+F12", MOD_CONTROL, VK_F12},
      {"F5", 0, VK_F5},  // a function key alone is allowed
      {"f24", 0, VK_F24},
      {"Ctrl+Shift+PageDown", MOD_CONTROL | MOD_SHIFT, VK_NEXT},
      {"Alt+Space", MOD_ALT, VK_SPACE},
  };
  for (const Case& c : cases) {
    std::optional<Hotkey> h = ParseHotkey(c.text);
    // Ends the test here on a failed parse, because the next lines read through the optional.
    ASSERT_TRUE(h.has_value()) << c.text;
    EXPECT_EQ(h->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(h->key, c.key) << c.text;
  }
}

// Rejected too are an empty part ("Ctrl++R"), a repeated modifier, modifiers with no key, and
// function keys outside F1 to F24 or written with a leading zero.
TEST(ParseHotkey, AnythingElseIsNoHotkey) {
  for (const char* text :
       {"", " ", "R",  // a bare letter would be taken from every program
        "Ctrl+", "+R", "Ctrl++R", "Ctrl+Ctrl+R", "Ctrl+Alt", "Hyper+R", "Ctrl+RR", "Ctrl+F0",
        "Ctrl+F25", "Ctrl+F05", "Ctrl+é", "Ctrl+运行", "Ctrl+Alt+R+S"}) {
    EXPECT_FALSE(ParseHotkey(text).has_value()) << "'" << text << "'";
  }
}
