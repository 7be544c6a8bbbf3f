// A Wi-Fi drop as a user meets it: zorulua-run and the phone simulator on a private
// two-host network of namespaces, the phone's link taken down mid-run with
// `ip link set … down` and brought up again. Needs root; skipped without it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/tick_lines.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::PrivateNet;
using testsupport::ReadAll;
using testsupport::Sh;

namespace {

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for the namespaces";
    if (!Sh("ip netns list")) GTEST_SKIP() << "no ip netns";
    fs::create_directories(dir_ / "phone");
    pc_ = net_.Host("pc");
    phone_ = net_.Host("ph");
    ASSERT_FALSE(pc_.empty());
    ASSERT_FALSE(phone_.empty());
    ASSERT_TRUE(net_.Link(pc_, "eth0", "10.79.0.1/24", phone_, "eth0", "10.79.0.2/24"));
    ASSERT_GT(net_.Start(phone_,
                         {ZORULUA_PHONE_EXE, "--bind", "0.0.0.0", "--script-dir",
                          (dir_ / "phone").string(), "--no-discovery"},
                         PhoneLog())
                  .Pid(),
              0);
    ASSERT_TRUE(
        WaitFor([&] { return ReadAll(PhoneLog()).find("listening") != std::string::npos; }, 10s));
  }

  std::string PhoneLog() const { return (dir_ / "phone.log").string(); }
  std::string RunLog() const { return (dir_ / "run.log").string(); }

  testsupport::ChildProcess& StartRun(const std::string& script,
                                      const std::vector<std::string>& options = {}) {
    const std::string path = (dir_ / "drop.lua").string();
    std::ofstream(path, std::ios::binary) << script;
    std::vector<std::string> argv = {ZORULUA_RUN_EXE, "--device", "10.79.0.2", "--local-ip",
                                     "10.79.0.1"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    return net_.Start(pc_, argv, RunLog());
  }

  // The phone's link down and up again: on the phone's side, as when it leaves the Wi-Fi.
  void Link(bool up) {
    ASSERT_TRUE(Sh("ip -n " + phone_ + " link set eth0 " + (up ? "up" : "down")));
  }

  // The runner's exit status, waiting at most `limit`; -1 when it did not end.
  static int ExitStatus(testsupport::ChildProcess& run, std::chrono::milliseconds limit) {
    return run.Wait(static_cast<int>(limit.count()));
  }

  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.FsPath();
  std::string pc_, phone_;
  PrivateNet net_;  // ends its processes before the folder goes
};

// The script ticks every 200 ms for 8 s; the link is down for 4 s in the middle. The runner
// follows the run through the drop and ends when the script does.
TEST_F(DropTest, RunnerFollowsTheRunThroughADrop) {
  testsupport::ChildProcess& run =
      StartRun("for i = 1, 40 do nLog('tick ' .. i) sys.msleep(200) end\n");
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(RunLog()).find("tick 5") != std::string::npos; }, 20s))
      << ReadAll(RunLog());
  Link(false);
  std::this_thread::sleep_for(4s);
  Link(true);
  EXPECT_EQ(ExitStatus(run, 40s), 0) << ReadAll(RunLog());
  const std::string out = ReadAll(RunLog());
  EXPECT_EQ(CountOf(out, "设备未响应,继续等待: 10.79.0.2"), 1) << out;
  EXPECT_EQ(CountOf(out, "设备恢复应答: 10.79.0.2"), 1) << out;
  EXPECT_EQ(CountOf(out, "脚本运行结束"), 1) << out;
  EXPECT_LT(out.find("设备恢复应答"), out.find("脚本运行结束")) << out;
  // Every tick exactly once and in order; those of the drop marked late with the phone's
  // time.
  const int late = testsupport::CheckTicks(out, 40, "\n");
  EXPECT_GE(late, 10) << out;  // 4 s of ticks every 200 ms
  if (getenv("DROP_SHOW")) std::fputs(out.c_str(), stderr);
}

// Ctrl-C while the phone is out of reach: the runner keeps trying "recycle" until the link is
// back, and the phone stops the script then.
TEST_F(DropTest, StopDuringADropReachesThePhoneWhenTheLinkIsBack) {
  testsupport::ChildProcess& run =
      StartRun("local n = 0 while true do n = n + 1 nLog('tick ' .. n) sys.msleep(200) end\n");
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(RunLog()).find("tick 3") != std::string::npos; }, 20s))
      << ReadAll(RunLog());
  Link(false);
  std::this_thread::sleep_for(500ms);
  run.Signal(SIGINT);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadAll(RunLog()).find("设备未响应,继续尝试停止脚本") != std::string::npos; },
      20s))
      << ReadAll(RunLog());
  EXPECT_EQ(ReadAll(PhoneLog()).find("Zoru_test.lua: stopped"), std::string::npos)
      << ReadAll(PhoneLog());
  Link(true);
  EXPECT_EQ(ExitStatus(run, 30s), 130) << ReadAll(RunLog());
  const std::string out = ReadAll(RunLog());
  EXPECT_EQ(CountOf(out, "脚本已停止"), 1) << out;
  EXPECT_NE(ReadAll(PhoneLog()).find("Zoru_test.lua: stopped"), std::string::npos)
      << ReadAll(PhoneLog());
}

// A drop longer than the phone's queue holds: the newest 10,000 lines arrive in order, after
// one line that says how many older ones were dropped; at the end the PC counts them as
// never delivered, and zorulua-run says so in its exit status.
TEST_F(DropTest, DropLongerThanTheQueueKeepsTheNewestLines) {
  testsupport::ChildProcess& run = StartRun(
      "nLog('start') sys.msleep(3000)\n"
      "for i = 1, 10050 do nLog('q' .. i) end\n"
      "sys.msleep(4000) nLog('after')\n");
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(RunLog()).find("]start") != std::string::npos; }, 20s))
      << ReadAll(RunLog());
  // Long enough for q1's post and the next call's second try to fail (2 s each), so that
  // the loop runs on within the pause that follows and fills the queue.
  Link(false);
  std::this_thread::sleep_for(8s);
  Link(true);
  EXPECT_EQ(ExitStatus(run, 90s), 5) << ReadAll(RunLog()).substr(0, 4000);
  const std::string out = ReadAll(RunLog());
  EXPECT_EQ(CountOf(out, "已丢弃"), 1) << out.substr(0, 4000);
  // A post that the phone gave up on in the drop can still reach the PC once the link is
  // back (on a kept connection TCP resends the request after the client closed it): that
  // line shows, and it is not counted as missing if it came before the count; one that comes
  // after the end was counted, as it had not arrived then.
  const std::size_t counted = out.find("行日志未送达");
  int early = 0, earlyBeforeCount = 0;
  for (int i = 1; i <= 50; ++i) {
    for (const char* mark : {"]q", ")q"}) {
      const std::string line = mark + std::to_string(i) + "\n";
      early += CountOf(out, line);
      const std::size_t at = out.find(line);
      if (at != std::string::npos && at < counted) ++earlyBeforeCount;
    }
  }
  EXPECT_LE(early, 2);
  EXPECT_EQ(
      CountOf(out, "]" + std::to_string(50 - earlyBeforeCount) + " 行日志未送达,见手机日志\n"), 1)
      << out.substr(out.size() - 400);
  EXPECT_LT(out.find("行日志未送达"), out.find("脚本运行结束"));
  EXPECT_EQ(CountOf(out, "(延迟) 已丢弃 50 行较早的日志"), 1);
  EXPECT_EQ(CountOf(out, ")q50\n"), 0);
  EXPECT_EQ(CountOf(out, ")q51\n"), 1);
  EXPECT_EQ(CountOf(out, ")q10050\n"), 1);
  EXPECT_LT(out.find("已丢弃"), out.find(")q51\n"));
  EXPECT_LT(out.find(")q51\n"), out.find(")q10050\n"));
  EXPECT_LT(out.find(")q10050\n"), out.find("]after\n"));
  EXPECT_EQ(CountOf(out, "脚本运行结束"), 1);
}

// With "错误回传=0" the upload is the plain prelude and file: after the first failed
// post the script's lines go to the phone's own log only, and the run is still followed to
// its end.
TEST_F(DropTest, WithoutErrorReportingLinesAfterADropStayOnThePhone) {
  testsupport::ChildProcess& run = StartRun(
      "for i = 1, 30 do nLog('tick ' .. i) sys.msleep(200) end\n", {"--error-report", "0"});
  ASSERT_GT(run.Pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadAll(RunLog()).find("tick 3") != std::string::npos; }, 20s))
      << ReadAll(RunLog());
  Link(false);
  std::this_thread::sleep_for(3s);
  Link(true);
  EXPECT_EQ(ExitStatus(run, 40s), 0) << ReadAll(RunLog());
  const std::string out = ReadAll(RunLog());
  EXPECT_EQ(CountOf(out, "tick 30"), 0) << out;
  EXPECT_EQ(CountOf(out, "延迟"), 0) << out;
  EXPECT_EQ(CountOf(out, "脚本运行结束"), 1) << out;
  EXPECT_NE(ReadAll(PhoneLog()).find("nLog: tick 30"), std::string::npos);
}

}  // namespace
