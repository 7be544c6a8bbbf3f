// The number that the code after the prelude gives each log line of a run, so that a line
// posted again, after the PC took it but its reply was lost in a drop, is shown once.
//
// It travels as the first line of the post's body, ahead of the text:
//   "nSeq " <the run's token, 32 hex digits> " " <the line's number, from 1> CR LF <text>
// The path and the text stay as they were, so a listener that shows a body's last line
// still shows the text; a post without such a first line (the phone's own log, a run
// without error reporting, anyone else) is the plain form and shown as it always was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorulua {

inline constexpr std::string_view kLogSequenceHead = "nSeq ";

// Several lines in one post, oldest first:
//   "nBatch " <token> " " <count> CR LF, then per line  <number> " " <bytes> CR LF <text>
// where <bytes> is the length of that line's text; nothing follows the last line.
inline constexpr std::string_view kLogBatchHead = "nBatch ";
inline constexpr std::size_t kMaxBatchLines = 512;

struct LogSequence {
  std::string token;  // empty: the post carried none
  std::uint64_t number = 0;
  // The line as it came, CR LF included: a post that turns out not to be of the run is shown
  // exactly as it came, this line and all.
  std::string line;
  bool Present() const { return !token.empty(); }
};

// When the body begins with a well-formed sequence line (lowercase hex token, a number of at
// most 18 digits without leading zeros), fills `sequence` and returns that line's length
// with its CR LF; otherwise returns 0 and leaves `sequence` empty.
std::size_t ReadLogSequence(std::string_view body, LogSequence& sequence);

struct LogBatchLine {
  std::uint64_t number = 0;
  std::string text;  // as it came, UTF-8
};
struct LogBatch {
  std::string token;
  std::vector<LogBatchLine> lines;  // the lines that came whole, in order
  bool complete = false;            // every line the head announced came, and nothing else
};
// True when the body is a batch: a well-formed head, then well-formed lines up to its end
// (a body cut off after any byte still is one, with complete false). False, and `batch`
// empty, for anything else, which is then a plain text.
bool ReadLogBatch(std::string_view body, LogBatch& batch);

// The numbers of one run already shown, in bounded memory: every number up to the highest
// one below which none is missing, and the newest kRecent of those above it (a gap stays
// where the phone dropped lines from a full queue). A number far ahead is remembered only
// as itself, so it never hides the lines before it; past kRecent such numbers the oldest
// are forgotten, and a repeat of one of them would show again rather than any line be lost.
class ShownSequences {
 public:
  static constexpr std::size_t kRecent = 1024;

  bool Shown(std::uint64_t number) const;
  void Remember(std::uint64_t number);
  std::size_t RememberedAbove() const { return above_.size(); }
  // How many distinct numbers were remembered (a forgotten one that came again counts again).
  std::uint64_t Count() const { return count_; }

 private:
  std::uint64_t contiguous_ = 0;  // 1 to this one were all shown
  std::uint64_t count_ = 0;
  std::unordered_set<std::uint64_t> above_;
  std::deque<std::uint64_t> order_;  // above_'s numbers, oldest first (some since absorbed)
};

}  // namespace zorulua
