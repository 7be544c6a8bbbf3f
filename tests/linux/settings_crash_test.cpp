// The settings file when the program dies mid-write or two threads write at once: a child
// process writing in a loop is killed with SIGKILL at a random moment, again and again, and
// the file must always read back with the old value or the new one and every other key.
// ZORULUA_LONG=1 for 1,000 kills and 10,000 writes per thread.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "app/settings.h"
#include "support/temp_dir.h"
#include "support/load_figures.h"
#include "base/file_io.h"

using namespace zorulua;
using namespace testsupport;

TEST(SettingsUnderFaults, KilledMidWriteLeavesOldOrNewValue) {
  TempDir dir;
  const std::string ini = dir.File("s.ini");
  ASSERT_TRUE(WriteIniString(ini, "设置", "脚本", "keep.lua"));
  ASSERT_TRUE(WriteIniString(ini, "设置", "设备", "value-0"));
  const int kills = testsupport::Long() ? 1000 : 100;
  std::mt19937 random(7);
  int last = 0;  // the newest value known to be complete before this round
  int rounds = 0;
  for (int round = 0; round < kills; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      // A long value, so a torn write would show.
      const std::string pad(2000, 'p');
      for (int i = last + 1;; ++i) {
        WriteIniString(ini, "设置", "设备", "value-" + std::to_string(i) + pad);
        if (i == last + 1) (void)!write(ready[1], "x", 1);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // one write done: then die at a random moment
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    const std::string value = ReadIniString(ini, "设置", "设备", "<missing>");
    ASSERT_EQ(ReadIniString(ini, "设置", "脚本", "<missing>"), "keep.lua") << round;
    int n = -1;
    ASSERT_EQ(std::sscanf(value.c_str(), "value-%d", &n), 1) << round << ": " << value;
    ASSERT_GE(n, last + 1) << round;  // at least the write the child reported
    ASSERT_EQ(value, "value-" + std::to_string(n) + std::string(2000, 'p')) << round;
    last = n;
    ++rounds;
  }
  // Temporary files of killed writers may stay behind until the next write, which removes
  // them; the settings file itself is whole.
  const int leftovers = static_cast<int>(dir.EntryCount()) - 1;
  ASSERT_TRUE(WriteIniString(ini, "设置", "脚本", "keep.lua"));
  EXPECT_EQ(dir.EntryCount(), 1u) << "the next write leaves none of the killed writers' files";
  std::printf(
      "settings: %d kills mid-write, file whole every time; %d temporary files of killed "
      "writers before the next write, none after it\n",
      rounds, leftovers);
}

TEST(SettingsUnderFaults, TwoThreadsWritingDifferentKeysEndWithTheirLastValues) {
  TempDir dir;
  const std::string ini = dir.File("s.ini");
  const int writes = testsupport::Long() ? 10000 : 500;
  auto writer = [&](const std::string& key) {
    for (int i = 0; i < writes; ++i)
      if (!WriteIniString(ini, "设置", key, key + std::to_string(i))) ADD_FAILURE() << key << i;
  };
  auto start = std::chrono::steady_clock::now();
  std::thread a(writer, "脚本"), b(writer, "设备");
  a.join();
  b.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("settings: 2 threads x %d writes in %.2f s\n", writes, took);
  EXPECT_EQ(ReadIniString(ini, "设置", "脚本", ""), "脚本" + std::to_string(writes - 1));
  EXPECT_EQ(ReadIniString(ini, "设置", "设备", ""), "设备" + std::to_string(writes - 1));
}
