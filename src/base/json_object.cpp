// The document is a native JSON value. Every operation reproduces what the same read or
// write would give on a JavaScript value (numbers are doubles, member order is the order of
// first assignment, reads of missing members are undefined, members of null are errors),
// but nothing handed in is ever evaluated: a value marked as an expression must be JSON text.
#include "base/json_object.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/codecs.h"

namespace zorulua {

using Json = nlohmann::ordered_json;

namespace {

// An index write may grow an array by this much at most; a far index would otherwise fill
// gigabytes with nulls (a JavaScript array would just be sparse).
constexpr std::size_t kMaxArrayGrowth = 1u << 20;

// ---- UTF-8 -------------------------------------------------------------------------------

// Length in UTF-16 code units, as a JavaScript string counts it.
double Utf16Length(const std::string& s) {
  double n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeUtf8At(s, i, cp);
    n += cp >= 0x10000 && cp != kIllFormedUtf8 ? 2 : 1;
  }
  return n;
}

// ---- numbers -----------------------------------------------------------------------------

// Number.prototype.toString(): shortest digits that read back to the same double, plain
// notation for exponents from -7 to 20, exponent notation otherwise.
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return "0";
  std::string sign;
  if (v < 0) {
    sign = "-";
    v = -v;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);  // d[.ddd]e[+-]xx
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, 1) + (e > 1 ? sci.substr(2, e - 2) : "");
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits * 10^n
  std::string out;
  if (k <= n && n <= 21) {
    out = digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(-n, '0') + digits;
  } else {
    const int x = n - 1;
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += x < 0 ? "e-" : "e+";
    out += std::to_string(x < 0 ? -x : x);
  }
  return sign + out;
}

// A text read as a number: decimal notation with white space around it; anything else 0.
double TextNumber(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r'))
    --b;
  if (a == b) return 0;
  if (s[a] == '+' && b - a > 1 && s[a + 1] != '-') ++a;
  for (std::size_t i = a; i < b; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return 0;
  }
  double v = 0;  // from_chars: the decimal point does not follow the C locale
  const auto r = std::from_chars(s.data() + a, s.data() + b, v);
  return r.ec == std::errc() && r.ptr == s.data() + b ? v : 0;
}

// ---- JSON text ---------------------------------------------------------------------------

bool NeedsUnicodeEscape(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x604) ||
         c == 0x70F || c == 0x17B4 || c == 0x17B5 || (c >= 0x200C && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF0 && c <= 0xFFFF);
}

void WriteString(const std::string& s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = DecodeUtf8At(s, i, cp);
    if (cp == kIllFormedUtf8) {  // stored bytes that are not UTF-8: the replacement character
      out += "\xEF\xBF\xBD";
      i += n;
      continue;
    }
    switch (cp) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (NeedsUnicodeEscape(cp)) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
          out.append(s, i, n);
        }
    }
    i += n;
  }
  out += '"';
}

// depth: the arrays and objects around v. The document never holds more than the bound
// (Parse and Assign see to it); the check only keeps the recursion finite if it ever did.
void WriteJson(const Json& v, std::string& out, int depth = 0) {
  if (depth > kMaxJsonDepth) {
    out += "null";
    return;
  }
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        WriteString(key, out);
        out += ':';
        WriteJson(member, out, depth + 1);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        WriteJson(v[i], out, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      WriteString(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? NumberText(d) : "null";
      break;
    }
    default:
      out += "null";
  }
}

std::string JsonText(const Json& v) {
  std::string out;
  WriteJson(v, out);
  return out;
}

// String(value): what a member reads as when read as text. Arrays join their elements
// with "," (null elements empty), objects give "[object Object]".
void WriteText(const Json& v, std::string& out, int depth = 0) {
  if (depth > kMaxJsonDepth) return;
  switch (v.type()) {
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += NumberText(v.get<double>());
      break;
    case Json::value_t::object:
      out += "[object Object]";
      break;
    case Json::value_t::array:
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        WriteText(v[i], out, depth + 1);
      }
      break;
    default:
      break;
  }
}

// Levels of arrays and objects in v, counting no further than limit + 1.
int Depth(const Json& v, int limit) {
  if (!v.is_structured()) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, Depth(item, limit - 1));
  return deepest + 1;
}

int HexValue(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}

// A \u escape of half a surrogate pair is grammatical JSON that the parser refuses; it
// becomes U+FFFD, as broken UTF-8 does, so the rest of the reply stays readable.
std::string MendLoneSurrogates(const std::string& s) {
  if (s.find("\\u") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < s.size()) {
      const int v = s[i + 1] == 'u' ? HexValue(s, i + 2) : -1;
      if (v >= 0xD800 && v <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          HexValue(s, i + 8) >= 0xDC00 && HexValue(s, i + 8) <= 0xDFFF) {
        out.append(s, i, 12);
        i += 12;
      } else if (v >= 0xD800 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s, i, 2);
        i += 2;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// RFC 8259 text (nothing else: no comments, no trailing text, no NaN) as a value.
std::optional<Json> ParseJson(const std::string& text) {
  // The parser would take a zero byte as the end of the text; in JSON it is never valid.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!JsonDepthWithin(text)) return std::nullopt;
  const std::string clean = MendLoneSurrogates(Utf8Text(text));
  Json v = Json::parse(clean, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// ---- paths -------------------------------------------------------------------------------

// A path is a member expression after the document: ".a.b", "[0].name", "['x y']". Each
// step is a property name, as in JavaScript, where array indexes are names too.
bool ParseSteps(const std::string& s, std::vector<std::string>& steps) {
  const auto identStart = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$' || c >= 0x80;
  };
  const auto identPart = [&](unsigned char c) { return identStart(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '.') {
      std::size_t j = ++i;
      if (j >= s.size() || !identStart(static_cast<unsigned char>(s[j]))) return false;
      while (j < s.size() && identPart(static_cast<unsigned char>(s[j]))) ++j;
      steps.push_back(s.substr(i, j - i));
      i = j;
    } else if (s[i] == '[') {
      ++i;
      if (i >= s.size()) return false;
      std::string name;
      if (s[i] == '\'' || s[i] == '"') {
        const char quote = s[i++];
        for (;; ++i) {
          if (i >= s.size()) return false;
          if (s[i] == quote) break;
          if (s[i] == '\\') {
            if (++i >= s.size()) return false;
          }
          name += s[i];
        }
        ++i;
      } else {
        bool negative = false;
        if (s[i] == '-') {
          negative = true;
          ++i;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i) return false;
        std::size_t k = i;
        while (k + 1 < j && s[k] == '0') ++k;  // 007 names the same as 7
        name = s.substr(k, j - k);
        if (negative && name != "0") name = "-" + name;
        i = j;
      }
      if (i >= s.size() || s[i] != ']') return false;
      ++i;
      steps.push_back(std::move(name));
    } else {
      return false;
    }
  }
  return true;
}

// Paths use "." before the first name unless they start with "[" ("code", "a.b", "[0].x").
std::string Suffix(const std::string& path) {
  if (path.empty() || path[0] == '[') return path;
  return "." + path;
}

// Array index of a property name ("0", "12"), or -1 when the name is not one.
long long ArrayIndex(const std::string& name) {
  if (name.empty() || name.size() > 10) return -1;
  if (name.size() > 1 && name[0] == '0') return -1;
  long long v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v < 4294967295LL ? v : -1;
}

// What reading a member expression gives: a script error (a member of null or undefined,
// a path that is not an expression), undefined, or a value.
struct Read {
  enum Kind { kError, kUndefined, kValue } kind = kError;
  Json* node = nullptr;     // the value inside the document, or
  std::optional<Json> own;  // a value computed on the way ("length")
  const Json* value() const { return own ? &*own : node; }
};

Read Walk(Json& root, const std::vector<std::string>& steps, std::size_t count) {
  Read r;
  r.kind = Read::kValue;
  r.node = &root;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = steps[i];
    if (r.kind != Read::kValue) return Read{};  // a member of undefined
    if (r.own) {                                // members of a number: none
      r.own.reset();
      r.node = nullptr;
      r.kind = Read::kUndefined;
      continue;
    }
    Json& cur = *r.node;
    r.node = nullptr;
    r.kind = Read::kUndefined;
    switch (cur.type()) {
      case Json::value_t::null:
        return Read{};
      case Json::value_t::object: {
        auto it = cur.find(name);
        if (it != cur.end()) {
          r.node = &*it;
          r.kind = Read::kValue;
        }
        break;
      }
      case Json::value_t::array: {
        if (name == "length") {
          r.own = Json(static_cast<double>(cur.size()));
          r.kind = Read::kValue;
        } else {
          const long long k = ArrayIndex(name);
          if (k >= 0 && static_cast<std::size_t>(k) < cur.size()) {
            r.node = &cur[static_cast<std::size_t>(k)];
            r.kind = Read::kValue;
          }
        }
        break;
      }
      case Json::value_t::string:
        if (name == "length") {
          r.own = Json(Utf16Length(cur.get_ref<const std::string&>()));
          r.kind = Read::kValue;
        }
        break;
      default:
        break;
    }
  }
  return r;
}

Read ReadPath(Json& root, const std::string& suffix) {
  std::vector<std::string> steps;
  if (!ParseSteps(suffix, steps)) return Read{};
  return Walk(root, steps, steps.size());
}

// Assignment to a member expression; false when JavaScript would raise an error. Writes
// to members of strings, numbers and booleans, and to non-index names of arrays, change
// nothing (they would not show in the JSON text either). A null value stands for undefined.
bool Assign(Json& root, const std::vector<std::string>& steps, std::optional<Json> value) {
  // The value would sit inside steps.size() levels: the whole must stay within the bound.
  if (value && static_cast<int>(steps.size()) + Depth(*value, kMaxJsonDepth) > kMaxJsonDepth)
    return false;
  if (steps.empty()) {
    if (!value) return false;
    root = std::move(*value);
    return true;
  }
  Read parent = Walk(root, steps, steps.size() - 1);
  if (parent.kind != Read::kValue) return false;
  if (parent.own) return true;
  Json& target = *parent.node;
  const std::string& name = steps.back();
  if (target.is_null()) return false;
  if (target.is_object()) {
    if (value)
      target[name] = std::move(*value);
    else
      target.erase(name);
  } else if (target.is_array()) {
    const long long k = ArrayIndex(name);
    if (k < 0) return true;
    const auto index = static_cast<std::size_t>(k);
    if (index >= target.size()) {
      if (index - target.size() > kMaxArrayGrowth) return true;
      while (target.size() <= index) target.push_back(nullptr);
    }
    target[index] = value ? std::move(*value) : Json(nullptr);
  }
  return true;
}

bool AssignPath(Json& root, const std::string& suffix, std::optional<Json> value) {
  std::vector<std::string> steps;
  if (!ParseSteps(suffix, steps) || steps.empty()) return false;
  return Assign(root, steps, std::move(value));
}

std::string IndexSuffix(const std::string& path, int index) {
  return Suffix(path) + "[" + std::to_string(index) + "]";
}

double NumberOf(const Read& r) {
  if (r.kind != Read::kValue) return 0;
  const Json& v = *r.value();
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return TextNumber(v.get_ref<const std::string&>());
  return 0;
}

std::string TextOf(const Read& r, bool asJson) {
  if (r.kind != Read::kValue) return "";
  std::string out;
  if (asJson)
    WriteJson(*r.value(), out);
  else
    WriteText(*r.value(), out);
  return out;
}

}  // namespace

bool JsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

struct JsonObject::Doc {
  Json value = Json::object();
};

JsonObject::JsonObject() : doc_(std::make_shared<Doc>()) {}
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;

bool JsonObject::Parse(const std::string& text) {
  try {
    doc_->value = nullptr;
    auto v = ParseJson(text);
    if (!v) return false;
    doc_->value = std::move(*v);
    return !doc_->value.is_null();
  } catch (...) {
    doc_->value = nullptr;
    return false;
  }
}

std::string JsonObject::ToText() const {
  try {
    return JsonText(doc_->value);
  } catch (...) {
    return "";
  }
}

void JsonObject::SetText(const std::string& key, const std::string& value, bool isExpression) {
  try {
    if (!isExpression) {
      AssignPath(doc_->value, Suffix(key), Json(value));
      return;
    }
    auto v = ParseJson(value.empty() ? "{}" : value);
    if (v) AssignPath(doc_->value, Suffix(key), std::move(*v));
  } catch (...) {
  }
}

std::string JsonObject::GetText(const std::string& path, bool asJson) const {
  try {
    return TextOf(ReadPath(doc_->value, Suffix(path)), asJson);
  } catch (...) {
    return "";
  }
}

void JsonObject::Clear() {
  try {
    doc_->value = Json::object();
  } catch (...) {
  }
}

void JsonObject::SetJson(const std::string& key, const std::string& jsonText) {
  try {
    if (jsonText.empty()) {  // nothing to evaluate: the member becomes undefined
      AssignPath(doc_->value, Suffix(key), std::nullopt);
      return;
    }
    auto v = ParseJson(jsonText);
    if (v) AssignPath(doc_->value, Suffix(key), std::move(*v));
  } catch (...) {
  }
}

void JsonObject::SetNumber(const std::string& key, double number) {
  try {
    AssignPath(doc_->value, Suffix(key), Json(number));
  } catch (...) {
  }
}

double JsonObject::GetNumber(const std::string& key) const {
  try {
    return NumberOf(ReadPath(doc_->value, Suffix(key)));
  } catch (...) {
    return 0;
  }
}

std::string JsonObject::GetJson(const std::string& key) const { return GetText(key, true); }

JsonObject JsonObject::GetObject(const std::string& path) const {
  JsonObject result;
  result.Parse(GetText(path, true));
  return result;
}

int JsonObject::ArrayLength(const std::string& path) const {
  try {
    const double n = NumberOf(ReadPath(doc_->value, Suffix(path) + ".length"));
    if (!(n >= 0)) return 0;
    return n > 2147483647.0 ? 2147483647 : static_cast<int>(n);
  } catch (...) {
    return 0;
  }
}

void JsonObject::ArrayPush(const std::string& value, const std::string& path, bool isExpression) {
  try {
    std::optional<Json> item;
    if (!isExpression) {
      item = Json(value);
    } else if (!value.empty()) {  // an empty expression pushes nothing
      item = ParseJson(value);
      if (!item) return;
    }
    std::vector<std::string> steps;
    if (!ParseSteps(Suffix(path), steps)) return;
    // The item goes one level below the array at the path.
    if (item && static_cast<int>(steps.size()) + 1 + Depth(*item, kMaxJsonDepth) > kMaxJsonDepth)
      return;
    Read target = Walk(doc_->value, steps, steps.size());
    if (target.kind == Read::kError || target.own) return;
    if (target.kind == Read::kUndefined || !target.node->is_array()) {
      if (!Assign(doc_->value, steps, Json::array())) return;
      target = Walk(doc_->value, steps, steps.size());
      if (target.kind != Read::kValue || target.own || !target.node->is_array()) return;
    }
    if (item) target.node->push_back(std::move(*item));
  } catch (...) {
  }
}

JsonObject JsonObject::GetArrayObject(int index, const std::string& path) const {
  JsonObject result;
  result.Parse(GetArrayText(index, path, true));
  return result;
}

std::string JsonObject::GetArrayText(int index, const std::string& path, bool asJson) const {
  try {
    return TextOf(ReadPath(doc_->value, IndexSuffix(path, index)), asJson);
  } catch (...) {
    return "";
  }
}

void JsonObject::SetArrayItem(int index, const std::string& value, bool isExpression) {
  try {
    std::optional<Json> item;
    if (isExpression) {
      item = ParseJson(value);
      if (!item) return;
    } else {
      item = Json(value);
    }
    AssignPath(doc_->value, IndexSuffix("", index), std::move(*item));
  } catch (...) {
  }
}

void JsonObject::RemoveArrayItem(int index) {
  try {
    Json& v = doc_->value;
    if (!v.is_array()) return;
    // splice(start, 1): a negative start counts from the end, clamped at the front.
    const long long size = static_cast<long long>(v.size());
    long long start = index < 0 ? size + index : index;
    if (start < 0) start = 0;
    if (start < size) v.erase(v.begin() + static_cast<std::ptrdiff_t>(start));
  } catch (...) {
  }
}

void JsonObject::Reset(JsonValueKind kind) {
  try {
    if (kind == JsonValueKind::kNull || kind == JsonValueKind::kObject)
      doc_->value = Json::object();
    else if (kind == JsonValueKind::kArray)
      doc_->value = Json::array();
  } catch (...) {
  }
}

void JsonObject::SetRoot(const std::string& value, bool isExpression) {
  try {
    if (!isExpression) {
      doc_->value = Json(value);
      return;
    }
    auto v = ParseJson(value);
    if (v) doc_->value = std::move(*v);
  } catch (...) {
  }
}

bool JsonObject::HasKey(const std::string& key) const {
  try {
    Read r = ReadPath(doc_->value, Suffix(key));
    return r.kind == Read::kValue && !r.value()->is_null();
  } catch (...) {
    return false;
  }
}

int JsonObject::Keys(std::vector<std::string>& out, const std::string& path) const {
  out.clear();
  try {
    Read r = ReadPath(doc_->value, Suffix(path));
    if (r.kind != Read::kValue) return 0;
    const Json& v = *r.value();
    // The names are handed over as one comma-joined text, so a name with a comma in it
    // arrives as several items.
    const auto add = [&out](const std::string& name) {
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = name.find(',', start);
        out.push_back(name.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    };
    if (v.is_object()) {
      for (const auto& item : v.items())
        if (item.key() != "toJSONString" && item.key() != "parseJSON") add(item.key());
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) add(std::to_string(i));
    }
    return static_cast<int>(out.size());
  } catch (...) {
    out.clear();
    return 0;
  }
}

JsonValueKind JsonObject::ValueType(const std::string& path) const {
  try {
    Read r = ReadPath(doc_->value, Suffix(path));
    if (r.kind == Read::kError) return JsonValueKind::kOther;
    if (r.kind == Read::kUndefined) return JsonValueKind::kNull;
    const Json& v = *r.value();
    if (v.is_null()) return JsonValueKind::kNull;
    if (v.is_string()) return JsonValueKind::kString;
    if (v.is_number()) return JsonValueKind::kNumber;
    if (v.is_array()) return JsonValueKind::kArray;
    if (v.is_object()) return JsonValueKind::kObject;
    return JsonValueKind::kOther;
  } catch (...) {
    return JsonValueKind::kOther;
  }
}

}  // namespace zorulua
