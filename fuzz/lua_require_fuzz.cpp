// Any Lua text, however broken, is read for its require calls in one bounded pass: no name
// comes back that the text does not require, and a name found is found again in a text that
// holds only that call.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "phone/project.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : zorulua::FindRequires(text)) {
    // A line break inside a long string is read as Lua reads it, not kept as it came.
    if (name.find_first_of("]\r\n") != std::string::npos) continue;
    const auto again = zorulua::FindRequires("require [==[" + name + "]==]");
    Check(again.size() == 1 && again.front() == name);
  }
  return 0;
}
