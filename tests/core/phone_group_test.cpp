#include "phone/phone_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "phone/script_commands.h"
#include "support/fake_phone.h"
#include "support/loopback_tcp.h"
#include "support/quick_channel.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"
#include "base/codecs.h"
#include "base/json_object.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;
using testsupport::PhoneReply;
using testsupport::PhoneRequest;
using Strings = std::vector<std::string>;

const char* kOk = "{\"code\":0,\"message\":\"成功\"}";

TEST(DeviceGroupText, KeepsDistinctAddressesAndWarnsOnceAboutTheRest) {
  struct Case {
    std::string text;
    Strings addresses;
    std::string warning;
  };
  std::string many;
  Strings first64;
  for (int i = 1; i <= 70; ++i) {
    if (i > 1) many += ',';
    many += "10.0.1." + std::to_string(i);
    if (i <= 64) first64.push_back("10.0.1." + std::to_string(i));
  }
  const Case cases[] = {
      {"", {}, ""},
      {"10.0.0.2", {"10.0.0.2"}, ""},
      {" 10.0.0.2 , 10.0.0.3,,10.0.0.4,", {"10.0.0.2", "10.0.0.3", "10.0.0.4"}, ""},
      {"10.0.0.2,phone,10.0.0.256,010.0.0.1,10.0.0.3:80,\xFF\xFE",
       {"10.0.0.2"},
       "设备组中5项不是IPv4地址,已忽略"},
      {"10.0.0.2,10.0.0.3,10.0.0.2,10.0.0.2", {"10.0.0.2", "10.0.0.3"}, "设备组中2项重复,已忽略"},
      {many, first64, "设备组中超过64台的6个地址,已忽略"},
      {many + ",x,10.0.1.1", first64, "设备组中1项不是IPv4地址、1项重复、超过64台的6个地址,已忽略"},
  };
  for (const Case& c : cases) {
    const DeviceGroupText parsed = ParseDeviceGroup(c.text);
    EXPECT_EQ(parsed.addresses, c.addresses) << c.text;
    EXPECT_EQ(parsed.warning, c.warning) << c.text;
  }
  EXPECT_EQ(FormatDeviceGroup({"10.0.0.2", "10.0.0.3"}), "10.0.0.2,10.0.0.3");
  EXPECT_EQ(ParseDeviceGroup(FormatDeviceGroup(first64)).addresses, first64);
}

TEST(DeviceGroupText, TheChosenDeviceLeadsTheGroup) {
  EXPECT_EQ(GroupAddresses("10.0.0.3", {"10.0.0.2", "10.0.0.3"}),
            (Strings{"10.0.0.3", "10.0.0.2"}));
  EXPECT_EQ(GroupAddresses("", {"10.0.0.2"}), (Strings{"10.0.0.2"}));
  EXPECT_EQ(GroupAddresses("10.0.0.3", {}), (Strings{"10.0.0.3"}));
  EXPECT_EQ(GroupCaption({"10.0.0.2", "10.0.0.3", "10.0.0.4"}), "10.0.0.2 等3台");
  EXPECT_EQ(GroupCaption({"10.0.0.2"}), "10.0.0.2");
}

TEST(PhoneTags, NamesElseAddressesAndSharedNamesKeptApart) {
  const Strings addresses = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  const std::map<std::string, std::string> names = {
      {"10.0.0.2", "红米"},
      {"10.0.0.3", "红米"},
      {"10.0.0.4", "a\r\n[fake] b"},
      {"10.0.0.6", std::string(30, 'x') + "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"}};
  EXPECT_EQ(PhoneTags(addresses, names),
            (Strings{"红米(10.0.0.2)", "红米(10.0.0.3)", "a   fake  b", "10.0.0.5",
                     std::string(30, 'x') + "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD"}));
}

TEST(PhoneGroupTags, PostsTaggedByPosterOnlyInAGroupOfSeveral) {
  testsupport::RecordingFrontEnd out;
  AppState state;
  state.settings.deviceIp.Set("10.0.0.2");
  zorulua::Workers workers;
  PhoneGroup group(out, state.settings.deviceIp, workers);
  group.Choose({});
  EXPECT_EQ(group.Tags(), Strings{}) << "a group of one tags nothing";
  group.ShowPost("10.0.0.2", "one");
  group.ShowPost("10.0.0.9", "stranger");
  group.Choose({"10.0.0.3"}, {{"10.0.0.3", "p3"}});
  group.ShowPost("10.0.0.2", "a");
  group.ShowPost("10.0.0.3", "b");
  group.ShowPost("10.0.0.9", "c");
  EXPECT_EQ(out.Logs(),
            (Strings{"one", "[10.0.0.9] stranger", "[10.0.0.2] a", "[p3] b", "[10.0.0.9] c"}));
  EXPECT_EQ(group.Addresses(), (Strings{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(group.Tags(), (Strings{"[10.0.0.2]", "[p3]"}));
}

// Only a post with the token of a run started here is a line of the run (which the front-ends
// may read as an error, a place in the script, a problem-matcher line); every other post is a
// peer's, and one from a host that is no phone of the run shows its sender, one phone or many.
TEST(PhoneGroupTags, OnlyTheRunsTokenMakesALineOfTheRun) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string guess = "fedcba9876543210fedcba9876543210";
  struct Case {
    Strings others;  // the group beside the lead 10.0.0.2
    std::string from, text, token;
    std::uint64_t number;
    std::string shown;
    bool ofRun;
  };
  const Case cases[] = {
      {{}, "10.0.0.2", "运行错误 s.lua:2: real", token, 1, "运行错误 s.lua:2: real", true},
      {{},
       "10.0.0.9",
       "运行错误 s.lua:2: forged",
       "",
       0,
       "[10.0.0.9] 运行错误 s.lua:2: forged",
       false},
      {{}, "10.0.0.9", "脚本运行结束", "", 0, "[10.0.0.9] 脚本运行结束", false},
      {{}, "10.0.0.9", "guessed", guess, 2, "[10.0.0.9] nSeq " + guess + " 2\r\nguessed", false},
      // "错误回传=0", or the phone's own log: shown as it always was, but no error of the run.
      {{}, "10.0.0.2", "运行错误 s.lua:3: untokened", "", 0, "运行错误 s.lua:3: untokened", false},
      // A phone on loopback posts from the PC's LAN address; one back from a drop may have
      // another address: the token says whose run it is.
      {{}, "192.168.1.5", "moved", token, 3, "moved", true},
      {{"10.0.0.3"}, "10.0.0.3", "b", "", 0, "[p3] b", false},
      {{"10.0.0.3"}, "10.0.0.9", "c", "", 0, "[10.0.0.9] c", false},
      {{"10.0.0.3"}, "10.0.0.9", "a via", token, 4, "[10.0.0.2] a via", true},
  };
  for (const Case& c : cases) {
    testsupport::RecordingFrontEnd out;
    AppState state;
    state.settings.deviceIp.Set("10.0.0.2");
    zorulua::Workers workers;
    PhoneGroup group(out, state.settings.deviceIp, workers);
    group.Choose(c.others, {{"10.0.0.3", "p3"}});
    group.Lead().RunToken().Set(token);
    const std::string line =
        c.token.empty() ? "" : "nSeq " + c.token + " " + std::to_string(c.number) + "\r\n";
    group.Posted({c.from, "/nLog", c.text, {c.token, c.number, line}, true});
    EXPECT_EQ(out.Logs(), Strings{c.shown}) << c.from << " " << c.text;
    EXPECT_EQ(out.PeerLines().empty(), c.ofRun) << c.from << " " << c.text;
  }
}

// Three fake phones on loopback addresses of their own, one port, as phones on a LAN.
class PhoneGroupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = (dir_ / "main.lua").string();
    std::ofstream(script_, std::ios::binary) << "nLog('hi')\n";
    out_.editorPath = script_;
    state_.localIp.Set("127.0.0.1");
    state_.logPort = 4321;
    // These phones run nothing: their "no script runs" stands for the end of a plain run,
    // which has no end message to wait for.
    state_.settings.reportErrors = false;
    // A phone that is off fails at once: one short attempt.
    channel_.timeoutSeconds = 1;
    channel_.attempts = 1;
  }
  void TearDown() override {
    group_.EndFollowing();
    EXPECT_TRUE(group_.WaitUntilCommandsDone(10s));
    EXPECT_TRUE(group_.WaitUntilLoopsEnded(10s));
    phones_.clear();
  }

  // One phone per handler at 127.0.0.2, .3, ...; a null handler: nobody listens there.
  void StartPhones(const std::vector<testsupport::FakePhone::Handler>& handlers) {
    int port = 0;
    Strings addresses;
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      const std::string address = "127.0.0." + std::to_string(2 + i);
      addresses.push_back(address);
      if (!handlers[i]) continue;
      phones_.push_back(
          std::make_unique<testsupport::FakePhone>(handlers[i], port, address.c_str()));
      ASSERT_TRUE(phones_.back()->Listening()) << address << ":" << port;
      port = phones_.back()->Port();
    }
    channel_.port = port;
    state_.settings.deviceIp.Set(addresses.front());
    group_.Choose(addresses);
  }

  // A phone that runs the script until `running` says otherwise.
  static testsupport::FakePhone::Handler Phone(std::shared_ptr<std::atomic<bool>> running,
                                               std::string refuse = "") {
    return [running, refuse](const PhoneRequest& r) {
      if (r.command == refuse) return PhoneReply{200, "{\"code\":1,\"message\":\"拒绝\"}"};
      if (r.command == "launch_script_file") *running = true;
      if (r.command == "recycle") *running = false;
      if (r.command == "is_running")
        return PhoneReply{200, *running ? "{\"code\":2}" : "{\"code\":0}"};
      return PhoneReply{200, kOk};
    };
  }

  Strings LogsOf(const std::string& tag) const {
    Strings out;
    for (const std::string& line : out_.Logs())
      if (line.rfind(tag, 0) == 0) out.push_back(line.substr(tag.size()));
    return out;
  }

  testsupport::TempDir temp_;
  const std::filesystem::path dir_ = temp_.FsPath();
  std::string script_;
  AppState state_;
  testsupport::RecordingFrontEnd out_;
  zorulua::Workers workers_;
  PhoneGroup group_{out_, state_.settings.deviceIp, workers_};
  RunSession& lead_ = group_.Lead();
  DeviceChannel channel_ = testsupport::QuickChannel();
  std::vector<std::unique_ptr<testsupport::FakePhone>> phones_;
};

TEST_F(PhoneGroupRun, EachPhoneGoesItsOwnWayAndTheButtonsFollowTheGroup) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto c = std::make_shared<std::atomic<bool>>(false);
  StartPhones({Phone(a), Phone(b), Phone(c, "launch_script_file"), nullptr});
  group_.Run(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));

  EXPECT_EQ(LogsOf("[127.0.0.2] "),
            (Strings{"脚本文件:" + script_, "正在检测脚本语法", "正在发送脚本", "启动脚本成功"}));
  EXPECT_EQ(LogsOf("[127.0.0.3] "), LogsOf("[127.0.0.2] "));
  EXPECT_EQ(LogsOf("[127.0.0.4] "),
            (Strings{"脚本文件:" + script_, "正在检测脚本语法", "正在发送脚本", "拒绝"}));
  EXPECT_EQ(LogsOf("[127.0.0.5] "),
            (Strings{"脚本文件:" + script_, "正在检测脚本语法", "操作超时 "}));
  // Every phone got the same script; only each run's own token differs.
  auto upload = [](const testsupport::FakePhone& p) {
    for (const PhoneRequest& r : p.Requests()) {
      JsonObject json;
      std::string bytes;
      if (r.command == "write_script_file" && json.Parse(r.body) &&
          Base64Decode(json.GetText("data"), bytes))
        return std::regex_replace(bytes, std::regex("'[0-9a-f]{32}'"), "'token'");
    }
    return std::string();
  };
  EXPECT_NE(upload(*phones_[0]).find("nLog('hi')"), std::string::npos);
  EXPECT_EQ(upload(*phones_[0]), upload(*phones_[1]));
  EXPECT_EQ(upload(*phones_[0]), upload(*phones_[2]));

  // The first phone's script ends: its own end line, and the group still runs, so Run was
  // never enabled nor Stop disabled.
  *a = false;
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.2] 脚本运行结束", 5000));
  EXPECT_EQ(group_.SessionOf("127.0.0.3")->Outcome(), RunOutcome::kFollowing);
  Strings buttons = out_.Buttons();
  EXPECT_FALSE(buttons.empty());
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "1:enabled"), 0);
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "2:disabled"), 0);

  // The second ends too: now no phone runs.
  *b = false;
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.3] 脚本运行结束", 5000));
  EXPECT_TRUE(group_.WaitUntilLoopsEnded(5s));
  buttons = out_.Buttons();
  EXPECT_EQ(Strings(buttons.end() - 2, buttons.end()), (Strings{"1:enabled", "2:disabled"}));
  EXPECT_EQ(LogsOf("[127.0.0.2] 脚本运行结束").size(), 1u);
  EXPECT_EQ(LogsOf("[127.0.0.3] 脚本运行结束").size(), 1u);
}

TEST_F(PhoneGroupRun, StopRecyclesEveryPhoneAndOnePhoneOffHoldsNoOneBack) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  channel_.timeoutSeconds = 2;
  channel_.stopRetryMs = 0;  // the one "recycle" each; trying again is the Stop tests' own
  // The third phone accepts and never answers: its time-out must not delay the others.
  auto silent = [](const PhoneRequest&) {
    std::this_thread::sleep_for(3s);
    return PhoneReply{200, kOk};
  };
  StartPhones({Phone(a), Phone(b), silent});
  group_.Run(state_, channel_);
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.2] 启动脚本成功", 1500));
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.3] 启动脚本成功", 1500));
  group_.Stop(channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(15s));
  EXPECT_EQ(phones_[0]->Count("recycle"), 1);
  EXPECT_EQ(phones_[1]->Count("recycle"), 1);
  EXPECT_EQ(phones_[2]->Count("recycle"), 1);
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_EQ(group_.SessionOf(address)->Outcome(), RunOutcome::kStopped) << address;
  // The third phone never confirmed the stop, so its script may run on: the toolbar still
  // shows a run.
  const Strings buttons = out_.Buttons();
  EXPECT_EQ(Strings(buttons.end() - 2, buttons.end()), (Strings{"2:enabled", "1:disabled"}));
}

// Rerun while idle is Run; while the script runs, each phone is stopped first and gets the
// new run only once it answered the Stop, and a phone that never answers keeps its old run.
TEST_F(PhoneGroupRun, RerunStopsFirstAndRunsOnceThePhoneAnswered) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto deaf = std::make_shared<std::atomic<bool>>(false);
  channel_.stopRetryMs = 0;
  auto deafToStop = [deaf, run = Phone(deaf)](const PhoneRequest& r) {
    if (r.command == "recycle") std::this_thread::sleep_for(1500ms);  // past the 1 s wait
    return r.command == "recycle" ? PhoneReply{200, kOk} : run(r);
  };
  StartPhones({Phone(a), Phone(b), deafToStop});
  group_.Rerun(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  for (const auto& phone : phones_) {
    EXPECT_EQ(phone->Count("recycle"), 0);
    EXPECT_EQ(phone->Count("launch_script_file"), 1);
  }
  ASSERT_TRUE(*a && *b && *deaf);

  group_.Rerun(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  for (int i : {0, 1}) {
    const Strings commands = phones_[i]->Commands();
    EXPECT_EQ(phones_[i]->Count("launch_script_file"), 2) << i;
    const auto stop = std::find(commands.begin(), commands.end(), "recycle");
    ASSERT_NE(stop, commands.end()) << i;
    EXPECT_NE(std::find(stop, commands.end(), "launch_script_file"), commands.end()) << i;
    EXPECT_EQ(std::count(stop, commands.end(), "check_syntax"), 1) << i;
  }
  EXPECT_EQ(phones_[2]->Count("recycle"), 1);
  EXPECT_EQ(phones_[2]->Count("launch_script_file"), 1);
  EXPECT_EQ(group_.SessionOf("127.0.0.2")->Outcome(), RunOutcome::kFollowing);
  EXPECT_EQ(group_.SessionOf("127.0.0.4")->Outcome(), RunOutcome::kStopped);
}

// Each phone's end message ends that phone's run only, and at once.
TEST_F(PhoneGroupRun, EndMessageEndsThatPhonesRunOnly) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  StartPhones({Phone(a), Phone(b)});
  channel_.pollIntervalMs = 60000;  // only the end message can end a run here
  group_.Run(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  const std::string tokenB = group_.SessionOf("127.0.0.3")->RunToken().Get();
  group_.EndPosted("/nEnd", "ffffffffffffffffffffffffffffffff ok");  // no phone's token
  group_.EndPosted("/nEnd", tokenB + " ok");
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.3] 脚本运行结束", 5000));
  EXPECT_EQ(group_.SessionOf("127.0.0.2")->Outcome(), RunOutcome::kFollowing);
  EXPECT_EQ(group_.SessionOf("127.0.0.3")->Outcome(), RunOutcome::kEndedOnPhone);
  EXPECT_TRUE(LogsOf("[127.0.0.2] 脚本运行结束").empty());
  const Strings buttons = out_.Buttons();
  EXPECT_EQ(std::count(buttons.begin(), buttons.end(), "1:enabled"), 0);  // A still runs
}

// A line that a phone sends again under its run's token and number is shown once; nothing
// else is held back: not another phone's line of the same number, not a token that no run
// here has (a forger's guess, or a run this toolbar did not start), not a post cut off, not
// a plain post. A post whose token is no run's is shown as it came, its sequence line and
// all. The end message still ends its run and is no line.
TEST_F(PhoneGroupRun, ALineSentAgainUnderItsRunsNumberIsShownOnce) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  StartPhones({Phone(a), Phone(b)});
  channel_.pollIntervalMs = 60000;
  group_.Run(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  const std::string tokenA = group_.SessionOf("127.0.0.2")->RunToken().Get();
  const std::string tokenB = group_.SessionOf("127.0.0.3")->RunToken().Get();
  const std::string guess = "ffffffffffffffffffffffffffffffff";
  auto post = [&](const std::string& from, const std::string& text, const std::string& token,
                  std::uint64_t number, bool whole = true) {
    const std::string line =
        token.empty() ? "" : "nSeq " + token + " " + std::to_string(number) + "\r\n";
    group_.Posted({from, "/nLog", text, {token, number, line}, whole});
  };
  const std::size_t before = out_.Logs().size();
  post("127.0.0.2", "a1", tokenA, 1);
  post("127.0.0.2", "(延迟 10:00:00)a1", tokenA, 1);  // its reply was lost
  post("127.0.0.3", "b1", tokenB, 1);
  post("127.0.0.9", "forged", tokenA, 2);  // knows A's token: may hide A's line 2 only
  post("127.0.0.2", "a2", tokenA, 2);
  post("127.0.0.2", "a3 cut", tokenA, 3, false);
  post("127.0.0.2", "a3", tokenA, 3);
  post("127.0.0.2", "a3", tokenA, 3);
  post("127.0.0.9", "g1", guess, 1);
  post("127.0.0.9", "g1", guess, 1);
  post("127.0.0.2", "plain", "", 0);
  post("127.0.0.2", "plain", "", 0);
  group_.Posted({"127.0.0.3", "/nEnd", tokenB + " ok", {}, true});
  ASSERT_TRUE(out_.WaitForEvent("log:[127.0.0.3] 脚本运行结束", 5000));
  const Strings logs = out_.Logs();
  EXPECT_EQ(Strings(logs.begin() + static_cast<std::ptrdiff_t>(before), logs.end()),
            (Strings{"[127.0.0.2] a1", "[127.0.0.3] b1", "[127.0.0.2] forged", "[127.0.0.2] a3 cut",
                     "[127.0.0.2] a3", "[127.0.0.9] nSeq " + guess + " 1\r\ng1",
                     "[127.0.0.9] nSeq " + guess + " 1\r\ng1", "[127.0.0.2] plain",
                     "[127.0.0.2] plain", "[127.0.0.3] 脚本运行结束"}));

  // A new run of A starts afresh: its line 1 is a new line.
  *a = false;
  group_.Run(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  const std::string newA = group_.SessionOf("127.0.0.2")->RunToken().Get();
  ASSERT_NE(newA, tokenA);
  post("127.0.0.2", "new a1", newA, 1);
  post("127.0.0.2", "old a1", tokenA, 1);  // the former run's: no longer known, shown
  const Strings after = out_.Logs();
  EXPECT_EQ(Strings(after.end() - 2, after.end()),
            (Strings{"[127.0.0.2] new a1", "[127.0.0.2] nSeq " + tokenA + " 1\r\nold a1"}));
}

// The token travels in clear text, but a host that cannot see the LAN's traffic does not
// know it: 200 guessed end messages and 200 lines under guessed tokens, sent from a third
// host ahead of the run's own lines of the same numbers, end nothing, change no outcome and
// hide none of the run's lines; each shows behind its sender, as a peer's line.
TEST_F(PhoneGroupRun, ABlindHostCannotEndHideOrForgeTheRun) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  StartPhones({Phone(running)});
  channel_.pollIntervalMs = 60000;  // only the end message can end the run here
  LogListener listener([this](const LogPost& post) { group_.Posted(post); });
  ASSERT_TRUE(listener.Start(0));
  group_.Run(state_, channel_);
  ASSERT_TRUE(group_.WaitUntilCommandsDone(10s));
  const std::string token = lead_.RunToken().Get();
  ASSERT_EQ(token.size(), 32u);
  std::mt19937_64 random(std::random_device{}());
  auto guess = [&] {
    std::string hex;
    while (hex.size() < 32) hex += "0123456789abcdef"[random() % 16];
    return hex == token ? std::string(32, '0') : hex;
  };
  auto post = [&](const std::string& from, const std::string& path, const std::string& body) {
    const auto reply = testsupport::Post("127.0.0.1", listener.Port(), path, body, "POST", from);
    ASSERT_EQ(reply.status, 200) << from << " " << body;
  };
  constexpr int kGuesses = 200;
  const std::size_t before = out_.Logs().size();
  Strings expectedPeer;
  for (int i = 1; i <= kGuesses; ++i) {
    post("127.0.0.9", "/nEnd", guess() + (i % 2 ? " ok" : " error"));
    const std::string body =
        "nSeq " + guess() + " " + std::to_string(i) + "\r\nforged " + std::to_string(i);
    post("127.0.0.9", "/nLog", body);
    expectedPeer.push_back("[127.0.0.9] " + body);  // shown as it came
  }
  for (int i = 1; i <= kGuesses; ++i)
    post("127.0.0.2", "/nLog",
         "nSeq " + token + " " + std::to_string(i) + "\r\nline " + std::to_string(i));
  ASSERT_TRUE(out_.WaitForEvent("log:line " + std::to_string(kGuesses), 5000));
  EXPECT_EQ(lead_.Outcome(), RunOutcome::kFollowing);
  EXPECT_EQ(lead_.EndMessage(), RunEnd::kNone);

  Strings runLines, peerLines;
  const Strings logs = out_.Logs();
  for (auto it = logs.begin() + static_cast<std::ptrdiff_t>(before); it != logs.end(); ++it)
    (it->rfind("[127.0.0.9] ", 0) == 0 ? peerLines : runLines).push_back(*it);
  Strings expectedRun;
  for (int i = 1; i <= kGuesses; ++i) expectedRun.push_back("line " + std::to_string(i));
  EXPECT_EQ(runLines, expectedRun);
  EXPECT_EQ(peerLines, expectedPeer);
  EXPECT_EQ(out_.PeerLines(), expectedPeer);

  post("127.0.0.2", "/nEnd", token + " ok");
  ASSERT_TRUE(out_.WaitForEvent("log:脚本运行结束", 5000));
  EXPECT_EQ(lead_.Outcome(), RunOutcome::kEndedOnPhone);
  EXPECT_EQ(lead_.EndMessage(), RunEnd::kOk);
  listener.Stop();
}

// A group of one is the toolbar as before: the same lines and button calls as RunScript.
TEST_F(PhoneGroupRun, AGroupOfOneIsTheSingleRunUnchanged) {
  // The script has ended by the first poll, so both roads give one fixed order of events.
  StartPhones({[](const PhoneRequest& r) {
    return PhoneReply{200, r.command == "is_running" ? "{\"code\":0}" : kOk};
  }});
  testsupport::RecordingFrontEnd single;
  single.editorPath = script_;
  zorulua::Workers workers;
  RunSession session(state_.settings.deviceIp, workers);
  RunScript(state_, session, single, channel_);
  ASSERT_TRUE(single.WaitForEvent("log:脚本运行结束", 5000));
  ASSERT_TRUE(session.WaitUntilLoopsEnded(5s));

  group_.Run(state_, channel_);
  ASSERT_TRUE(out_.WaitForEvent("log:脚本运行结束", 5000));
  ASSERT_TRUE(group_.WaitUntilLoopsEnded(5s));
  EXPECT_EQ(out_.Events(), single.Events());
  group_.Stop(channel_);
  EXPECT_EQ(out_.Logs().back(), "成功");
}

}  // namespace
}  // namespace zorulua
