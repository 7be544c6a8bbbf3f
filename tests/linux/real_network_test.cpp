// Runs as a user meets them on real networks: zorulua-run in a PC namespace, the real phone
// simulator in phone namespaces on a bridge, a radio link between them with delay, jitter,
// loss, duplication and drops (support/phone_lab.h). One case per row: what the network or a
// third party does during the run, and what the runner must say and return. Needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "phone/device_request.h"
#include "support/phone_lab.h"
#include "support/phone_simulator.h"
#include "support/tick_lines.h"
#include "support/wait.h"
#include "base/json_object.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::CountOf;
using testsupport::LinkShape;
using testsupport::PhoneLab;

// A script that logs "tick 1" to "tick n", one every `pauseMs`.
std::string Ticks(int n, int pauseMs) {
  return "for i = 1, " + std::to_string(n) + " do nLog('tick ' .. i) sys.msleep(" +
         std::to_string(pauseMs) + ") end\n";
}

// What the lines of one phone say: the tick numbers shown, in output order, and the count of
// lines that the phone said it could not deliver.
struct PhoneLines {
  std::vector<int> ticks;
  long undelivered = 0;
  bool started = false;   // "启动脚本成功"
  bool timedOut = false;  // "操作超时", in its Run or later (a Stop that met a drop)
  bool RunFailed() const { return timedOut && !started; }
};

// The runner's output by phone address ("" for the untagged lines of a single phone).
std::map<std::string, PhoneLines> ByPhone(const std::string& output, bool tagged) {
  std::map<std::string, PhoneLines> out;
  for (std::string line : testsupport::SplitLines(output)) {
    if (line.size() < 10 || line[0] != '[') continue;
    line.erase(0, 10);  // "[hh:mm:ss]"
    std::string tag;
    if (tagged && line.starts_with("[")) {
      const std::size_t close = line.find("] ");
      if (close == std::string::npos) continue;
      tag = line.substr(1, close - 1);
      line.erase(0, close + 2);
    }
    if (line.starts_with("(延迟 ")) line.erase(0, line.find(')') + 1);
    if (line.starts_with("tick ")) out[tag].ticks.push_back(std::atoi(line.c_str() + 5));
    if (line == "启动脚本成功") out[tag].started = true;
    if (line.find("操作超时") != std::string::npos) out[tag].timedOut = true;
    const std::size_t lost = line.find(" 行日志未送达");
    if (lost != std::string::npos) {
      std::size_t from = lost;
      while (from > 0 && std::isdigit(static_cast<unsigned char>(line[from - 1]))) --from;
      out[tag].undelivered += std::atol(line.c_str() + from);
    }
  }
  return out;
}

struct Lab;
struct Case {
  const char* name = "";
  PhoneLab::Options lab = {};
  std::string script = "";
  std::vector<std::string> options = {};  // zorulua-run's, before the script; --device is added
  // What happens while the runner runs (the network, the phone, a third host); may signal it.
  std::function<void(Lab&)> during = nullptr;
  int exitStatus = 0;                    // -1: 0 when every line came, else not 0 (see ticks)
  std::vector<std::string> once = {};    // texts that must show exactly once
  std::vector<std::string> absent = {};  // texts that must not show
  // Per phone: every tick 1..n shown once and in order, or one line that counts the missing.
  int ticks = 0;
  // At 30 % loss each way half of all round trips fail, and TCP's own backoff (a SYN resent
  // after 1 s and 3 s, a lost resend's time-out doubled again and again) now and then takes
  // a command past any bound a Run can keep for a phone that is simply off: about 3 runs in
  // 10 lose one phone's Run to "操作超时". That is an honest end too, so long as it is said
  // and the exit status is not 0; what that phone's script still logged shows at most once
  // and in order.
  bool runMayFail = false;
  bool hostNameOnLoopback = false;
  std::function<void(Lab&)> after = nullptr;  // more checks once the runner has ended
};

// gtest names the case by its row, not by its bytes.
[[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Lab {
  PhoneLab& net;
  fs::path dir;
  ChildProcess* run = nullptr;
  std::string Output() const { return testsupport::ReadAll((dir / "run.log").string()); }
  bool Shows(const std::string& text, std::chrono::milliseconds within = 30s) const {
    return testsupport::WaitFor([&] { return Output().find(text) != std::string::npos; }, within,
                                20ms);
  }
  std::string PhoneConsole(int k) const { return testsupport::ReadAll(PhoneLab::PhoneLog(dir, k)); }
  // A command to phone k from a third host on the phones' LAN (the bridge's address); the
  // reply's code.
  std::string ThirdHost(int k, const std::string& command, const std::string& body = "") {
    std::string code;
    testsupport::PrivateNet::InNamespace(net.AirNs(), [&] {
      zorulua::SharedText address(PhoneLab::PhoneIp(k));
      zorulua::JsonObject json;
      if (json.Parse(zorulua::DeviceRequest(address, command, body).Text()))
        code = json.GetText("code");
    });
    return code;
  }
};

class RealNetwork : public ::testing::TestWithParam<Case> {};

TEST_P(RealNetwork, Case) {
  const Case& c = GetParam();
  if (const std::string why = PhoneLab::Unusable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path dir =
      fs::temp_directory_path() / ("zorulua-realnet-" + std::to_string(getpid()) + "-" + c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    PhoneLab net(c.lab);
    ASSERT_TRUE(net.ok());
    if (c.hostNameOnLoopback) {
      ASSERT_TRUE(net.HostNameOnLoopback());
    }
    Lab lab{net, dir};
    // The relay's view of every packet, kept with the consoles when the case fails.
    net.Radio().Trace((dir / "relay.txt").string());
    ASSERT_TRUE(net.StartPhones(dir));
    const std::string script = (dir / "net.lua").string();
    std::ofstream(script, std::ios::binary) << c.script;
    std::vector<std::string> argv = {ZORULUA_RUN_EXE};
    for (const std::string& ip : net.PhoneIps()) argv.insert(argv.end(), {"--device", ip});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(script);
    ChildProcess& run = net.StartOnPc(argv, (dir / "run.log").string());
    lab.run = &run;
    if (c.during) c.during(lab);
    const int status = run.Wait(110000);
    const std::string out = lab.Output();
    const auto phones = ByPhone(out, net.Phones() > 1);
    bool anyRunFailed = false;
    for (const auto& [tag, lines] : phones) anyRunFailed = anyRunFailed || lines.RunFailed();
    if (anyRunFailed) {
      EXPECT_TRUE(c.runMayFail) << out;
      EXPECT_TRUE(status > 0 && status != 130) << status << "\n" << out;
    } else if (c.exitStatus >= 0) {
      EXPECT_EQ(status, c.exitStatus) << out;
    } else {
      // 0 when every line came; when some stayed on a phone (counted), a status of its own.
      const bool all = CountOf(out, " 行日志未送达") == 0;
      EXPECT_TRUE(all ? status == 0 : status > 0 && status != 130) << status << "\n" << out;
    }
    for (const std::string& text : c.once) EXPECT_EQ(CountOf(out, text), 1) << text << "\n" << out;
    for (const std::string& text : c.absent)
      EXPECT_EQ(CountOf(out, text), 0) << text << "\n" << out;
    if (c.ticks > 0) {
      long shownAll = 0;
      for (const std::string& ip : net.PhoneIps()) {
        const std::string tag = net.Phones() > 1 ? ip : "";
        const PhoneLines lines = phones.count(tag) ? phones.at(tag) : PhoneLines{};
        // Once each and in order; what is missing is counted by the phone's own line.
        std::vector<int> sorted = lines.ticks;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, lines.ticks) << ip << " out of order";
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
            << ip << " shown twice";
        if (!lines.RunFailed()) {
          EXPECT_EQ(static_cast<long>(lines.ticks.size()) + lines.undelivered, c.ticks)
              << ip << ": " << lines.ticks.size() << " shown, " << lines.undelivered
              << " counted as not delivered";
        }
        shownAll += static_cast<long>(lines.ticks.size());
      }
      std::printf("[ figures  ] %s: %ld of %d lines shown; relayed %ld, dropped %ld packets\n",
                  c.name, shownAll, c.ticks * net.Phones(), net.Radio().Relayed(),
                  net.Radio().Dropped());
    }
    if (c.after) c.after(lab);
  }
  if (HasFailure()) {
    std::printf("[ kept     ] %s: the run's output, the phones' consoles, relay.txt\n",
                dir.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

const char* const kNoEnd = "脚本已在手机上结束,但没有收到它的结束消息";
const char* const kNothingCame = "脚本已在手机上结束,但没有收到它的任何消息";

PhoneLab::Options Phones(int n, LinkShape shape = {}, bool secondAdapter = false) {
  PhoneLab::Options o;
  o.phones = n;
  o.shape = shape;
  o.secondAdapter = secondAdapter;
  return o;
}

std::vector<Case> Cases() {
  const std::string forever =
      "local n = 0 while true do n = n + 1 nLog('tick ' .. n) sys.msleep(100) end\n";
  return {
      // The PC's host name maps to 127.0.0.1 (as on this machine): the address offered must
      // be the adapter's, or no line would ever show.
      {.name = "HostNameOnLoopbackNoLocalIp",
       .lab = Phones(1),
       .script = Ticks(10, 50),
       .exitStatus = 0,
       .once = {"脚本运行结束"},
       .absent = {"127.0.0.1", kNothingCame},
       .ticks = 10,
       .hostNameOnLoopback = true},
      // Two adapters, the one that leads elsewhere listed first; the phone shares the other's
      // /16 but not its /24.
      {.name = "TwoAdaptersTheOneInThePhonesSubnet",
       .lab = Phones(1, {}, true),
       .script = Ticks(10, 50),
       .exitStatus = 0,
       .once = {"脚本运行结束"},
       .absent = {kNothingCame},
       .ticks = 10},
      // The address given leads nowhere the phone can reach: one line says so and names the
      // address that would have worked.
      {.name = "LocalAddressThePhoneCannotReach",
       .lab = Phones(1, {}, true),
       .script = Ticks(5, 50),
       .options = {"--local-ip", PhoneLab::SecondIp()},
       .exitStatus = 6,
       .once = {std::string(kNothingCame) + ":手机可能连不上本机地址 " + PhoneLab::SecondIp() +
                "(本机的其他地址: " + PhoneLab::PcIp() + ")"},
       .absent = {"脚本运行结束"}},
      // The phone reboots mid-run: its service gone for 2 s, then back with no script.
      {.name = "PhoneRestartsMidRun",
       .lab = Phones(1),
       .script = Ticks(200, 50),
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(lab.Shows("]tick 5\n"));
             lab.net.KillPhone(1);
             std::this_thread::sleep_for(2s);
             ASSERT_TRUE(lab.net.StartPhone(1, lab.dir));
           },
       .exitStatus = 7,
       .once = {kNoEnd},
       .absent = {"脚本运行结束"}},
      // A third host on the LAN ends the script with "recycle": no success without the run's
      // own end message.
      {.name = "ThirdHostsRecycleIsNoSuccess",
       .lab = Phones(1),
       .script = Ticks(400, 50),
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(lab.Shows("]tick 5\n"));
             EXPECT_EQ(lab.ThirdHost(1, "recycle"), "0");
           },
       .exitStatus = 7,
       .once = {kNoEnd},
       .absent = {"脚本运行结束"}},
      // Someone starts another script on the phone: following ends with a line that says so,
      // and that script is not ours to stop.
      {.name = "AnotherScriptOnThePhone",
       .lab = Phones(1),
       .script = Ticks(400, 50),
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(lab.Shows("]tick 5\n"));
             const std::string other = "while true do sys.msleep(50) end\n";
             EXPECT_EQ(lab.ThirdHost(1, "recycle"), "0");
             EXPECT_EQ(lab.ThirdHost(1, "write_script_file",
                                     "{\"filename\":\"other.lua\",\"data\":\"" +
                                         testsupport::Base64(other) + "\"}"),
                       "0");
             EXPECT_EQ(lab.ThirdHost(1, "select_script_file", "{\"filename\":\"other.lua\"}"), "0");
             EXPECT_EQ(lab.ThirdHost(1, "launch_script_file"), "0");
           },
       .exitStatus = 7,
       .once = {"手机上运行的是另一个脚本: other.lua"},
       .absent = {"脚本运行结束"},
       .after = [](Lab& lab) { EXPECT_EQ(lab.ThirdHost(1, "is_running"), "2"); }},
      // Ctrl-C on a group with one phone out of the Wi-Fi for 20 s: the runner keeps trying
      // it and its script stops once the link is back; every phone confirmed, so 130.
      {.name = "GroupStopWithOnePhoneDownFor20s",
       .lab = Phones(3),
       .script = forever,
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(lab.Shows("[" + PhoneLab::PhoneIp(2) + "] tick 3\n"));
             ASSERT_TRUE(lab.net.PhoneLink(2, false));
             std::this_thread::sleep_for(500ms);
             lab.run->Signal(SIGINT);
             std::this_thread::sleep_for(20s);
             EXPECT_EQ(lab.PhoneConsole(2).find("Zoru_test.lua: stopped"), std::string::npos);
             ASSERT_TRUE(lab.net.PhoneLink(2, true));
           },
       .exitStatus = 130,
       .once = {"[" + PhoneLab::PhoneIp(2) + "] 脚本已停止"},
       .absent = {"停止未得到确认"},
       .after =
           [](Lab& lab) {
             for (int k = 1; k <= 3; ++k)
               EXPECT_NE(lab.PhoneConsole(k).find("Zoru_test.lua: stopped"), std::string::npos)
                   << k;
           }},
      // The same, and a second Ctrl-C a few seconds later: the runner ends at once, naming the
      // phone whose script may still run, with the status that says not all confirmed.
      {.name = "SecondCtrlCNamesThePhonesThatMayStillRun",
       .lab = Phones(3),
       .script = forever,
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(lab.Shows("[" + PhoneLab::PhoneIp(2) + "] tick 3\n"));
             ASSERT_TRUE(lab.net.PhoneLink(2, false));
             lab.run->Signal(SIGINT);
             ASSERT_TRUE(lab.Shows("[" + PhoneLab::PhoneIp(3) + "] 脚本已停止"));
             std::this_thread::sleep_for(3s);
             const auto before = std::chrono::steady_clock::now();
             lab.run->Signal(SIGINT);
             EXPECT_GE(lab.run->Wait(2000), 0);
             EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
           },
       .exitStatus = 8,
       .once = {"停止未得到确认,脚本可能仍在运行: " + PhoneLab::PhoneIp(2) + "\n"}},

      // Lossy links: every line shown once, or counted by its phone.
      {.name = "TenPhonesAtFivePercentLoss",
       .lab = Phones(10, LinkShape::Lossy(0.05)),
       .script = Ticks(100, 50),
       .exitStatus = -1,
       .absent = {kNoEnd, kNothingCame},
       .ticks = 100},
      {.name = "ThirtyPercentLoss",
       .lab = Phones(10, LinkShape::Lossy(0.30)),
       .script = Ticks(200, 50),
       .exitStatus = -1,
       .absent = {kNoEnd, kNothingCame},
       .ticks = 200,
       .runMayFail = true},
      // The script ends during a 15 s drop of the whole Wi-Fi. The drop comes once every
      // phone runs the script: a phone still being uploaded to would rightly end its Run
      // with "操作超时", which is not what this case is about.
      {.name = "ScriptEndsDuringA15sDrop",
       .lab = Phones(10, LinkShape::Lossy(0.05)),
       .script = Ticks(150, 50),
       .during =
           [](Lab& lab) {
             ASSERT_TRUE(testsupport::WaitFor(
                 [&] { return CountOf(lab.Output(), "启动脚本成功") == lab.net.Phones(); }, 60s,
                 50ms))
                 << lab.Output();
             ASSERT_TRUE(lab.Shows("] tick 50\n", 60s));
             LinkShape down = lab.net.Radio().Shape();
             down.down = true;
             lab.net.Radio().Shape(down);
             std::this_thread::sleep_for(15s);
             lab.net.Radio().Shape(LinkShape::Lossy(0.05));
           },
       .exitStatus = -1,
       .absent = {kNoEnd, kNothingCame},
       .ticks = 150},
  };
}

INSTANTIATE_TEST_SUITE_P(Lab, RealNetwork, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
