// Where the output window keeps the text of its lines: large blocks that lines point into, so
// that a line costs its bytes and a few bytes of index rather than an allocation of its own
// and a UTF-16 copy. The whole log (what is saved and copied) and the box's lines share the
// blocks: a box line that shows its text as the log has it points into the log's bytes, and
// only the lines the box shows otherwise (cut, or with hidden characters written out) have
// text of their own. The box makes UTF-16 only for the lines it draws or measures.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

// Bytes that, once written, never change or move while the block lives: a view into them may
// be read on any thread that holds the block, while another appends behind it (the append
// and the hand-over of the view under one lock).
class TextBlock {
 public:
  explicit TextBlock(std::size_t capacity) { bytes_.reserve(capacity); }
  explicit TextBlock(std::string&& whole) : bytes_(std::move(whole)) {}
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  bool Fits(std::size_t size) const { return bytes_.capacity() - bytes_.size() >= size; }
  // A copy of text at the end; it must fit.
  std::string_view Append(std::string_view text);
  std::string_view Whole() const { return bytes_; }

 private:
  std::string bytes_;  // its capacity is reserved at once and never grows
};

// A text and the block that holds it: the view stays valid while the block is held.
struct BlockText {
  std::string_view text;
  std::shared_ptr<const TextBlock> block;
};

// Copies of texts, one after another in blocks of blockBytes. A text longer than a quarter of
// that gets a block of its own, so that no block is left much emptier than it is full.
class TextArena {
 public:
  explicit TextArena(std::size_t blockBytes) : blockBytes_(blockBytes) {}
  BlockText Add(std::string_view text);
  // The same; a long text becomes its block without being copied.
  BlockText Take(std::string&& text);
  // The next text starts a new block; the old one lives on while others hold it.
  void Reset() { current_.reset(); }

 private:
  std::size_t blockBytes_;
  std::shared_ptr<TextBlock> current_;
};

// Holds the blocks that a queue of items points into, oldest first: each block until the last
// item in it has gone. Items are counted by sequence numbers that only grow.
class BlockHold {
 public:
  // Item seq points into block; seq is above every seq held before.
  void Hold(const std::shared_ptr<const TextBlock>& block, std::size_t seq);
  // The items before seq have gone.
  void ReleaseBefore(std::size_t seq);
  void Clear() { held_.clear(); }
  std::size_t Blocks() const { return held_.size(); }

 private:
  struct Held {
    std::shared_ptr<const TextBlock> block;
    std::size_t lastSeq;
  };
  std::deque<Held> held_;
};

// The whole log: its entries' bytes exactly as they are saved, oldest first.
class LogStore {
 public:
  // What keeping an entry costs beside its bytes, as its bound counts it.
  static constexpr std::size_t kEntryCost = 64;
  // A megabyte: from about that size on the heap maps each block by itself and unmaps it
  // when it goes (on Windows and under Wine). Smaller blocks come from its free lists, which
  // Wine searches for ever longer as a large log turns over: a flood of 60-byte lines ran
  // three times slower with blocks of 256 kB.
  static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;

  // The entry's bytes, where the box's lines may point too. An entry is at most 4 GiB - 1
  // (the listener takes posts of a megabyte); the rest of a longer one is not kept.
  BlockText Add(std::string&& entry);
  std::size_t Entries() const { return sizes_.size(); }
  std::size_t Bytes() const { return bytes_; }
  // Drops the oldest entries while the log costs more than bound (bytes and kEntryCost per
  // entry); the newest stays. How many went.
  std::size_t DropToFit(std::size_t bound);
  void Clear();
  // Every entry, oldest first, at the end of out.
  void AppendTo(std::string& out) const;

 private:
  // Entries that lie one after another in one block.
  struct Run {
    std::shared_ptr<const TextBlock> block;
    const char* begin;
    std::size_t bytes, entries;
  };
  TextArena arena_{kBlockBytes};
  std::deque<Run> runs_;
  std::deque<std::uint32_t> sizes_;  // each entry's, oldest first
  std::size_t bytes_ = 0;
};

// What the box shows of one log entry ("[hh:mm:ss]" + text, each line ending in CR LF): one
// box line per CR LF, up to kShownLinesPerEntry and a note for the rest. A line shows as the
// log has it unless it is longer than kShownBytes (its beginning and a note) or holds what a
// peer could hide or reorder the line with (written out, VisibleText); when one line of the
// entry does not, none points into the log's bytes. So what a box line keeps of the log is
// never much more than what the box counts for it.
inline constexpr std::size_t kShownBytes = 4000;
inline constexpr std::size_t kShownLinesPerEntry = 1000;
struct ShownLine {
  bool asLogged;  // text is entry's bytes [begin, begin + size)
  std::size_t begin, size;
  std::string text;  // otherwise the line as shown
  std::string_view In(std::string_view entry) const {
    return asLogged ? entry.substr(begin, size) : std::string_view(text);
  }
};
std::vector<ShownLine> ShownLinesOf(std::string_view entry);

}  // namespace zorulua
