#include "phone/log_sequence.h"

#include "base/ascii_text.h"

namespace zorulua {

namespace {

constexpr std::size_t kTokenDigits = 32;
constexpr std::size_t kMaxNumberDigits = 18;

// The token as NewRunToken draws it: one spelling only, so that one run has one key.
bool LowerHex(char c) { return HexDigitValue(c) >= 0 && AsciiLower(c) == c; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t ReadLogSequence(std::string_view body, LogSequence& sequence) {
  sequence = {};
  if (!body.starts_with(kLogSequenceHead)) return 0;
  std::size_t at = kLogSequenceHead.size();
  if (body.size() < at + kTokenDigits + 1) return 0;
  const std::string_view token = body.substr(at, kTokenDigits);
  for (char c : token)
    if (!LowerHex(c)) return 0;
  at += kTokenDigits;
  if (body[at++] != ' ') return 0;
  const std::size_t digitsAt = at;
  std::uint64_t number = 0;
  while (at < body.size() && Digit(body[at]) && at - digitsAt < kMaxNumberDigits + 1) {
    number = number * 10 + static_cast<std::uint64_t>(body[at] - '0');
    ++at;
  }
  const std::size_t digits = at - digitsAt;
  if (digits == 0 || digits > kMaxNumberDigits || body[digitsAt] == '0') return 0;
  if (body.substr(at, 2) != "\r\n") return 0;
  sequence.token = std::string(token);
  sequence.number = number;
  sequence.line = std::string(body.substr(0, at + 2));
  return at + 2;
}

bool ShownSequences::Shown(std::uint64_t number) const {
  return number <= contiguous_ || above_.count(number) != 0;
}

void ShownSequences::Remember(std::uint64_t number) {
  if (Shown(number)) return;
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
