// File access by UTF-8 path on every platform (wide APIs on Windows), so a program folder
// with Chinese characters works.
#pragma once
#include <string>

namespace zorulua {

bool FileExists(const std::string& path);  // a regular file
bool DirectoryExists(const std::string& path);
// Reads the whole file as bytes (zeros and byte 26 included). False when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);
// Writes to a temporary file beside the target and renames it over the target, so a crash
// mid-write never leaves a truncated file.
bool WriteFileAtomic(const std::string& path, const std::string& bytes);
// The folder that holds the running executable, without a trailing separator.
std::string ProgramDirectory();
// The platform's path separator: "\\" on Windows, "/" elsewhere.
const char* PathSeparator();

}  // namespace zorulua
