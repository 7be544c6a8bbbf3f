// From an error in the output window to its line: a double-click on a line that names the
// last Run's script or one of its modules as "<file>.lua:<line>" opens the editor there.
#pragma once
#include <windows.h>

#include <string>

#include "app/app_state.h"
#include "app/worker.h"

namespace zorulua {

// Called from the box's double-click with the whole output line under the pointer (between
// CR LFs, however the box wraps it), UTF-8. True when the editor was asked to open the line.
// The editor starts on one of `workers`.
bool JumpToScriptLine(const std::string& line, AppState* state, Workers& workers);

}  // namespace zorulua
