#include "output_jump.h"

#include "phone/script_source.h"
#include "editor_activation.h"

namespace zorulua {

bool JumpToScriptLine(const std::string& outputLine, AppState* state) {
  if (!state) return false;
  const std::string path = state->scriptPath.Get();
  if (path.empty()) return false;
  const int line = FindScriptLine(outputLine, ScriptBaseName(path));
  return line > 0 && OpenEditorAtLine(*state, path, line);
}

}  // namespace zorulua
