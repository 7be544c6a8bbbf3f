// Placeholder until file access lands.
#include "util/file_io.h"

namespace zorulua {
bool FileExists(const std::string&) { return false; }
bool DirectoryExists(const std::string&) { return false; }
bool ReadFileBytes(const std::string&, std::string&) { return false; }
bool WriteFileAtomic(const std::string&, const std::string&) { return false; }
std::string ProgramDirectory() { return "."; }
const char* PathSeparator() { return "/"; }
}  // namespace zorulua
