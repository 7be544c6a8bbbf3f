#include "platform/shell_calls.h"

#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "platform/system_library.h"

namespace zorulua {

bool OpenWithShell(const std::wstring& path) {
  static auto* const execute =
      SystemFunction<decltype(ShellExecuteW)>(L"shell32.dll", "ShellExecuteW");
  if (!execute) return false;
  // Above 32 means it worked.
  return reinterpret_cast<INT_PTR>(
             execute(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

std::wstring ChooseFolderWithShell(HWND owner, const wchar_t* title) {
  static auto* const browse =
      SystemFunction<decltype(SHBrowseForFolderW)>(L"shell32.dll", "SHBrowseForFolderW");
  static auto* const pathOf =
      SystemFunction<decltype(SHGetPathFromIDListEx)>(L"shell32.dll", "SHGetPathFromIDListEx");
  if (!browse || !pathOf) return {};
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.lpszTitle = title;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  PIDLIST_ABSOLUTE chosen = browse(&info);
  if (!chosen) return {};
  std::vector<wchar_t> path(32768, L'\0');
  std::wstring result;
  if (pathOf(chosen, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT))
    result = path.data();
  CoTaskMemFree(chosen);
  return result;
}

}  // namespace zorulua
