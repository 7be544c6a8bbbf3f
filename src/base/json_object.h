// One JSON document with the reads and writes that the device link and discovery need.
// Held as a native JSON value (ordered members); nothing that arrives is ever run as code.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

// What ValueType answers; the numbers are the codes callers have always been given.
enum class JsonValueKind {
  kNull = 0,
  kNumber = 2,
  kObject = 4,
  kArray = 5,
  kString = 6,
  kOther = -1
};

// Arrays and objects nested deeper than this are refused wherever JSON comes in (a phone's
// reply, a discovery datagram, a file): every writer and reader here walks the tree by
// recursion, and a mingw program's main thread has only 2 MB of stack. No message of this
// system comes near it.
inline constexpr int kMaxJsonDepth = 500;

// True when the text, read as JSON, never has more than maxDepth arrays and objects open at
// once (brackets inside strings do not count). One linear pass, no recursion; for text that
// is not JSON the answer only has to be safe, not meaningful.
bool JsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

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
  void Reset(JsonValueKind kind);  // kNull or kObject: {}, kArray: [], other: nothing
  void SetRoot(const std::string& value, bool isExpression = false);
  bool HasKey(const std::string& key) const;
  int Keys(std::vector<std::string>& out, const std::string& path = "") const;
  JsonValueKind ValueType(const std::string& path = "") const;

 private:
  struct Doc;
  std::shared_ptr<Doc> doc_;
};

}  // namespace zorulua
