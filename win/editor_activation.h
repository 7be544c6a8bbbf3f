// Finds the editor by a piece of its window title, brings it forward and reads the script
// path out of the title.
#pragma once
#include <windows.h>

#include <string>

#include "app/app_state.h"
#include "app/worker.h"
#include "phone/script_source.h"

namespace zorulua {

HWND FindEditorWindow(const std::string& titlePiece);
// The ".lua" path in the editor's title, else savedScript, else "" when the search failed.
std::string ActivateEditor(AppState& state);
// The same, with what the title says beside the path (a bare name, unsaved changes).
EditorScript ReadEditorScript(AppState& state);
// What the title says now, leaving the editor where it is.
EditorScript PeekEditorScript(AppState& state);
// Starts the editor of the settings on a worker with the arguments that open file at line
// ("编辑器跳转", else by the editor's program name). False when file cannot be passed.
bool OpenEditorAtLine(AppState& state, Workers& workers, const std::string& file, int line);

}  // namespace zorulua
