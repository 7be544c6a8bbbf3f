// UTF-8 inside the program, UTF-16 only at the Win32 calls: the front-end's names for the
// core's one pair of conversions.
#pragma once
#include <string>
#include <string_view>

#include "base/codecs.h"

namespace zorulua {

inline std::wstring Widen(std::string_view utf8) { return Utf8ToWide(utf8); }
inline void Widen(std::string_view utf8, std::wstring& out) { Utf8ToWide(utf8, out); }
inline std::string Narrow(std::wstring_view wide) { return WideToUtf8(wide); }

}  // namespace zorulua
