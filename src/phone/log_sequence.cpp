#include "phone/log_sequence.h"

#include "base/ascii_text.h"

namespace zorulua {

namespace {

constexpr std::size_t kTokenDigits = 32;
constexpr std::size_t kMaxNumberDigits = 18;

// The token as NewRunToken draws it: one spelling only, so that one run has one key.
bool LowerHex(char c) { return HexDigitValue(c) >= 0 && AsciiLower(c) == c; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The token at `at`: 32 lowercase hex digits.
bool ReadToken(std::string_view body, std::size_t at) {
  if (body.size() < at + kTokenDigits) return false;
  for (char c : body.substr(at, kTokenDigits))
    if (!LowerHex(c)) return false;
  return true;
}

enum class Field { kRead, kCut, kBad };
// A decimal number from 1 (from 0 when zeroAllowed) without leading zeros and of at most
// 18 digits at `at`, ended by `end`; kCut when the body ends inside it.
Field ReadNumber(std::string_view body, std::size_t& at, std::string_view end, bool zeroAllowed,
                 std::uint64_t& number) {
  const std::size_t from = at;
  number = 0;
  while (at < body.size() && Digit(body[at])) {
    if (at - from == kMaxNumberDigits) return Field::kBad;
    number = number * 10 + static_cast<std::uint64_t>(body[at] - '0');
    ++at;
  }
  const std::size_t digits = at - from;
  if (digits > 0 && body[from] == '0' && (digits > 1 || !zeroAllowed)) return Field::kBad;
  const std::string_view rest = body.substr(at, end.size());
  if (rest.size() < end.size()) return end.starts_with(rest) ? Field::kCut : Field::kBad;
  if (digits == 0 || rest != end) return Field::kBad;
  at += end.size();
  return Field::kRead;
}

}  // namespace

bool ReadLogBatch(std::string_view body, LogBatch& batch) {
  batch = {};
  if (!body.starts_with(kLogBatchHead)) return false;
  std::size_t at = kLogBatchHead.size();
  if (!ReadToken(body, at)) return false;
  at += kTokenDigits;
  std::uint64_t count = 0;
  if (body.substr(at, 1) != " ") return false;
  ++at;
  if (ReadNumber(body, at, "\r\n", false, count) != Field::kRead || count > kMaxBatchLines)
    return false;
  LogBatch out;
  out.token = std::string(body.substr(kLogBatchHead.size(), kTokenDigits));
  while (out.lines.size() < count) {
    if (at == body.size()) break;  // cut between two lines
    std::uint64_t number = 0, bytes = 0;
    const Field n = ReadNumber(body, at, " ", false, number);
    if (n == Field::kBad) return false;
    if (n == Field::kCut) break;
    const Field b = ReadNumber(body, at, "\r\n", true, bytes);
    if (b == Field::kBad) return false;
    if (b == Field::kCut || bytes > body.size() - at) break;
    out.lines.push_back({number, std::string(body.substr(at, bytes))});
    at += bytes;
  }
  if (out.lines.size() == count) {
    if (at != body.size()) return false;  // more than the head announced
    out.complete = true;
  }
  batch = std::move(out);
  return true;
}

std::size_t ReadLogSequence(std::string_view body, LogSequence& sequence) {
  sequence = {};
  if (!body.starts_with(kLogSequenceHead)) return 0;
  std::size_t at = kLogSequenceHead.size();
  if (!ReadToken(body, at) || body.substr(at + kTokenDigits, 1) != " ") return 0;
  const std::string_view token = body.substr(at, kTokenDigits);
  at += kTokenDigits + 1;
  std::uint64_t number = 0;
  if (ReadNumber(body, at, "\r\n", false, number) != Field::kRead) return 0;
  sequence.token = std::string(token);
  sequence.number = number;
  sequence.line = std::string(body.substr(0, at));
  return at;
}

bool ShownSequences::Shown(std::uint64_t number) const {
  return number <= contiguous_ || above_.count(number) != 0;
}

void ShownSequences::Remember(std::uint64_t number) {
  if (Shown(number)) return;
  ++count_;
  if (number == contiguous_ + 1) {
    contiguous_ = number;
    // Numbers that came ahead of a late one join the run below them.
    for (auto next = above_.find(contiguous_ + 1); next != above_.end();
         next = above_.find(contiguous_ + 1)) {
      above_.erase(next);
      ++contiguous_;
    }
  } else {
    above_.insert(number);
    order_.push_back(number);
  }
  while (order_.size() > kRecent) {
    above_.erase(order_.front());
    order_.pop_front();
  }
  if (above_.empty()) order_.clear();
}

}  // namespace zorulua
