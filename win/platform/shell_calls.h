// What the toolbar asks of the shell (a folder opened in its window, a folder chosen), with
// shell32 loaded at the first such click: as an import it was loaded, with what it imports,
// at every start of the toolbar.
#pragma once
#include <windows.h>

#include <string>

namespace zorulua {

// Opens the folder (or file) the way the shell opens it; false when it could not.
bool OpenWithShell(const std::wstring& path);

// The shell's folder chooser, owned by `owner`; empty when none was chosen.
std::wstring ChooseFolderWithShell(HWND owner, const wchar_t* title);

}  // namespace zorulua
