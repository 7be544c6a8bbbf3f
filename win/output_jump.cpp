#include "output_jump.h"

#include "phone/script_source.h"
#include "editor_activation.h"

namespace zorulua {

bool JumpToScriptLine(const std::string& outputLine, AppState* state, Workers& workers) {
  if (!state) return false;
  const std::string path = state->scriptPath.Get();
  if (path.empty()) return false;
  const std::string name = ScriptBaseName(path);
  const SourcePlace place =
      FindSourcePlace(outputLine, name, SplitModuleList(state->projectModules.Get()));
  if (place.line <= 0) return false;
  if (place.file == name) return OpenEditorAtLine(*state, workers, path, place.line);
  // A module of the last Run: its path is relative to the script's folder.
  const std::size_t slash = path.find_last_of("\\/");
  const char separator = slash == std::string::npos ? '\\' : path[slash];
  std::string file = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (char c : place.file) file += c == '/' ? separator : c;
  return OpenEditorAtLine(*state, workers, file, place.line);
}

}  // namespace zorulua
