#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <string>

#include "support/temp_dir.h"
#include "base/file_io.h"

using namespace zorulua;
using namespace testsupport;

TEST(FileIo, ExistsTellsFilesFromFolders) {
  TempDir dir("程序 目录");
  const std::string file = dir.File("脚本编辑工具条.ini");
  WriteRaw(file, "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  // Each test answers for its own kind: a folder that exists is still no file.
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.File("missing.ini")));
  EXPECT_FALSE(DirectoryExists(dir.File("missing")));
}

TEST(FileIo, ReadKeepsEveryByte) {
  TempDir dir("中文");
  // A zero byte, 0x1A and CR LF are what string handling or a text-mode read on Windows would cut
  // or change.
  const std::string bytes("a\0b\x1A\r\n\xFF\xFE end", 11);
  WriteRaw(dir.File("数据.bin"), bytes);
  std::string got = "old";
  ASSERT_TRUE(ReadFileBytes(dir.File("数据.bin"), got));
  EXPECT_EQ(got, bytes);

  got = "old";
  EXPECT_FALSE(ReadFileBytes(dir.File("missing"), got));
  // A failed read leaves the caller's text as it was.
  EXPECT_EQ(got, "old");
  EXPECT_FALSE(ReadFileBytes(dir.Path(), got));
}

TEST(FileIo, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  TempDir dir("设置");
  const std::string file = dir.File("a.ini");
  ASSERT_TRUE(WriteFileAtomic(file, std::string("first\0", 6)));
  EXPECT_EQ(ReadRaw(file), std::string("first\0", 6));
  ASSERT_TRUE(WriteFileAtomic(file, "second, longer than the first"));
  EXPECT_EQ(ReadRaw(file), "second, longer than the first");
  // Shorter than what was there: nothing of the old content may remain behind the new end.
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(ReadRaw(file), "");
  EXPECT_EQ(dir.EntryCount(), 1u);
}

// What a writer killed mid-way left beside the file goes with the next write; a file of a
// writer that still runs, and anything else, stays.
TEST(FileIo, AtomicWriteRemovesTheTemporariesOfWritersThatAreGone) {
#ifdef _WIN32
  const unsigned long self = GetCurrentProcessId();
#else
  const unsigned long self = static_cast<unsigned long>(getpid());
#endif
  // A temporary is named after its target, then the writer's process id, a number and "tmp". It
  // goes when the whole name fits and no such process runs; with this test's own id it stays.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"a.ini.2147483646.0.tmp", true},  // no such process
      {"a.ini.2147483645.17.tmp", true},
      {"a.ini." + std::to_string(self) + ".900.tmp", false},  // a writer that runs
      {"a.ini.2147483646.tmp", false},                        // not a name it makes
      {"a.ini.x.0.tmp", false},
      {"a.ini.2147483646.0.tmp.keep", false},
      {"b.ini.2147483646.0.tmp", false},  // another file's
      {"a.ini.2147483646.0.tmpx", false},
  };
  TempDir dir("设置");
  const std::string file = dir.File("a.ini");
  for (const Case& c : cases) WriteRaw(dir.File(c.name), "partial");
  // One ordinary write does the clearing; no separate call is needed.
  ASSERT_TRUE(WriteFileAtomic(file, "new"));
  EXPECT_EQ(ReadRaw(file), "new");
  for (const Case& c : cases) EXPECT_EQ(FileExists(dir.File(c.name)), !c.removed) << c.name;
}

TEST(FileIo, AtomicWriteRefusesWhatItCannotReplace) {
  TempDir dir;
  const std::string readOnly = dir.File("ro.ini");
  WriteRaw(readOnly, "kept");
  MakeReadOnly(readOnly);
  EXPECT_FALSE(WriteFileAtomic(readOnly, "new"));
  EXPECT_EQ(ReadRaw(readOnly), "kept");
  // A missing folder is not created on the way.
  EXPECT_FALSE(WriteFileAtomic(dir.File("no such folder") + PathSeparator() + "x.ini", "new"));
  EXPECT_FALSE(WriteFileAtomic(dir.Path(), "new"));
  // Only the read-only file is there, so the refused writes left no temporary behind.
  EXPECT_EQ(dir.EntryCount(), 1u);
}

#ifdef _WIN32
// Another program holding the file open without sharing it: reads and writes fail cleanly.
TEST(FileIo, LockedFileFailsCleanly) {
  TempDir dir;
  const std::string file = dir.File("locked.ini");
  WriteRaw(file, "kept");
  HANDLE lock = CreateFileW(PathOf(file).wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  std::string got;
  EXPECT_FALSE(ReadFileBytes(file, got));
  EXPECT_FALSE(WriteFileAtomic(file, "new"));
  // Has to come before ReadRaw, which could not open the file while this handle shares nothing.
  CloseHandle(lock);
  EXPECT_EQ(ReadRaw(file), "kept");
  EXPECT_EQ(dir.EntryCount(), 1u);
}
#endif

TEST(FileIo, ProgramDirectoryHoldsThisTest) {
  const std::string dir = ProgramDirectory();
  ASSERT_TRUE(DirectoryExists(dir)) << dir;
  // No separator at the end, so callers put their own before a file name.
  EXPECT_NE(dir.back(), PathSeparator()[0]);
#ifdef _WIN32
  EXPECT_TRUE(FileExists(dir + "\\core_file_io_test.exe")) << dir;
#else
  EXPECT_TRUE(FileExists(dir + "/core_file_io_test")) << dir;
#endif
}
