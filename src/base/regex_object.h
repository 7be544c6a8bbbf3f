// One regular-expression search over one text, with the matches kept for reading.
// ECMAScript grammar; safe on long subjects (a refused or failed search returns false,
// never crashes).
#pragma once
#include <memory>
#include <string>

namespace zorulua {

class RegexObject {
 public:
  RegexObject();
  ~RegexObject();
  RegexObject(const RegexObject&) = delete;
  RegexObject& operator=(const RegexObject&) = delete;

  // quoteMarker: every "#引号" in the pattern stands for a double quote.
  bool Search(const std::string& pattern, const std::string& subject, bool caseSensitive = false,
              bool multiline = true, bool global = true, bool quoteMarker = false);
  std::string MatchText(int n) const;  // from 1; "" when absent
  int MatchCount() const;
  std::string SubmatchText(int n, int k) const;  // both from 1
  int SubmatchCount() const;                     // of match 1
  std::string ReplaceAll(const std::string& replacement) const;
  std::string GetPattern() const;
  std::unique_ptr<RegexObject> Copy() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // engine and matches, shared by Copy
  std::string subject_;
};

}  // namespace zorulua
