// Placeholder until the script dialog lands.
#include "script_dialog.h"

namespace zorulua {
void SelectScriptFile(AppState&) {}
}  // namespace zorulua
