// Placeholder until editor activation lands.
#include "editor_activation.h"

namespace zorulua {
HWND FindEditorWindow(const std::string&) { return nullptr; }
std::string ActivateEditor(AppState& state) { return state.settings.savedScript.Get(); }
}  // namespace zorulua
