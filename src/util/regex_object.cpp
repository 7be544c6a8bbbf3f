// Placeholder until the regular-expression object lands.
#include "util/regex_object.h"

namespace zorulua {
struct RegexObject::Impl {};
RegexObject::RegexObject() = default;
RegexObject::~RegexObject() = default;
bool RegexObject::Search(const std::string&, const std::string&, bool, bool, bool, bool) { return false; }
std::string RegexObject::MatchText(int) const { return ""; }
int RegexObject::MatchCount() const { return 0; }
}  // namespace zorulua
