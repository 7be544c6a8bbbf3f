// A library of the system folder loaded at its first need, for what only some clicks or
// some requests use: as an import each one is loaded, with everything it imports, at every
// start of the program (under Wine a few ms each).
#pragma once
#include <windows.h>

#include <string>

namespace zorulua {

// The library from the system folder (never from the program's own or the current one);
// nullptr when it cannot be loaded. A second load only counts it again: the process keeps it
// to its end. Header-only, for the core's Windows files as for the front-end.
inline HMODULE SystemLibrary(const wchar_t* fileName) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  return LoadLibraryW((std::wstring(dir, n) + L"\\" + fileName).c_str());
}

// A function of that library, as the type it is declared with; nullptr when the library or
// the function is missing. Callers keep the result in a static.
template <typename Function>
Function* SystemFunction(const wchar_t* fileName, const char* name) {
  const HMODULE module = SystemLibrary(fileName);
  const FARPROC found = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(found));
}

}  // namespace zorulua
