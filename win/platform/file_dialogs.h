// The system's open and save dialogs, with comdlg32 loaded at their first use: as an import
// it brought shell32, winspool and their own imports into every start of the toolbar, for
// two dialogs that only a click opens.
#pragma once
#include <windows.h>
#include <commdlg.h>

namespace zorulua {

// As GetOpenFileNameW and GetSaveFileNameW; false also when comdlg32 cannot be loaded.
bool ShowOpenFileDialog(OPENFILENAMEW& ofn);
bool ShowSaveFileDialog(OPENFILENAMEW& ofn);

}  // namespace zorulua
