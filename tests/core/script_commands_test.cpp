#include "phone/script_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "phone/packaging.h"
#include "phone/run_state_monitor.h"
#include "phone/log_listener.h"
#include "support/fake_phone.h"
#include "support/quick_channel.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

// The plain upload, prelude line and file and nothing more: "错误回传=0".
const PackageOptions kPlain{.reportErrors = false, .scriptName = "x.lua", .runToken = ""};

using namespace std::chrono_literals;
using testsupport::PhoneReply;
using testsupport::PhoneRequest;
using Strings = std::vector<std::string>;

const char* kOk = "{\"code\":0,\"message\":\"成功\"}";
const std::string kScript = "nLog('hi')\n";

// What the fake phone answers, command by command; a missing command gets kOk.
using Answers = std::map<std::string, PhoneReply>;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptPath_ = (dir_ / "main.lua").string();
    std::ofstream(scriptPath_, std::ios::binary) << kScript;
    state_.settings.deviceIp.Set("127.0.0.1");
    state_.localIp.Set("127.0.0.1");
    state_.logPort = 4321;
    ui_.editorPath = scriptPath_;
  }

  void TearDown() override {
    // The monitor's thread holds references to this fixture: let it leave first.
    session_.EndFollowing();
    EXPECT_TRUE(session_.WaitUntilLoopsEnded(5s));
    phone_.reset();
  }

  void StartPhone(std::function<PhoneReply(const PhoneRequest&)> handler) {
    phone_ = std::make_unique<testsupport::FakePhone>(std::move(handler));
    channel_.port = phone_->Port();
  }
  void StartPhone(Answers answers) {
    StartPhone([answers](const PhoneRequest& r) {
      auto it = answers.find(r.command);
      return it == answers.end() ? PhoneReply{200, kOk} : it->second;
    });
  }

  testsupport::TempDir temp_;
  const std::filesystem::path dir_ = temp_.FsPath();
  std::string scriptPath_;
  AppState state_;
  zorulua::Workers workers_;
  RunSession session_{state_.settings.deviceIp, workers_};
  testsupport::RecordingFrontEnd ui_;
  std::unique_ptr<testsupport::FakePhone> phone_;
  DeviceChannel channel_ = testsupport::QuickChannel(1);
};

struct RunCase {
  const char* name;
  Answers answers;
  Strings lines;     // after "脚本文件:<path>"
  Strings commands;  // sent to the phone, polls left out
};

TEST_F(CommandsTest, RunReportsEachOutcome) {
  const PhoneReply notJson{200, "<html>busy</html>"};
  const Strings all = {"check_syntax", "write_script_file", "select_script_file",
                       "launch_script_file"};
  const RunCase cases[] = {
      {"syntax error",
       {{"check_syntax",
         {200, "{\"code\":1,\"message\":\"语法错误\",\"detail\":\"[string]:3: '=' expected\"}"}}},
       {"正在检测脚本语法", "语法错误 main.lua:3: '=' expected"},
       {"check_syntax"}},
      {"syntax error without detail",
       {{"check_syntax", {200, "{\"code\":1,\"message\":\"语法错误\"}"}}},
       {"正在检测脚本语法", "语法错误 "},
       {"check_syntax"}},
      {"syntax reply not json",
       {{"check_syntax", notJson}},
       {"正在检测脚本语法", "启动脚本失败,可能无法连接到设备"},
       {"check_syntax"}},
      {"syntax reply nested 15,000 deep",  // once past the stack of a Windows thread
       {{"check_syntax",
         {200,
          "{\"code\":1,\"message\":" + std::string(15000, '[') + std::string(15000, ']') + "}"}}},
       {"正在检测脚本语法", "启动脚本失败,可能无法连接到设备"},
       {"check_syntax"}},
      {"upload refused",
       {{"write_script_file", {200, "{\"code\":2,\"message\":\"空间不足\"}"}}},
       {"正在检测脚本语法", "正在发送脚本", "空间不足"},
       {"check_syntax", "write_script_file"}},
      {"upload times out",
       {{"write_script_file", {500, ""}}},
       {"正在检测脚本语法", "正在发送脚本", "操作超时"},
       {"check_syntax", "write_script_file", "write_script_file"}},
      {"upload reply not json",
       {{"write_script_file", notJson}},
       {"正在检测脚本语法", "正在发送脚本", "发送脚本失败"},
       {"check_syntax", "write_script_file"}},
      {"select refused",
       {{"select_script_file", {200, "{\"code\":1,\"message\":\"文件不存在\"}"}}},
       {"正在检测脚本语法", "正在发送脚本", "文件不存在"},
       {"check_syntax", "write_script_file", "select_script_file"}},
      {"select times out",
       {{"select_script_file", {500, ""}}},
       {"正在检测脚本语法", "正在发送脚本", "操作超时"},
       {"check_syntax", "write_script_file", "select_script_file", "select_script_file"}},
      {"launch reply not json",
       {{"launch_script_file", notJson}},
       {"正在检测脚本语法", "正在发送脚本", "启动脚本失败"},
       all},
      {"launch refused",
       {{"launch_script_file", {200, "{\"code\":3,\"message\":\"已有脚本在运行\"}"}}},
       {"正在检测脚本语法", "正在发送脚本", "已有脚本在运行"},
       all},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.Clear();
    StartPhone(c.answers);
    RunScript(state_, session_, ui_, channel_);
    Strings expected = {"脚本文件:" + scriptPath_};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(ui_.Logs(), expected);
    EXPECT_EQ(phone_->Commands(), c.commands);
    EXPECT_EQ(ui_.Buttons(), Strings{});  // a failed Run leaves the buttons alone
    EXPECT_EQ(state_.scriptPath.Get(), scriptPath_);
  }
}

TEST_F(CommandsTest, RunStopsBeforeThePhone) {
  StartPhone(Answers{});
  const std::string emptyFile = (dir_ / "empty.lua").string();
  std::ofstream(emptyFile).close();
  const std::string gone = (dir_ / "gone.lua").string();
  // The saved script standing in for a title that shows only a name, with unsaved changes.
  const EditorScript nameOnly{
      .path = gone, .editorFound = true, .titleName = "rt11.lua", .unsaved = true};
  struct {
    const char* name;
    std::string editorPath, deviceIp;
    Strings lines;
    std::optional<EditorScript> title = std::nullopt;
  } cases[] = {
      {"no script path", "", "127.0.0.1", {"获取不到脚本文件路径,请手动选择"}},
      {"no device", scriptPath_, "", {"请先选择设备"}},
      {"missing file", gone, "127.0.0.1", {"脚本文件:" + gone, "发送脚本失败"}},
      {"empty file", emptyFile, "127.0.0.1", {"脚本文件:" + emptyFile, "发送脚本失败"}},
      {"notes before the upload",
       "",
       "127.0.0.1",
       {"编辑器标题中没有完整路径,运行的是上次选择的脚本 " + gone,
        "编辑器显示的是 rt11.lua,与上次选择的脚本 gone.lua 名字不同",
        "编辑器中的脚本有未保存的修改,上传的是磁盘上的版本", "脚本文件:" + gone, "发送脚本失败"},
       nameOnly},
      {"no notes without a device", "", "", {"请先选择设备"}, nameOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.Clear();
    ui_.editorPath = c.editorPath;
    ui_.editorScript = c.title;
    state_.settings.deviceIp.Set(c.deviceIp);
    RunScript(state_, session_, ui_, channel_);
    EXPECT_EQ(ui_.Logs(), c.lines);
  }
  EXPECT_EQ(phone_->Commands(), Strings{});
}

TEST_F(CommandsTest, SendScriptWithoutPathWarns) {
  StartPhone(Answers{});
  EXPECT_FALSE(SendScript(state_, session_, ui_, channel_));
  EXPECT_EQ(ui_.Events(), Strings{"warning:请先选择脚本！"});
}

TEST_F(CommandsTest, SuccessfulRunUploadsAndFollowsTheScript) {
  std::atomic<int> polls{0};
  StartPhone([&](const PhoneRequest& r) -> PhoneReply {
    if (r.command == "is_running")
      return {200, ++polls < 3 ? "{\"code\":2,\"message\":\"运行中\"}" : "{\"code\":0}"};
    return {200, kOk};
  });
  state_.settings.reportErrors = false;
  RunScript(state_, session_, ui_, channel_);
  EXPECT_EQ(ui_.Logs(), (Strings{"脚本文件:" + scriptPath_, "正在检测脚本语法", "正在发送脚本",
                                 "启动脚本成功"}));
  EXPECT_EQ(phone_->CommandsButPolls(), (Strings{"check_syntax", "write_script_file",
                                                 "select_script_file", "launch_script_file"}));
  const ScriptPackage package = PackageScript(kScript, "127.0.0.1", 4321, kPlain);
  const auto requests = phone_->Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, package.CheckSyntaxBody());
  EXPECT_EQ(requests[1].body, package.writeScriptBody);
  EXPECT_EQ(requests[2].body, "{\"filename\":\"Zoru_test.lua\"}");
  EXPECT_EQ(requests[3].body, "");

  ASSERT_TRUE(ui_.WaitForEvent("log:脚本运行结束", 5000));
  EXPECT_TRUE(session_.WaitUntilLoopsEnded(2s));
  EXPECT_FALSE(session_.Following());
  EXPECT_EQ(session_.Outcome(), RunOutcome::kEndedOnPhone);
  std::this_thread::sleep_for(200ms);
  Strings logs = ui_.Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), 1);
  EXPECT_EQ(phone_->Count("is_running"), 3);
  // Running pair at launch (Stop enabled first), again for each running poll, idle at the end.
  EXPECT_EQ(ui_.Buttons(), (Strings{"2:enabled", "1:disabled", "2:enabled", "1:disabled",
                                    "2:enabled", "1:disabled", "1:enabled", "2:disabled"}));
}

// What the phone checks and what it stores are the file's bytes, whatever they hold.
TEST_F(CommandsTest, EveryByteOfTheFileReachesThePhone) {
  const char bytes[] =
      "\xEF\xBB\xBF"
      "a=1\0b=2\x1A\xFF\xFE\r\nnLog('\xE4\xB8\xAD')\n";
  const std::string file(bytes, sizeof bytes - 1);
  std::ofstream(scriptPath_, std::ios::binary | std::ios::trunc) << file;
  StartPhone(Answers{{"is_running", {200, "{\"code\":0}"}}});
  state_.settings.reportErrors = false;
  RunScript(state_, session_, ui_, channel_);
  const auto requests = phone_->Requests();
  ASSERT_GE(requests.size(), 2u);
  const ScriptPackage package = PackageScript(file, "127.0.0.1", 4321, kPlain);
  EXPECT_EQ(requests[0].body, package.combined);
  EXPECT_EQ(requests[1].body, package.writeScriptBody);
  EXPECT_TRUE(ui_.WaitForEvent("log:启动脚本成功", 5000));
}

// A GBK save goes up as UTF-8, with one line; other bytes that are not UTF-8 go up as they
// are, with the warning.
TEST_F(CommandsTest, GbkFileGoesUpAsUtf8) {
  const struct {
    std::string file, uploaded, line;
  } cases[] = {
      {"nLog('\xD6\xD0\xCE\xC4')\n", "nLog('\u4E2D\u6587')\n",
       "脚本是 GBK 编码,已转换为 UTF-8 上传"},
      {"nLog('caf\xE9 ')\n", "nLog('caf\xE9 ')\n",
       "脚本不是 UTF-8 编码，手机上的中文可能显示为乱码"},
  };
  state_.settings.reportErrors = false;
  state_.scriptPath.Set(scriptPath_);
  StartPhone(Answers{{"is_running", {200, "{\"code\":0}"}}});
  for (const auto& c : cases) {
    std::ofstream(scriptPath_, std::ios::binary | std::ios::trunc) << c.file;
    ASSERT_TRUE(SendScript(state_, session_, ui_, channel_));
    const auto requests = phone_->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().body,
              PackageScript(c.uploaded, "127.0.0.1", 4321, kPlain).writeScriptBody);
    const Strings logs = ui_.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), c.line), 1) << c.line;
  }
}

// Each module that travels gets a syntax check of its own text; a failure names the
// module's line and uploads nothing. Without error reporting modules get no check.
TEST_F(CommandsTest, ModulesAreCheckedOneByOne) {
  const std::string module = "local a = 1\nlocal b = = 2\n";
  std::ofstream(scriptPath_, std::ios::binary | std::ios::trunc) << "require 'ui.m'\n";
  std::filesystem::create_directories(dir_ / "ui");
  std::ofstream(dir_ / "ui" / "m.lua", std::ios::binary) << module;
  StartPhone([&module](const PhoneRequest& r) {
    if (r.command == "check_syntax" && r.body == module)
      return PhoneReply{200,
                        "{\"code\":1,\"message\":\"语法错误\",\"detail\":"
                        "\"[string \\\"local a = 1...\\\"]:2: unexpected symbol near '='\"}"};
    return PhoneReply{200, kOk};
  });
  RunScript(state_, session_, ui_, channel_);
  EXPECT_EQ(ui_.Logs(), (Strings{"脚本文件:" + scriptPath_, "模块: ui/m.lua", "正在检测脚本语法",
                                 "语法错误 ui/m.lua:2: unexpected symbol near '='"}));
  EXPECT_EQ(phone_->Commands(), (Strings{"check_syntax", "check_syntax"}));
  EXPECT_EQ(state_.projectModules.Get(), "ui/m.lua");

  ui_.Clear();
  state_.settings.reportErrors = false;
  RunScript(state_, session_, ui_, channel_);
  EXPECT_EQ(phone_->Commands()[2], "check_syntax");
  EXPECT_EQ(phone_->Commands()[3], "write_script_file");
  EXPECT_EQ(ui_.Logs()[1], "错误回传=0 时模块不随脚本上传,手机上的 require 找不到它们: ui/m.lua");
  EXPECT_EQ(state_.projectModules.Get(), "");
}

// A launch without an answer may have started the script: it goes again only once the
// phone says that none runs, so a script never starts twice; the phone naming the uploaded
// file as running is followed, with a line that the launch's own answer never came.
TEST_F(CommandsTest, LaunchWithoutAnAnswerGoesAgainOnlyWhenNoScriptRuns) {
  const struct {
    const char* name;
    std::string running;  // the first "is_running" answer; later ones: none runs
    Strings lines;        // after "正在发送脚本"
    Strings commands;     // from the first launch on, the monitor's polls left out
  } cases[] = {
      {"none runs: launched again",
       "{\"code\":0,\"message\":\"没有脚本在运行\"}",
       {"启动脚本成功", "脚本运行结束"},
       {"launch_script_file", "is_running", "launch_script_file"}},
      {"the uploaded file runs: followed",
       "{\"code\":2,\"message\":\"脚本正在运行: Zoru_test.lua\"}",
       {"启动脚本未得到应答,手机上正在运行 Zoru_test.lua", "启动脚本成功", "脚本运行结束"},
       {"launch_script_file", "is_running"}},
      {"another file runs: the phone's words",
       "{\"code\":2,\"message\":\"脚本正在运行: other.lua\"}",
       {"脚本正在运行: other.lua"},
       {"launch_script_file", "is_running"}},
  };
  state_.settings.reportErrors = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.Clear();
    std::atomic<int> launches{0}, polls{0};
    StartPhone([&](const PhoneRequest& r) -> PhoneReply {
      if (r.command == "launch_script_file" && ++launches == 1) return {500, ""};
      if (r.command == "is_running")
        return {200, ++polls == 1 ? c.running : "{\"code\":0,\"message\":\"没有脚本在运行\"}"};
      return {200, kOk};
    });
    RunScript(state_, session_, ui_, channel_);
    if (c.lines.back() == "脚本运行结束") {
      ASSERT_TRUE(ui_.WaitForEvent("log:脚本运行结束", 5000));
    }
    EXPECT_TRUE(session_.WaitUntilLoopsEnded(5s));
    Strings expected = {"脚本文件:" + scriptPath_, "正在检测脚本语法", "正在发送脚本"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(ui_.Logs(), expected);
    Strings commands = phone_->Commands();
    ASSERT_GE(commands.size(), 3 + c.commands.size());
    EXPECT_EQ(Strings(commands.begin() + 3, commands.begin() + 3 + c.commands.size()), c.commands);
    EXPECT_EQ(phone_->Count("launch_script_file"), static_cast<int>(c.commands.size()) - 1);
  }
}

TEST_F(CommandsTest, PhoneThatDoesNotAnswerTimesOut) {
  // 500 counts as no answer: two attempts, then the time-out reply.
  StartPhone([](const PhoneRequest&) { return PhoneReply{500, "oops"}; });
  RunScript(state_, session_, ui_, channel_);
  EXPECT_EQ(ui_.Logs(), (Strings{"脚本文件:" + scriptPath_, "正在检测脚本语法", "操作超时 "}));
  EXPECT_EQ(phone_->Commands(), (Strings{"check_syntax", "check_syntax"}));
}

TEST_F(CommandsTest, PhoneSwitchedOffTimesOut) {
  testsupport::Listener closed;
  ASSERT_TRUE(closed.Listen(0));
  channel_.port = closed.Port();
  closed.Close();
  RunScript(state_, session_, ui_, channel_);
  EXPECT_EQ(ui_.Logs(), (Strings{"脚本文件:" + scriptPath_, "正在检测脚本语法", "操作超时 "}));
}

TEST_F(CommandsTest, StopAlwaysReturnsToIdle) {
  struct {
    const char* name;
    Answers answers;
    std::string line;
  } cases[] = {
      {"stopped", {{"recycle", {200, "{\"code\":0,\"message\":\"脚本已停止\"}"}}}, "脚本已停止"},
      {"reply not json", {{"recycle", {200, "nope"}}}, "未知失败"},
      {"refused",
       {{"recycle", {200, "{\"code\":1,\"message\":\"没有脚本在运行\"}"}}},
       "没有脚本在运行"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartPhone(c.answers);
    const RunSession::Loop loop = session_.RunStarted(ui_);  // a run being followed
    ui_.Clear();
    StopScript(session_, ui_, channel_);
    EXPECT_EQ(ui_.Events(), (Strings{"log:" + c.line, "button:1:enabled", "button:2:disabled"}));
    EXPECT_FALSE(session_.Following());
    EXPECT_FALSE(session_.LoopGoesOn(loop));
    EXPECT_EQ(session_.Outcome(), RunOutcome::kStopped);
    session_.LoopEnded(loop);
  }
}

TEST_F(CommandsTest, SinglePollFollowsTheCode) {
  struct {
    const char* name;
    std::string reply;
    Strings events;
  } cases[] = {
      {"idle", "{\"code\":0}", {"button:1:enabled", "button:2:disabled"}},
      {"idle as text", "{\"code\":\"0\"}", {"button:1:enabled", "button:2:disabled"}},
      {"running", "{\"code\":7}", {"button:2:enabled", "button:1:disabled"}},
      {"failed", "{\"code\":1,\"message\":\"x\"}", {}},
      {"not json", "busy", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.Clear();
    StartPhone([&](const PhoneRequest&) { return PhoneReply{200, c.reply}; });
    PollRunState(session_, ui_, channel_);
    EXPECT_EQ(ui_.Events(), c.events);  // no "脚本运行结束": no loop is active
  }
}

// Stop that times out goes on trying in the background with the running pair shown, until
// the phone answers, the time is up, or Stop again or Run cancels it.
TEST_F(CommandsTest, StopThatTimesOutTriesAgainUntilThePhoneHearsIt) {
  const std::string kTimeout = "操作超时", kTrying = "设备未响应,继续尝试停止脚本";
  const Strings kPending = {"log:" + kTimeout, "button:2:enabled", "button:1:disabled",
                            "log:" + kTrying};
  struct {
    const char* name;
    int unanswered;  // "recycle" requests that time out before the phone answers
    int retryMs;
    bool cancelByRun;
    Strings after;  // the events after kPending
  } cases[] = {
      {"heard at the third try",
       4,
       5000,
       false,
       {"log:脚本已停止", "button:1:enabled", "button:2:disabled"}},
      {"never heard", 1000, 400, false, {"log:停止脚本失败,设备仍未响应"}},
      {"Run cancels it", 1000, 5000, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> recycles{0};
    StartPhone([&](const PhoneRequest& r) {
      if (r.command != "recycle") return PhoneReply{200, kOk};
      return ++recycles <= c.unanswered ? PhoneReply{500, ""}
                                        : PhoneReply{200, "{\"code\":0,\"message\":\"好\"}"};
    });
    channel_.stopRetryMs = c.retryMs;
    channel_.stopRetryPauseMs = 50;
    session_.LoopEnded(session_.RunStarted(ui_));  // a run, its loop not run here
    ui_.Clear();
    std::thread stop([&] { StopScript(session_, ui_, channel_); });
    if (c.cancelByRun) {
      ASSERT_TRUE(ui_.WaitForEvent("log:" + kTrying, 5000));
      session_.CancelStop();  // the first thing Run does
    }
    stop.join();
    Strings expected = kPending;
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(ui_.Events(), expected);
    EXPECT_FALSE(session_.Following());
    const int sent = recycles;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recycles, sent);  // nothing goes on trying
  }
}

// A second Stop takes over from one still trying: one line of confirmation, not two.
TEST_F(CommandsTest, StopAgainReplacesTheStopStillTrying) {
  std::atomic<bool> phoneBack{false};
  StartPhone([&](const PhoneRequest&) {
    return phoneBack ? PhoneReply{200, "{\"code\":0,\"message\":\"脚本已停止\"}"}
                     : PhoneReply{500, ""};
  });
  channel_.stopRetryPauseMs = 50;
  session_.LoopEnded(session_.RunStarted(ui_));
  std::thread first([&] { StopScript(session_, ui_, channel_); });
  ASSERT_TRUE(ui_.WaitForEvent("log:设备未响应,继续尝试停止脚本", 5000));
  phoneBack = true;
  StopScript(session_, ui_, channel_);
  first.join();
  const Strings logs = ui_.Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本已停止"), 1);
  EXPECT_EQ(ui_.Buttons().back(), "2:disabled");
}

// A toolbar started while a script runs on the phone follows that run to its end.
TEST_F(CommandsTest, StartUpPollFollowsARunningScript) {
  struct {
    const char* name;
    Strings codes;  // the phone's answers in turn; the last one stays
    Strings logs;
    RunOutcome outcome;
  } cases[] = {
      {"runs, then ends", {"2", "2", "0"}, {"脚本运行结束"}, RunOutcome::kEndedOnPhone},
      {"nothing runs", {"0"}, {}, RunOutcome::kNotStarted},
      {"no answer", {"1"}, {}, RunOutcome::kNotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorulua::Workers workers;
    RunSession session(state_.settings.deviceIp, workers);
    testsupport::RecordingFrontEnd ui;
    std::atomic<std::size_t> polls{0};
    StartPhone([&](const PhoneRequest&) {
      const std::size_t n = std::min<std::size_t>(polls++, c.codes.size() - 1);
      return PhoneReply{200, "{\"code\":" + c.codes[n] + "}"};
    });
    PollRunStateAtStartup(session, ui, channel_);
    EXPECT_EQ(session.LoopCount(), 0);
    EXPECT_EQ(ui.Logs(), c.logs);
    EXPECT_EQ(session.Outcome(), c.outcome);
    if (!c.logs.empty()) {
      EXPECT_EQ(ui.Buttons().back(), "2:disabled");
    }
  }
}

// Shutdown or a Run while the start-up question is with the phone: the answer no longer
// starts following.
TEST_F(CommandsTest, StartUpPollUnderWayAtShutdownStartsNothing) {
  StartPhone([](const PhoneRequest&) {
    std::this_thread::sleep_for(300ms);
    return PhoneReply{200, "{\"code\":2}"};
  });
  std::thread poll([&] { PollRunStateAtStartup(session_, ui_, channel_); });
  std::this_thread::sleep_for(100ms);
  session_.EndFollowing();
  poll.join();
  EXPECT_EQ(session_.LoopCount(), 0);
  EXPECT_EQ(ui_.Events(), Strings{});
}

// A drop: the phone answers, then does not for three polls, then says the script runs, then
// that it has ended. The monitor goes on through the silence with longer pauses each time,
// says once that the phone does not answer and once that it does again, and ends idle with
// the end line once.
TEST_F(CommandsTest, MonitorFollowsThroughADrop) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  StartPhone([&](const PhoneRequest&) {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    const std::size_t n = times.size();  // 2 attempts for each unanswered poll
    if (n <= 2) return PhoneReply{200, "{\"code\":2}"};
    if (n <= 8) return PhoneReply{500, ""};
    return PhoneReply{200, n == 9 ? "{\"code\":2}" : "{\"code\":0}"};
  });
  channel_.silentPauseMs = {100, 300, 600};
  RunStateMonitor(session_, ui_, channel_, session_.RunStarted(ui_));
  EXPECT_EQ(session_.LoopCount(), 0);
  EXPECT_EQ(session_.Outcome(), RunOutcome::kEndedOnPhone);
  EXPECT_TRUE(session_.PhoneAnswers());
  Strings told;
  for (const std::string& e : ui_.Events())
    if (e.rfind("phone:", 0) == 0 || e.rfind("log:", 0) == 0) told.push_back(e);
  EXPECT_EQ(told,
            (Strings{"phone:127.0.0.1:silent", "phone:127.0.0.1:answering", "log:脚本运行结束"}));
  EXPECT_EQ(ui_.Buttons().back(), "2:disabled");
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(times.size(), 10u);
  // The pause after the first, second and third unanswered poll.
  EXPECT_GE(times[4] - times[3], 100ms);
  EXPECT_GE(times[6] - times[5], 300ms);
  EXPECT_GE(times[8] - times[7], 600ms);
}

// A phone whose own answer to "is_running" is code 1 (here even in the words of the channel's
// time-out reply) has answered: the monitor stops asking at once, the phone is never shown
// as not answering, and the buttons keep the running pair so that Stop still works.
TEST_F(CommandsTest, MonitorTakesThePhonesOwnCodeOneAsItsAnswer) {
  std::atomic<int> polls{0};
  StartPhone([&](const PhoneRequest&) {
    return PhoneReply{200, ++polls == 1 ? "{\"code\":2}" : "{\"code\":1,\"message\":\"操作超时\"}"};
  });
  RunStateMonitor(session_, ui_, channel_, session_.RunStarted(ui_));
  EXPECT_EQ(polls.load(), 2);
  EXPECT_EQ(session_.Outcome(), RunOutcome::kCannotTell);
  EXPECT_TRUE(session_.PhoneAnswers());
  for (const std::string& e : ui_.Events()) EXPECT_EQ(e.rfind("phone:", 0), std::string::npos) << e;
  EXPECT_EQ(ui_.Logs(), Strings{});
  EXPECT_EQ(ui_.Buttons().back(), "1:disabled");
}

// Shutdown ends following and waits until the loop has left: with the real one-second
// pause the loop must leave within about one cycle, whether it is in its pause or in a
// poll when following ends.
TEST_F(CommandsTest, MonitorLeavesWithinACycleOfBeingTurnedOff) {
  std::atomic<int> polls{0};
  StartPhone([&](const PhoneRequest&) {
    if (++polls == 2) std::this_thread::sleep_for(400ms);  // the second poll is slow
    return PhoneReply{200, "{\"code\":2}"};
  });
  channel_.pollIntervalMs = 1000;
  for (int turnOffAfterMs : {300, 1200}) {  // in the pause; during the slow poll
    SCOPED_TRACE(turnOffAfterMs);
    polls = 0;
    const RunSession::Loop started = session_.RunStarted(ui_);
    std::thread loop([&] { RunStateMonitor(session_, ui_, channel_, started); });
    std::this_thread::sleep_for(std::chrono::milliseconds(turnOffAfterMs));
    EXPECT_EQ(session_.LoopCount(), 1);
    const auto off = std::chrono::steady_clock::now();
    session_.EndFollowing();
    EXPECT_TRUE(session_.WaitUntilLoopsEnded(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - off, 1500ms);
    EXPECT_EQ(session_.Outcome(), RunOutcome::kGivenUp);
    loop.join();
  }
}

TEST_F(CommandsTest, NewRunLeavesOneMonitorLoop) {
  StartPhone([](const PhoneRequest& r) {
    return r.command == "is_running" ? PhoneReply{200, "{\"code\":2}"} : PhoneReply{200, kOk};
  });
  channel_.pollIntervalMs = 100;
  RunScript(state_, session_, ui_, channel_);
  RunScript(state_, session_, ui_, channel_);
  for (int i = 0; i < 40 && session_.LoopCount() > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(session_.LoopCount(), 1);
  EXPECT_TRUE(session_.Following());
  // One loop polls about every 100 ms; two would poll twice as often.
  int before = phone_->Count("is_running");
  std::this_thread::sleep_for(1000ms);
  int during = phone_->Count("is_running") - before;
  EXPECT_LE(during, 13);
  EXPECT_GE(during, 3);
}

TEST_F(CommandsTest, PollUnderWayDuringStopDoesNotUndoIt) {
  StartPhone([&](const PhoneRequest& r) {
    if (r.command == "is_running") std::this_thread::sleep_for(800ms);
    return r.command == "is_running" ? PhoneReply{200, "{\"code\":2}"}
                                     : PhoneReply{200, "{\"code\":0,\"message\":\"脚本已停止\"}"};
  });
  std::thread poll([&] { PollRunState(session_, ui_, channel_); });
  // Stop runs while the poll's question is with the phone.
  for (int i = 0; i < 200 && phone_->Count("is_running") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(phone_->Count("is_running"), 1);
  StopScript(session_, ui_, channel_);
  poll.join();
  EXPECT_EQ(ui_.Buttons(), (Strings{"1:enabled", "2:disabled"}));
}

// The run's own end message, posted to the log port as the phone's code after the prelude
// posts it, ends the run at once: the phone keeps saying "running" and the monitor would
// not ask again for a minute. It may come before "launch_script_file" is answered.
TEST_F(CommandsTest, EndMessageEndsTheRunAtOnce) {
  LogListener listener([&](const LogPost& post) {
    if (post.path == kRunEndPath) session_.EndPosted(post.path, post.text, ui_);
  });
  const int logPort = StartLogListenerOnDrawnPort(listener);
  ASSERT_NE(logPort, 0);
  // A post as the phone's code makes it, on a plain socket: the test's phone answers the
  // Run's requests meanwhile.
  auto postEnd = [&](const std::string& token) {
    const std::string body = token + " ok";
    testsupport::Socket poster;
    if (!poster.Connect(logPort) ||
        !poster.Send(std::string("POST ") + kRunEndPath +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body))
      return std::string();
    return poster.Receive(12, 5000);
  };

  channel_.pollIntervalMs = 60000;
  for (bool duringLaunch : {true, false}) {
    SCOPED_TRACE(duringLaunch ? "during launch" : "after launch");
    ui_.Clear();
    StartPhone([&](const PhoneRequest& r) -> PhoneReply {
      if (r.command == "launch_script_file" && duringLaunch) postEnd(session_.RunToken().Get());
      if (r.command == "is_running") return {200, "{\"code\":2}"};
      return {200, kOk};
    });
    RunScript(state_, session_, ui_, channel_);
    if (!duringLaunch) {
      EXPECT_EQ(postEnd("not the run's token").substr(0, 12), "HTTP/1.1 200");
      EXPECT_EQ(postEnd(session_.RunToken().Get()).substr(0, 12), "HTTP/1.1 200");
    }
    ASSERT_TRUE(ui_.WaitForEvent("log:脚本运行结束", 5000));
    EXPECT_TRUE(session_.WaitUntilLoopsEnded(5s));
    EXPECT_EQ(session_.Outcome(), RunOutcome::kEndedOnPhone);
    EXPECT_EQ(ui_.Buttons().back(), "2:disabled");
    EXPECT_LE(phone_->Count("is_running"), 1);
    const Strings logs = ui_.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), 1);
  }
}

}  // namespace
}  // namespace zorulua
