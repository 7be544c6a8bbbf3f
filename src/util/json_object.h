// One JSON document with the reads and writes that the device link and discovery need.
// Held as a native JSON value (ordered members); nothing that arrives is ever run as code.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace zorulua {

// ValueType codes.
enum JsonValueKind {
  kJsonNull = 0,
  kJsonNumber = 2,
  kJsonObject = 4,
  kJsonArray = 5,
  kJsonString = 6,
  kJsonOther = -1
};

class JsonObject {
 public:
  JsonObject();  // holds the empty object
  ~JsonObject();
  JsonObject(const JsonObject&);  // a second handle on the same document
  JsonObject& operator=(const JsonObject&);

  // RFC 8259 text only; true when it parsed and is neither null nor absent. A failed parse
  // leaves the document null.
  bool Parse(const std::string& text);
  // No white space, members in first-set order, lower-case \u escapes, non-finite as null.
  std::string ToText() const;
  // Paths: "code", "a.b", "[0].name". isExpression: value is JSON text (parsed, never run).
  void SetText(const std::string& key, const std::string& value, bool isExpression = false);
  // Strings as they are, numbers in JavaScript's shortest form, null and absent as "".
  std::string GetText(const std::string& path, bool asJson = false) const;
  void Clear();  // the empty object

  void SetJson(const std::string& key, const std::string& jsonText);
  void SetNumber(const std::string& key, double number);
  double GetNumber(const std::string& key) const;
  std::string GetJson(const std::string& key) const;
  JsonObject GetObject(const std::string& path) const;  // a copy in a new document
  int ArrayLength(const std::string& path = "") const;
  void ArrayPush(const std::string& value, const std::string& path = "", bool isExpression = false);
  JsonObject GetArrayObject(int index, const std::string& path = "") const;
  std::string GetArrayText(int index, const std::string& path = "", bool asJson = false) const;
  void SetArrayItem(int index, const std::string& value, bool isExpression = false);
  void RemoveArrayItem(int index);
  void Reset(int kind);  // 0 or 4: {}, 5: [], other: nothing
  void SetRoot(const std::string& value, bool isExpression = false);
  bool HasKey(const std::string& key) const;
  int Keys(std::vector<std::string>& out, const std::string& path = "") const;
  int ValueType(const std::string& path = "") const;

 private:
  struct Doc;
  std::shared_ptr<Doc> doc_;
};

}  // namespace zorulua
