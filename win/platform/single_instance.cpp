#include "platform/single_instance.h"

#include <cwchar>
#include <vector>

#include "toolbar_window.h"
#include "platform/wide.h"

namespace zorulua {

std::uintptr_t InstanceKey(const std::string& iniPath) {
  std::wstring path = Widen(iniPath);
  std::vector<wchar_t> full(32768, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > 0 && n < full.size()) path.assign(full.data(), n);
  CharLowerBuffW(path.data(), static_cast<DWORD>(path.size()));
  // FNV-1a over the UTF-16 code units.
  std::uint64_t hash = 1469598103934665603ull;
  for (wchar_t c : path) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  auto key = static_cast<std::uintptr_t>(hash);
  return key ? key : 1;
}

bool ClaimInstance(std::uintptr_t key) {
  wchar_t name[64];
  swprintf(name, 64, L"Local\\zorulua-%016llx", static_cast<unsigned long long>(key));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (!mutex) return true;  // cannot tell: better two toolbars than none
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  // Held, on purpose, until the process ends: the system frees it then.
  return true;
}

namespace {

struct Search {
  std::uintptr_t key;
  DWORD self;
  HWND found = nullptr;
};

BOOL CALLBACK FindToolbar(HWND hwnd, LPARAM lp) {
  auto* search = reinterpret_cast<Search*>(lp);
  wchar_t cls[32] = {};
  GetClassNameW(hwnd, cls, 32);
  if (wcscmp(cls, kToolbarClass) != 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == search->self) return TRUE;
  if (reinterpret_cast<std::uintptr_t>(GetPropW(hwnd, kInstanceProp)) != search->key) return TRUE;
  search->found = hwnd;
  return FALSE;
}

}  // namespace

bool BringRunningToolbarForward(std::uintptr_t key, int waitMs) {
  Search search{key, GetCurrentProcessId()};
  for (int waited = 0;; waited += 100) {
    EnumWindows(FindToolbar, reinterpret_cast<LPARAM>(&search));
    if (search.found || waited >= waitMs) break;
    Sleep(100);
  }
  if (!search.found) return false;
  // While the toolbar shows a modal window (the local address, the device list), that window
  // is the one the user has to answer.
  HWND target = GetLastActivePopup(search.found);
  if (!target || !IsWindowVisible(target)) target = search.found;
  if (!IsWindowVisible(target)) return true;  // still starting: it shows itself soon
  DWORD pid = 0;
  GetWindowThreadProcessId(target, &pid);
  AllowSetForegroundWindow(pid);
  SetForegroundWindow(target);
  // The toolbar is always on top already; this raises it above other always-on-top windows.
  SetWindowPos(target, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  return true;
}

}  // namespace zorulua
