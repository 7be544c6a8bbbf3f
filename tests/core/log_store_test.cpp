#include "app/log_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorulua {
namespace {

// Texts go one after another into blocks; a long one gets a block of its own; a view stays
// as it was however much comes after it, and its block lives as long as someone holds it.
TEST(TextArena, BlocksThatNeverMoveWhatTheyHold) {
  TextArena arena(64);
  std::vector<BlockText> held;
  for (int i = 0; i < 40; ++i) held.push_back(arena.Take("line " + std::to_string(i)));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(held[i].text, "line " + std::to_string(i));
  EXPECT_EQ(held[0].block, held[1].block) << "short texts share a block";
  EXPECT_NE(held[0].block, held[39].block);
  const std::string longText(17, 'x');  // over a quarter of the block
  std::string moved = longText;
  const char* bytes = moved.data();
  const BlockText own = arena.Take(std::move(moved));
  EXPECT_EQ(own.text, longText);
  EXPECT_EQ(own.text.data(), bytes) << "taken over, not copied";
  EXPECT_EQ(arena.Add("after").block, held[39].block) << "the shared block goes on";

  std::weak_ptr<const TextBlock> first = held[0].block;
  held.erase(held.begin(), held.begin() + 5);
  EXPECT_FALSE(first.expired()) << "lines 5.. are in it too";
  held.clear();
  EXPECT_TRUE(first.expired());
}

TEST(BlockHold, EachBlockUntilItsLastItemGoes) {
  auto a = std::make_shared<const TextBlock>(std::string("a"));
  auto b = std::make_shared<const TextBlock>(std::string("b"));
  std::weak_ptr<const TextBlock> wa = a, wb = b;
  BlockHold hold;
  hold.Hold(a, 10);
  hold.Hold(a, 11);
  hold.Hold(b, 12);
  hold.Hold(a, 13);  // a block may come back, as the box's own texts and the log's alternate
  a.reset();
  b.reset();
  EXPECT_EQ(hold.Blocks(), 3u);
  hold.ReleaseBefore(12);
  EXPECT_FALSE(wa.expired());
  hold.ReleaseBefore(13);
  EXPECT_TRUE(wb.expired());
  EXPECT_FALSE(wa.expired());
  hold.ReleaseBefore(14);
  EXPECT_TRUE(wa.expired());
  EXPECT_EQ(hold.Blocks(), 0u);
}

std::string Entry(int i, size_t size) {
  std::string e = "[01:02:03]" + std::to_string(i) + " ";
  e.resize(size - 2, 'p');
  return e + "\r\n";
}

// The log's text is its entries' bytes, whatever blocks they lie in; past its bound the
// oldest go, each counted as its bytes and kEntryCost, and the newest always stays.
TEST(LogStore, KeepsItsEntriesExactlyAndDropsTheOldestAtTheBound) {
  LogStore log;
  std::string all;
  std::vector<BlockText> views;
  // Sizes that fill blocks unevenly, and one entry larger than a block.
  for (int i = 0; i < 3000; ++i) {
    const size_t size = i == 1500 ? LogStore::kBlockBytes + 5 : 40 + (i * 37) % 300;
    std::string e = Entry(i, size);
    all += e;
    views.push_back(log.Add(std::move(e)));
  }
  std::string text;
  log.AppendTo(text);
  EXPECT_EQ(text, all);
  EXPECT_EQ(log.Entries(), 3000u);
  EXPECT_EQ(log.Bytes(), all.size());
  EXPECT_EQ(views[1500].text, Entry(1500, LogStore::kBlockBytes + 5));
  views.clear();

  // Two entries of 100 bytes cost 328: a bound of 400 keeps both, 327 one, and 0 the newest.
  const struct {
    std::size_t bound;
    std::size_t kept;
  } cases[] = {{400, 2}, {327, 1}, {0, 1}};
  for (const auto& c : cases) {
    LogStore small;
    small.Add(Entry(1, 100));
    small.Add(Entry(2, 100));
    EXPECT_EQ(small.DropToFit(c.bound), 2 - c.kept) << c.bound;
    EXPECT_EQ(small.Entries(), c.kept) << c.bound;
    std::string kept;
    small.AppendTo(kept);
    EXPECT_EQ(kept, c.kept == 2 ? Entry(1, 100) + Entry(2, 100) : Entry(2, 100)) << c.bound;
  }

  // Dropping all but the newest, then adding again: the text follows.
  const std::size_t dropped = log.DropToFit(0);
  EXPECT_EQ(dropped, 2999u);
  log.Add(Entry(3000, 50));
  text.clear();
  log.AppendTo(text);
  EXPECT_EQ(text, Entry(2999, 40 + (2999 * 37) % 300) + Entry(3000, 50));
  log.Clear();
  EXPECT_EQ(log.Entries(), 0u);
  EXPECT_EQ(log.Bytes(), 0u);
  text.clear();
  log.AppendTo(text);
  EXPECT_EQ(text, "");
}

// A box line points into the entry unless it must show otherwise: cut with a note past
// kShownBytes (between two characters), hidden or reordering characters written out, and
// past kShownLinesPerEntry lines one note for the rest. Then no line of the entry points
// into it: the box must not keep a megabyte for the short line before it.
TEST(ShownLinesOf, AsLoggedUnlessCutOrWrittenOut) {
  const std::string plain = "[01:02:03]plain 日志\r\n\r\n" + std::string(kShownBytes, 'y') + "\r\n";
  const std::vector<ShownLine> asLogged = ShownLinesOf(plain);
  ASSERT_EQ(asLogged.size(), 3u);
  for (const ShownLine& l : asLogged) EXPECT_TRUE(l.asLogged);
  EXPECT_EQ(asLogged[0].In(plain), "[01:02:03]plain 日志");
  EXPECT_EQ(asLogged[1].In(plain), "");
  EXPECT_EQ(asLogged[2].In(plain).size(), kShownBytes) << "exactly kShownBytes shows whole";

  std::string longLine(5000, 'x');
  longLine.replace(3998, 3, "中");
  const std::string entry = "[01:02:03]short\r\nevil \u202Egnp.exe\r\n" + longLine + "\r\n";
  const std::vector<ShownLine> lines = ShownLinesOf(entry);
  ASSERT_EQ(lines.size(), 3u);
  for (const ShownLine& l : lines) EXPECT_FALSE(l.asLogged);
  EXPECT_EQ(lines[0].In(entry), "[01:02:03]short");
  EXPECT_EQ(lines[1].In(entry), "evil <U+202E>gnp.exe");
  EXPECT_EQ(lines[2].In(entry).substr(0, 3999), std::string(3998, 'x') + " ")
      << "cut before the character it would split";
  EXPECT_NE(lines[2].In(entry).find("此行共 5000 字节"), std::string::npos);

  std::string many;
  for (size_t i = 0; i < kShownLinesPerEntry + 7; ++i) many += "\r\n";
  const std::vector<ShownLine> manyLines = ShownLinesOf(many);
  ASSERT_EQ(manyLines.size(), kShownLinesPerEntry + 1);
  EXPECT_NE(manyLines.back().In(many).find("还有 7 行未显示"), std::string::npos);
}

}  // namespace
}  // namespace zorulua
