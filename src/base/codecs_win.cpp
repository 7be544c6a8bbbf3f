#include <windows.h>

#include "base/codecs.h"

namespace zorulua {

namespace {

std::wstring ToWide(UINT codePage, std::string_view bytes) {
  if (bytes.empty()) return {};
  const int n =
      MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return wide;
}

std::string FromWide(UINT codePage, const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), n,
                      nullptr, nullptr);
  return bytes;
}

std::string UpToZero(std::string s) {
  const size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

DateTime FromSystemTime(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace

std::string Utf8ToAnsi(std::string_view utf8) {
  // Wine's decoder swallows the bytes after a sequence cut short at the end of the input;
  // cleaning the input first gives the Windows replacements on every platform.
  return UpToZero(FromWide(936, Utf8ToWide(Utf8Text(utf8))));
}

std::string AnsiToUtf8(std::string_view ansi) {
  const size_t zero = ansi.find('\0');
  if (zero != std::string_view::npos) ansi = ansi.substr(0, zero);
  return WideToUtf8(ToWide(936, ansi));
}

DateTime LocalNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return FromSystemTime(t);
}

DateTime UtcNow() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return FromSystemTime(t);
}

}  // namespace zorulua
