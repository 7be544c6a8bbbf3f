// Random settings files: reading never crashes, and a write followed by a read gives the value
// written while every line of another section is kept.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "base/file_io.h"

namespace {
std::string TempPath() {
  static std::string path = [] {
    char dir[] = "/tmp/zorulua-fuzz-XXXXXX";
    static std::string made = mkdtemp(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made + "/s.ini";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  const std::string path = TempPath();
  const std::string tail = "\r\n[zz-other-section]\r\nkeep=this line\r\n";
  if (!zorulua::WriteFileAtomic(path, file + tail)) return 0;
  zorulua::ReadIniString(path, "设置", "设备", "default");
  const std::string value = "192.168.1.5";
  if (zorulua::WriteIniString(path, "设置", "设备", value)) {
    if (zorulua::ReadIniString(path, "设置", "设备", "") != value) abort();
    // Unless the file itself already held that section, whose first key would count.
    // (section names compare without letter case).
    std::string lower = file;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The tail's bytes are no lines of a UTF-16 file: there they only have to do no harm.
    const bool utf16 = file.rfind("\xFF\xFE", 0) == 0;
    if (!utf16 && lower.find("zz-other-section") == std::string::npos &&
        zorulua::ReadIniString(path, "zz-other-section", "keep", "") != "this line")
      abort();
  }
  return 0;
}
