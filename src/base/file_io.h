// File access by UTF-8 path on every platform (wide APIs on Windows), so a program folder
// with Chinese characters works.
#pragma once
#include <cstddef>
#include <string>

namespace zorulua {

bool FileExists(const std::string& path);  // a regular file
bool DirectoryExists(const std::string& path);
// Reads the whole file as bytes (zeros and byte 26 included). False when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);
// The same for at most maxBytes of its beginning; *cut tells whether the file holds more.
bool ReadFileBytes(const std::string& path, std::string& bytes, size_t maxBytes, bool* cut);
// Writes to a temporary file beside the target ("<target>.<pid>.<n>.tmp") and renames it over
// the target, so a crash mid-write never leaves a truncated file. The temporary files that
// writers of the same target left when they were killed mid-way (their process is gone)
// are removed first.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);
// True when fileName is a temporary file of WriteFileAtomic for the target named targetName
// (names without their folder); pid: the process that made it.
inline bool IsTemporaryOf(const std::string& fileName, const std::string& targetName,
                          unsigned long& pid) {
  // "<target>.<digits>.<digits>.tmp"
  if (fileName.size() < targetName.size() + 8 || fileName.compare(0, targetName.size(), targetName))
    return false;
  if (fileName.compare(fileName.size() - 4, 4, ".tmp")) return false;
  size_t at = targetName.size();
  auto digits = [&](unsigned long* value) {
    if (at >= fileName.size() || fileName[at] != '.') return false;
    const size_t first = ++at;
    unsigned long long n = 0;
    while (at < fileName.size() && fileName[at] >= '0' && fileName[at] <= '9' && at - first < 10)
      n = n * 10 + static_cast<unsigned>(fileName[at++] - '0');
    if (at == first) return false;
    if (value) *value = static_cast<unsigned long>(n);
    return true;
  };
  return digits(&pid) && digits(nullptr) && at == fileName.size() - 4;
}
// The folder that holds the running executable, without a trailing separator.
std::string ProgramDirectory();
// The platform's path separator: "\\" on Windows, "/" elsewhere.
const char* PathSeparator();

}  // namespace zorulua
