// Placeholder until the JSON object lands.
#include "util/json_object.h"

namespace zorulua {
struct JsonObject::Doc {};
JsonObject::JsonObject() : doc_(std::make_shared<Doc>()) {}
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
bool JsonObject::Parse(const std::string&) { return false; }
std::string JsonObject::ToText() const { return "{}"; }
void JsonObject::SetText(const std::string&, const std::string&, bool) {}
std::string JsonObject::GetText(const std::string&, bool) const { return ""; }
void JsonObject::Clear() {}
}  // namespace zorulua
