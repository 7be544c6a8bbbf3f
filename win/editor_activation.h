// Finds the editor by a piece of its window title, brings it forward and reads the script
// path out of the title.
#pragma once
#include <windows.h>

#include <string>

#include "app/app_state.h"

namespace zorulua {

HWND FindEditorWindow(const std::string& titlePiece);
// The ".lua" path in the editor's title, else savedScript, else "" when the search failed.
std::string ActivateEditor(AppState& state);

}  // namespace zorulua
