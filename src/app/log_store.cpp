#include "app/log_store.h"

#include <algorithm>
#include <limits>

#include "base/codecs.h"

namespace zorulua {

std::string_view TextBlock::Append(std::string_view text) {
  const std::size_t at = bytes_.size();
  bytes_.append(text);
  return std::string_view(bytes_).substr(at);
}

BlockText TextArena::Add(std::string_view text) {
  if (text.size() > blockBytes_ / 4) return Take(std::string(text));
  if (!current_ || !current_->Fits(text.size()))
    current_ = std::make_shared<TextBlock>(blockBytes_);
  return {current_->Append(text), current_};
}

BlockText TextArena::Take(std::string&& text) {
  if (text.size() <= blockBytes_ / 4) return Add(std::string_view(text));
  auto block = std::make_shared<const TextBlock>(std::move(text));
  return {block->Whole(), block};
}

void BlockHold::Hold(const std::shared_ptr<const TextBlock>& block, std::size_t seq) {
  if (!held_.empty() && held_.back().block == block) {
    held_.back().lastSeq = seq;
  } else {
    held_.push_back(Held{block, seq});
  }
}

void BlockHold::ReleaseBefore(std::size_t seq) {
  while (!held_.empty() && held_.front().lastSeq < seq) held_.pop_front();
}

BlockText LogStore::Add(std::string&& entry) {
  if (entry.size() > std::numeric_limits<std::uint32_t>::max())
    entry.resize(std::numeric_limits<std::uint32_t>::max());
  const std::size_t size = entry.size();
  BlockText kept = arena_.Take(std::move(entry));
  if (!runs_.empty() && runs_.back().block == kept.block &&
      runs_.back().begin + runs_.back().bytes == kept.text.data()) {
    runs_.back().bytes += size;
    ++runs_.back().entries;
  } else {
    runs_.push_back(Run{kept.block, kept.text.data(), size, 1});
  }
  sizes_.push_back(static_cast<std::uint32_t>(size));
  bytes_ += size;
  return kept;
}

std::size_t LogStore::DropToFit(std::size_t bound) {
  std::size_t dropped = 0;
  while (sizes_.size() > 1 && bytes_ + sizes_.size() * kEntryCost > bound) {
    const std::size_t size = sizes_.front();
    sizes_.pop_front();
    bytes_ -= size;
    Run& oldest = runs_.front();
    oldest.begin += size;
    oldest.bytes -= size;
    if (--oldest.entries == 0) runs_.pop_front();
    ++dropped;
  }
  return dropped;
}

void LogStore::Clear() {
  runs_.clear();
  sizes_.clear();
  bytes_ = 0;
  arena_.Reset();
}

void LogStore::AppendTo(std::string& out) const {
  out.reserve(out.size() + bytes_);
  for (const Run& run : runs_) out.append(run.begin, run.bytes);
}

namespace {

// A line longer than kShownBytes shows its beginning and a note: wrapping and drawing a line
// of hundreds of kilobytes would hold the window for seconds. The log keeps it whole.
// piece: the beginning of a line of fullSize bytes (at least kShownBytes + 1 of it when the
// line is longer than that).
std::string DisplayCut(std::string_view piece, std::size_t fullSize) {
  if (fullSize <= kShownBytes) return std::string(piece);
  return std::string(Utf8Prefix(piece, kShownBytes)) + " …(此行共 " + std::to_string(fullSize) +
         " 字节，只显示开头；“保存日志…”和“复制全部”含全文)";
}

}  // namespace

std::vector<ShownLine> ShownLinesOf(std::string_view entry) {
  std::vector<ShownLine> lines;
  std::size_t start = 0, more = 0;
  for (std::size_t p = entry.find("\r\n"); p != std::string_view::npos;
       p = entry.find("\r\n", start)) {
    if (lines.size() < kShownLinesPerEntry) {
      const std::size_t size = p - start;
      const std::string_view piece = entry.substr(start, std::min(size, kShownBytes + 4));
      if (size <= kShownBytes && !NeedsVisibleText(piece)) {
        lines.push_back(ShownLine{true, start, size, {}});
      } else {
        // A zero byte no longer ends the line, a right-to-left override no longer turns the
        // rest around.
        lines.push_back(ShownLine{false, 0, 0, VisibleText(DisplayCut(piece, size))});
      }
    } else {
      ++more;
    }
    start = p + 2;
  }
  if (more > 0)
    lines.push_back(ShownLine{
        false, 0, 0,
        "…(这条日志还有 " + std::to_string(more) + " 行未显示；“保存日志…”和“复制全部”含全文)"});
  // An entry shows as logged only as a whole. A box line that pointed into an entry of which
  // the box shows little (a short line before a megabyte) would keep all of it, and its
  // block, after the log let it go: a peer could make the box keep many times its share.
  const bool whole =
      std::all_of(lines.begin(), lines.end(), [](const ShownLine& l) { return l.asLogged; });
  if (!whole)
    for (ShownLine& l : lines)
      if (l.asLogged) l = ShownLine{false, 0, 0, std::string(l.In(entry))};
  return lines;
}

}  // namespace zorulua
