#include "base/file_watch.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;

// A save is reported once it has held still for the settle time; a save in several writes
// or through a moment without the file is one change.
TEST(FileChangeWatch, ReportsEachSettledSaveOnce) {
  const FileStamp a{true, 10, 1}, b{true, 12, 2}, c{true, 12, 3}, gone{};
  const struct {
    int atMs;
    FileStamp stamp;
    bool changed;
  } steps[] = {
      {0, a, false},       {500, a, false},                           // nothing happens
      {600, b, false},     {800, b, false},     {900, b, true},       // a save, 300 ms still
      {1000, b, false},                                               // reported once only
      {1100, gone, false}, {1150, c, false},    {1300, c, false},     // replaced: gone, back
      {1450, c, true},     {1500, gone, false}, {2500, gone, false},  // deleted: no change
      {2600, c, false},    {3000, c, false},                          // back as it was: no change
  };
  const auto t0 = FileChangeWatch::Clock::time_point{};
  FileChangeWatch watch(a, t0, 300ms);
  for (const auto& s : steps)
    EXPECT_EQ(watch.Changed(s.stamp, t0 + std::chrono::milliseconds(s.atMs)), s.changed) << s.atMs;
}

TEST(StampOf, SizeAndPresence) {
  testsupport::TempDir dir("监视");
  const std::string file = dir.File("脚本.lua");
  EXPECT_FALSE(StampOf(file).exists);
  testsupport::WriteRaw(file, "abc");
  const FileStamp first = StampOf(file);
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(first.size, 3u);
  testsupport::WriteRaw(file, "abcdef");
  EXPECT_FALSE(StampOf(file) == first);
  EXPECT_FALSE(StampOf(dir.Path()).exists);
}

}  // namespace
}  // namespace zorulua
