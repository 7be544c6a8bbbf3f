#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/codecs.h"
#include "base/file_io.h"
#include "platform/handles.h"

namespace zorulua {

namespace {

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

}  // namespace

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
  return ReadFileBytes(path, bytes, SIZE_MAX, nullptr);
}

bool ReadFileBytes(const std::string& path, std::string& bytes, size_t maxBytes, bool* cut) {
  const UniqueHandle file(
      NullIfInvalid(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!file) return false;
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    data.reserve(static_cast<size_t>(
        std::min<unsigned long long>(static_cast<unsigned long long>(size.QuadPart), maxBytes)));
  char buffer[65536];
  bool ok = true, more = false;
  for (;;) {
    // One byte past the bound tells whether there is more.
    const size_t left = maxBytes - data.size();
    const DWORD want = static_cast<DWORD>(left < sizeof buffer ? left + 1 : sizeof buffer);
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, want, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(buffer, got);
    if (data.size() > maxBytes) {
      data.resize(maxBytes);
      more = true;
      break;
    }
  }
  if (ok) bytes = std::move(data);
  if (cut) *cut = more;
  return ok;
}

namespace {

// A process that still runs (or one we may not look at: it runs too) may still be writing.
bool ProcessGone(unsigned long pid) {
  if (pid == 0 || pid > 0xffffffffUL) return false;
  const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

void RemoveLeftTemporaries(const std::wstring& target) {
  const size_t slash = target.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  const std::string name =
      WideToUtf8(slash == std::wstring::npos ? target : target.substr(slash + 1));
  WIN32_FIND_DATAW found{};
  const UniqueFind search(NullIfInvalid(FindFirstFileW((target + L".*.tmp").c_str(), &found)));
  if (!search) return;
  do {
    unsigned long pid = 0;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        IsTemporaryOf(WideToUtf8(found.cFileName), name, pid) && ProcessGone(pid))
      DeleteFileW((folder + found.cFileName).c_str());
  } while (FindNextFileW(search.get(), &found));
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const std::wstring target = Utf8ToWide(path);
  if (target.empty()) return false;
  RemoveLeftTemporaries(target);
  // A read-only file stays as it is, as it would for a write in place.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
    return false;
  const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                            std::to_wstring(counter++) + L".tmp";
  bool written = false;
  {
    const UniqueHandle file(NullIfInvalid(CreateFileW(
        temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file) return false;
    written = WriteAll(file.get(), bytes) && FlushFileBuffers(file.get());
  }  // closed before the move: an open file cannot replace the target
  bool moved = false;
  if (written) {
    // A file that anyone holds open, even for a moment (a virus scanner, the search
    // indexer, a reader), cannot be replaced: try again for a short while.
    for (int attempt = 0; attempt < 10 && !moved; ++attempt) {
      moved = MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      if (!moved) {
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(20);
      }
    }
  }
  if (!moved) DeleteFileW(temp.c_str());
  return moved;
}

std::string ProgramDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return ".";
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const size_t slash = buffer.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return ".";
  return WideToUtf8(buffer.substr(0, slash));
}

const char* PathSeparator() { return "\\"; }

}  // namespace zorulua
