/*
 * Each dialog function looks up its comdlg32 export on its first call, then hands the caller's
 * structure straight to it.
 */
#include "platform/file_dialogs.h"

#include "platform/system_library.h"

namespace zorulua {

bool ShowOpenFileDialog(OPENFILENAMEW& ofn) {
  static auto* const open =
      SystemFunction<decltype(GetOpenFileNameW)>(L"comdlg32.dll", "GetOpenFileNameW");
  return open && open(&ofn);
}

bool ShowSaveFileDialog(OPENFILENAMEW& ofn) {
  // Being static, a failed lookup stays null: later calls return false without retrying.
  static auto* const save =
      SystemFunction<decltype(GetSaveFileNameW)>(L"comdlg32.dll", "GetSaveFileNameW");
  return save && save(&ofn);
}

}  // namespace zorulua
