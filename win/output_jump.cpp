#include "output_jump.h"

#include "phone/script_source.h"
#include "editor_activation.h"

namespace zorulua {

bool JumpToScriptLine(const std::string& outputLine, AppState* state, Workers& workers) {
  if (!state) return false;
  const std::string path = state->scriptPath.Get();
  if (path.empty()) return false;
  const int line = FindScriptLine(outputLine, ScriptBaseName(path));
  return line > 0 && OpenEditorAtLine(*state, workers, path, line);
}

}  // namespace zorulua
