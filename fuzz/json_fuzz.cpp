// Parse anything; a document that parses must survive ToText -> Parse unchanged, and no read
// of a path may crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zorulua::JsonObject doc;
  bool ok = doc.Parse(text);
  std::string once = doc.ToText();
  for (const char* path : {"code", "message", "a.b", "[0]", "[0].name", "ip", "devname"}) {
    doc.GetText(path);
    doc.GetText(path, true);
  }
  doc.ValueType();
  if (ok) {
    zorulua::JsonObject again;
    if (!again.Parse(once) || again.ToText() != once) abort();
  }
  return 0;
}
