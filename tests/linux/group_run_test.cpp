// Several phones at once against real simulators, each on a loopback address of its own:
// zorulua-run with several --device, and the group's sessions and tags in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "phone/phone_group.h"
#include "phone/log_listener.h"
#include "support/phone_rack.h"
#include "support/quick_channel.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace zorulua {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class GroupRun : public ::testing::Test {
 protected:
  void TearDown() override { rack_.reset(); }

  void StartRack(int phones) {
    rack_ = std::make_unique<testsupport::PhoneRack>(
        testsupport::LoopbackAddresses(testsupport::ProcessLoopbackPrefix(), 2, phones), dir_);
    ASSERT_TRUE(rack_->Started());
  }
  const std::string& Address(std::size_t i) const { return rack_->Addresses().at(i); }

  // The file name is fixed, so a second call in the same test replaces the first script. Binary
  // mode keeps the bytes exactly as the test spells them.
  std::string WriteScript(const std::string& text) {
    const std::string path = (dir_ / "group.lua").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The runner's lines by tag, stamps and tags taken off; every line must have both.
  std::map<std::string, Strings> LinesByTag(const std::string& output) {
    static const std::regex line("^\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]\\[([^\\]]+)\\] (.*)$");
    std::map<std::string, Strings> out;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      // A line that doesn't match fails the test but not the loop: its groups are empty, so it
      // lands under the empty tag and also upsets the tag count checked by the caller.
      EXPECT_TRUE(std::regex_match(text, m, line)) << text;
      out[m[1]].push_back(m[2]);
    }
    return out;
  }

  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.FsPath();
  std::unique_ptr<testsupport::PhoneRack> rack_;
};

TEST_F(GroupRun, RunnerRunsOnEveryPhoneAndTagsEveryLine) {
  StartRack(3);
  const std::string script =
      WriteScript("for i = 1, 30 do nLog('n ' .. i) sys.msleep(5) end\nnLog('\xE4\xB8\xAD')\n");
  // A nobody-home address besides the three: its time-out holds nobody back.
  const std::string off = testsupport::ProcessLoopbackPrefix() + "9";
  struct Case {
    Strings deviceArgs;
    int exitCode;
  };
  // The first case mixes a comma list with a repeated --device. The second puts the dead address
  // ahead of two live ones in its list, and expects exit code 1 although three phones finish.
  const Case cases[] = {
      {{"--device", Address(0) + "," + Address(1), "--device", Address(2)}, 0},
      {{"--device", Address(0), "--device", off + "," + Address(1) + "," + Address(2)}, 1},
  };
  for (const Case& c : cases) {
    Strings argv = {ZORULUA_RUN_EXE};
    argv.insert(argv.end(), c.deviceArgs.begin(), c.deviceArgs.end());
    argv.insert(argv.end(), {"--port", std::to_string(rack_->Port()), script});
    testsupport::ChildProcess run(argv, (dir_ / "run.log").string());
    ASSERT_EQ(run.Wait(30000), c.exitCode) << run.Output();
    std::map<std::string, Strings> lines = LinesByTag(run.Output());
    // The whole output of one phone: 4 status lines, 30 counted lines, one non-ASCII character and
    // the end line, 36 in all. Comparing complete vectors catches lost, doubled and reordered
    // lines alike.
    Strings expected = {"脚本文件:" + script, "正在检测脚本语法", "正在发送脚本", "启动脚本成功"};
    for (int i = 1; i <= 30; ++i) expected.push_back("n " + std::to_string(i));
    expected.push_back("\xE4\xB8\xAD");
    expected.push_back("脚本运行结束");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[Address(i)], expected) << Address(i);
    if (c.exitCode != 0) {
      // The unreachable address gets no further than the syntax check: no line about sending or
      // starting.
      EXPECT_EQ(lines[off], (Strings{"脚本文件:" + script, "正在检测脚本语法", "操作超时 "}));
    }
    // Catches lines under a tag that belongs to no phone, which the lookups above would not
    // notice.
    EXPECT_EQ(lines.size(), c.exitCode == 0 ? 3u : 4u) << run.Output();
  }
}

// A runtime error on the phones: each phone's error names the file's place with the phone's
// tag behind it (the form problem matchers read), and the run counts as failed.
TEST_F(GroupRun, RunnerNamesEachPhonesErrorAndExitsOne) {
  StartRack(2);
  const std::string script = WriteScript("nLog('a')\nlocal x = nil\nx.y = 1\n");
  testsupport::ChildProcess run({ZORULUA_RUN_EXE, "--device", Address(0) + "," + Address(1),
                                 "--port", std::to_string(rack_->Port()), script},
                                (dir_ / "run.log").string());
  ASSERT_EQ(run.Wait(30000), 1) << run.Output();
  const std::string out = run.Output();
  // The runner prints the resolved path, so the expected text is built from one too. The newline
  // in front of it below pins the path to the start of a line, with no time stamp before it.
  const std::string full = fs::weakly_canonical(script).string();
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NE(out.find("\n" + full + ":3: [" + Address(i) + "] attempt to index"),
              std::string::npos)
        << out;
}

// Without --device the runner takes the toolbar's group from the settings file beside it.
TEST_F(GroupRun, RunnerTakesTheGroupFromTheSettingsFile) {
  StartRack(2);
  // The runner is copied into a directory of the test's own, so the settings file beside it is the
  // one written here.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(ZORULUA_RUN_EXE, bin / "zorulua-run");
  // Address(1) is both the single device and a group member, and "junk" is no address. The run
  // must report one ignored entry and still exit with 0.
  std::ofstream(bin / "脚本编辑工具条.ini", std::ios::binary)
      << "[设置]\r\n设备=" << Address(1) << "\r\n设备组=" << Address(0) << ",junk," << Address(1)
      << "\r\n";
  testsupport::ChildProcess run({(bin / "zorulua-run").string(), "--port",
                                 std::to_string(rack_->Port()), WriteScript("nLog('hi')\n")},
                                (dir_ / "run.log").string());
  ASSERT_EQ(run.Wait(30000), 0) << run.Output();
  const std::string out = run.Output();
  EXPECT_NE(out.find("]设备组中1项不是IPv4地址,已忽略\n"), std::string::npos) << out;
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NE(out.find("][" + Address(i) + "] hi\n"), std::string::npos) << out;
}

// The group in process, as the toolbar holds it: one listener, one session per phone.
class GroupInProcess : public GroupRun {
 protected:
  void StartGroup(int phones) {
    StartRack(phones);
    state_.settings.deviceIp.Set(Address(0));
    state_.localIp.Set("127.0.0.1");
    group_.Choose(rack_->Addresses());
    ASSERT_TRUE(listener_.Start(0));
    state_.logPort = listener_.Port();
    channel_ = testsupport::QuickChannel(rack_->Port());
    channel_.pollIntervalMs = 100;
  }
  void TearDown() override {
    group_.EndFollowing();
    EXPECT_TRUE(group_.WaitUntilCommandsDone(10s));
    EXPECT_TRUE(group_.WaitUntilLoopsEnded(10s));
    listener_.Stop();
    GroupRun::TearDown();
  }
  void RunAndWaitForStart() {
    out_.editorPath = script_;
    group_.Run(state_, channel_);
    ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
    for (const std::string& a : rack_->Addresses())
      ASSERT_EQ(group_.SessionOf(a)->Outcome(), RunOutcome::kFollowing) << a;
  }

  AppState state_;
  testsupport::RecordingFrontEnd out_;
  zorulua::Workers workers_;
  PhoneGroup group_{out_, state_.settings.deviceIp, workers_};
  RunSession& lead_ = group_.Lead();
  LogListener listener_{[this](const LogPost& post) { group_.Posted(post); }};
  DeviceChannel channel_;
  std::string script_;
};

TEST_F(GroupInProcess, APhoneStoppedOnItsOwnEndsOnlyItsSessionAndStopEndsTheRest) {
  StartGroup(3);
  script_ = WriteScript("while true do sys.msleep(20) end\n");
  RunAndWaitForStart();

  // Someone stops the second phone's script by hand: no end message, so no normal end.
  SharedText second(Address(1));
  DeviceRequest(second, "recycle", "", channel_);
  const std::string noEnd = "[" + Address(1) + "] 脚本已在手机上结束,但没有收到它的";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const Strings logs = out_.Logs();
        return std::any_of(logs.begin(), logs.end(),
                           [&](const std::string& l) { return l.starts_with(noEnd); });
      },
      5s));
  EXPECT_EQ(group_.SessionOf(Address(1))->Outcome(), RunOutcome::kEndedOnPhone);
  EXPECT_NE(group_.SessionOf(Address(1))->Fault(), EndFault::kNone);
  std::this_thread::sleep_for(300ms);  // a few more polls of the others
  EXPECT_EQ(group_.SessionOf(Address(0))->Outcome(), RunOutcome::kFollowing);
  EXPECT_EQ(group_.SessionOf(Address(2))->Outcome(), RunOutcome::kFollowing);
  Strings buttons = out_.Buttons();
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "1:enabled"), 0);

  group_.Stop(channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  EXPECT_TRUE(group_.WaitUntilLoopsEnded(5s));
  for (std::size_t i : {0u, 2u})
    EXPECT_EQ(group_.SessionOf(Address(i))->Outcome(), RunOutcome::kStopped);
  buttons = out_.Buttons();
  // The buttons end idle: Run's last state enabled, Stop's disabled (a session that ended
  // earlier may say "Stop disabled" once more; that is no change).
  const auto last = [&](const std::string& button) {
    auto it = std::find_if(buttons.rbegin(), buttons.rend(),
                           [&](const std::string& e) { return e.starts_with(button + ":"); });
    return it == buttons.rend() ? std::string() : *it;
  };
  EXPECT_EQ(last("1"), "1:enabled");
  EXPECT_EQ(last("2"), "2:disabled");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(rack_->Phone(i).WaitForOutput("stop", 3000)) << rack_->Phone(i).Output();
}

// Phones logging at 200 lines a second each: every line arrives once, in order, behind the
// right tag. (bench_group_run has the full ten phones.)
TEST_F(GroupInProcess, LogFloodFromSeveralPhonesArrivesWholeAndTaggedRight) {
  constexpr int kPhones = 4, kLines = 200;
  StartGroup(kPhones);
  // 200 lines with 5 ms pauses take at least a second, so the sessions are still following when
  // the start is checked.
  script_ = WriteScript("for i = 1, " + std::to_string(kLines) +
                        " do nLog('n ' .. i) sys.msleep(5) end\n");
  RunAndWaitForStart();
  ASSERT_TRUE(group_.WaitUntilLoopsEnded(30s));
  std::map<std::string, Strings> byTag;
  for (const std::string& line : out_.Logs()) {
    const std::size_t close = line.find("] ");
    ASSERT_TRUE(line[0] == '[' && close != std::string::npos) << line;
    const std::string text = line.substr(close + 2);
    if (text.rfind("n ", 0) == 0) byTag[line.substr(1, close - 1)].push_back(text);
  }
  Strings expected;
  for (int i = 1; i <= kLines; ++i) expected.push_back("n " + std::to_string(i));
  // Checked before the lookups below, since operator[] would add an empty entry for a missing
  // phone.
  ASSERT_EQ(byTag.size(), static_cast<std::size_t>(kPhones));
  for (const std::string& a : rack_->Addresses()) EXPECT_EQ(byTag[a], expected) << a;
}

}  // namespace
}  // namespace zorulua
