// Discovery on a private network that the test builds: a PC namespace with two adapters,
// each a veth link to a namespace that runs a phone simulator. The PC side runs inside its
// namespace as this same binary started again (the case DiscoveryPcSide.Collect), so every
// broadcast stays inside the test's namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/adapters.h"
#include "net/discovery_socket.h"
#include "net/local_ip.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/udp_phone.h"

using namespace zorulua;
using namespace testsupport;

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Not a test of its own: what the PC does inside its namespace when the tests below start
// this binary there. Writes the local addresses and the device rows it found to a file.
TEST(DiscoveryPcSide, Collect) {
  std::string out = Env("ZORULUA_F_PC_OUT");
  if (out.empty()) GTEST_SKIP() << "runs only inside a test's namespace";
  DiscoveryOptions options;
  options.everyAdapter = std::string(Env("ZORULUA_F_EVERY")) != "0";
  size_t expected = std::strtoul(Env("ZORULUA_F_EXPECT"), nullptr, 10);
  std::string localIp = Env("ZORULUA_F_LOCAL_IP");

  std::ofstream file(out);
  for (const LocalAddress& a : LocalAddressList())
    file << "local " << a.ip << " " << a.adapter << "\n";

  DiscoverySocket socket(options);
  std::mutex mutex;
  DeviceRows rows;
  ASSERT_TRUE(socket.Open([&](const std::string& d, const std::string& from) {
    std::lock_guard<std::mutex> lock(mutex);
    rows.ApplyDatagram(d, from);
  }));
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return rows.Rows().size();
  };
  // Twice, as "刷新" does: empty the rows, ask again on the same socket.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      rows.Clear();
    }
    file << "sent " << socket.Send(socket.Request(localIp)) << "\n";
    // With fewer phones answering than expected, wait long enough to be sure of it.
    WaitFor([&] { return count() >= expected; }, std::chrono::seconds(expected ? 5 : 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more comes
    std::lock_guard<std::mutex> lock(mutex);
    for (const DeviceRow& r : rows.Rows())
      file << "round" << round << " " << DeviceRowLabel(r) << "@" << r.ip << "\n";
  }
}

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    if (!Sh("ip netns list")) GTEST_SKIP() << "no ip netns";
    pc = net.Host("pc");
    phoneA = net.Host("pa");
    phoneB = net.Host("pb");
    ASSERT_FALSE(pc.empty() || phoneA.empty() || phoneB.empty());
    ASSERT_TRUE(net.Link(pc, "lan", "10.231.1.1/24", phoneA, "wlan0", "10.231.1.2/24"));
    ASSERT_TRUE(net.Link(pc, "vpn", "10.231.2.1/24", phoneB, "wlan0", "10.231.2.2/24"));
    // The limited broadcast leaves the PC through its first adapter only, as on a PC with
    // several; each phone knows its way back to the PC's first address.
    ASSERT_TRUE(Sh("ip -n " + pc + " route add 255.255.255.255/32 dev lan"));
    ASSERT_TRUE(Sh("ip -n " + phoneA + " route add 255.255.255.255/32 dev wlan0"));
    ASSERT_TRUE(Sh("ip -n " + phoneB + " route add 255.255.255.255/32 dev wlan0"));
    ASSERT_TRUE(Sh("ip -n " + phoneB + " route add default via 10.231.2.1"));
    // The PC's host name resolves to its addresses in this order, one of them twice.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::filesystem::create_directories("/etc/netns/" + pc);
    std::ofstream("/etc/netns/" + pc + "/hosts")
        << "127.0.0.1 localhost\n10.231.2.1 " << host << "\n10.231.1.1 " << host << "\n10.231.2.1 "
        << host << "\n";
  }

  void StartPhone(const std::string& ns, const std::string& address, const std::string& name) {
    testsupport::ChildProcess& process = net.Start(
        ns, {ZORULUA_PHONE_EXE, "--bind", address, "--discovery-bind", "0.0.0.0", "--name", name},
        (tmp / (ns + ".log")).string());
    ASSERT_GT(process.Pid(), 0);
  }

  // Runs the PC side in its namespace; returns what it wrote.
  std::string RunPc(bool everyAdapter, int expected) {
    std::string out = (tmp / "pc.txt").string();
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    testsupport::ChildProcess& process = net.Start(
        pc, {self, "--gtest_filter=DiscoveryPcSide.Collect"}, (tmp / "pc.log").string(),
        {"ZORULUA_F_PC_OUT=" + out, std::string("ZORULUA_F_EVERY=") + (everyAdapter ? "1" : "0"),
         "ZORULUA_F_EXPECT=" + std::to_string(expected), "ZORULUA_F_LOCAL_IP=10.231.1.1"});
    EXPECT_GT(process.Pid(), 0);
    EXPECT_EQ(process.Wait(30000), 0) << ReadAll((tmp / "pc.log").string());
    return ReadAll(out);
  }

  // Waits until the simulators (both, unless named) say they listen.
  void WaitPhonesReady(std::vector<std::string> which = {}) {
    if (which.empty()) which = {phoneA, phoneB};
    for (const auto& ns : which) {
      std::string log = (tmp / (ns + ".log")).string();
      EXPECT_TRUE(WaitFor(
          [&] { return ReadAll(log).find("discovery responder listening") != std::string::npos; },
          std::chrono::seconds(10)))
          << ReadAll(log);
    }
  }

  testsupport::TempDir temp_;
  const std::filesystem::path tmp = temp_.FsPath();
  PrivateNet net;  // ends its processes before the folder goes
  std::string pc, phoneA, phoneB;
};

TEST_F(DiscoveryNetnsTest, BothPhonesAnswerThroughEveryAdapterAndRefreshRefills) {
  StartPhone(phoneA, "10.231.1.2", "12");
  StartPhone(phoneB, "10.231.2.2", "3");
  WaitPhonesReady();
  std::string got = RunPc(true, 2);
  // Sorted by the leading number, whichever answered first; the row's address is the one
  // each phone names, and the phone behind the second adapter is found too.
  EXPECT_NE(got.find("round0 3@10.231.2.2\nround0 12@10.231.1.2\n"), std::string::npos) << got;
  EXPECT_NE(got.find("round1 3@10.231.2.2\nround1 12@10.231.1.2\n"), std::string::npos) << got;
  // The limited broadcast, which leaves through the first adapter, then the second
  // adapter's directed one: one datagram per adapter.
  EXPECT_NE(got.find("sent 2\n"), std::string::npos) << got;
}

TEST_F(DiscoveryNetnsTest, OneAdapterOneDatagram) {
  // The PC keeps only its first adapter: the limited broadcast alone reaches its phone.
  ASSERT_TRUE(Sh("ip -n " + pc + " link del vpn"));
  StartPhone(phoneA, "10.231.1.2", "12");
  WaitPhonesReady({phoneA});
  std::string got = RunPc(true, 1);
  EXPECT_NE(got.find("round0 12@10.231.1.2\n"), std::string::npos) << got;
  EXPECT_NE(got.find("sent 1\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("sent 2"), std::string::npos) << got;
  // The phone heard the request once a round, not once per datagram kind.
  std::string log = ReadAll((tmp / (phoneA + ".log")).string());
  size_t answers = 0;
  for (size_t at = log.find("answered 10.231.1.1"); at != std::string::npos;
       at = log.find("answered 10.231.1.1", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u) << log;
}

TEST_F(DiscoveryNetnsTest, LimitedBroadcastAloneReachesOneAdapter) {
  // Why the request goes out of every adapter: without that, the phone behind the second
  // adapter never hears it.
  StartPhone(phoneA, "10.231.1.2", "12");
  StartPhone(phoneB, "10.231.2.2", "3");
  WaitPhonesReady();
  // One answer expected; the pause after it would also have brought the other one.
  std::string got = RunPc(false, 1);
  EXPECT_NE(got.find("round0 12@10.231.1.2\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("10.231.2.2"), std::string::npos) << got;
}

// A host that answers for other addresses: its rows say who sent them, it makes only a few,
// and a name cannot hide behind a right-to-left override. The real phone is listed as always.
TEST_F(DiscoveryNetnsTest, AHostAnsweringForOthersIsShownAndCapped) {
  StartPhone(phoneA, "10.231.1.2", "12");
  const std::string spoofer = R"(
import json, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 46953))
s.settimeout(20)
print("discovery responder listening", flush=True)
for _ in range(2):
    request = json.loads(s.recv(2048))
    for i in range(6):
        name = "\u202e1hp" if i == 0 else "ph1"
        reply = json.dumps({"ip": "10.231.1.%d" % (50 + i), "devname": name})
        s.sendto(reply.encode(), (request["ip"], request["port"]))
)";
  std::ofstream(tmp / "spoofer.py") << spoofer;
  ASSERT_GT(net.Start(phoneB, {"python3", (tmp / "spoofer.py").string()},
                      (tmp / (phoneB + ".log")).string())
                .Pid(),
            0);
  WaitPhonesReady();
  std::string got = RunPc(true, 1 + DeviceRows::kMaxRowsPerSender);
  EXPECT_NE(got.find("round0 <U+202E>1hp (发自 10.231.2.2)@10.231.1.50\n"
                     "round0 ph1 (发自 10.231.2.2)@10.231.1.51\n"
                     "round0 ph1 (发自 10.231.2.2)@10.231.1.52\n"
                     "round0 ph1 (发自 10.231.2.2)@10.231.1.53\n"
                     "round0 12@10.231.1.2\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("10.231.1.54"), std::string::npos) << got;
  EXPECT_NE(got.find("round1 12@10.231.1.2\n"), std::string::npos) << got;
}

// The host name maps to the two addresses in another order, one of them twice: the list
// comes from the adapters all the same, each address once, with its adapter's name.
TEST_F(DiscoveryNetnsTest, LocalAddressesComeFromTheAdaptersNotTheHostName) {
  std::string got = RunPc(true, 0);
  EXPECT_EQ(got.find("local "), got.find("local 10.231.1.1 lan\nlocal 10.231.2.1 vpn\nsent"))
      << got;
}

// The Windows device and local-address windows under Wine, with a wineserver started inside
// the PC namespace so that Wine sees that namespace's adapters. Needs the Windows build, Wine
// and a display.
TEST_F(DiscoveryNetnsTest, WindowsUnderWineListPhonesAndAdapters) {
  std::filesystem::path exe =
      std::filesystem::path(ZORULUA_SOURCE_DIR) / "build/windows/tests/win_device_window_test.exe";
  const char* wine = "/usr/lib/wine/wine64";
  std::string display = Env("DISPLAY"), basePrefix = Env("WINEPREFIX");
  if (basePrefix.empty()) basePrefix = std::string(ZORULUA_SOURCE_DIR) + "/build/wineprefix";
  if (!std::filesystem::exists(exe) || access(wine, X_OK) != 0 || display.empty() ||
      !std::filesystem::exists(basePrefix + "/system.reg"))
    GTEST_SKIP() << "needs the Windows build, Wine, DISPLAY and a prepared Wine prefix";

  StartPhone(phoneA, "10.231.1.2", "12");
  StartPhone(phoneB, "10.231.2.2", "3 号机");
  WaitPhonesReady();
  // A prefix of its own: its wineserver starts in this namespace, and ends with the test.
  std::string prefix = (tmp / "prefix").string();
  ASSERT_TRUE(Sh("cp -a '" + basePrefix + "' '" + prefix + "'"));
  struct ServerStop {
    std::string prefix;
    ~ServerStop() { Sh("WINEPREFIX='" + prefix + "' /usr/lib/wine/wineserver -k"); }
  } stop{prefix};

  std::string log = (tmp / "wine.log").string();
  testsupport::ChildProcess& process =
      net.Start(pc, {wine, exe.string(), "--gtest_filter=DeviceWindowOnPrivateNetwork.*"}, log,
                {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "DISPLAY=" + display,
                 "ZORULUA_F_NETNS_ROWS=3 号机@10.231.2.2;12@10.231.1.2;",
                 "ZORULUA_F_NETNS_CHOOSE=10.231.1.2", "ZORULUA_F_NETNS_LOCAL_IP=10.231.1.1",
                 "ZORULUA_F_NETNS_PAUSE_MS=" + std::string(Env("ZORULUA_F_NETNS_PAUSE_MS"))});
  ASSERT_GT(process.Pid(), 0);
  EXPECT_EQ(process.Wait(120000), 0) << ReadAll(log);
  std::string out = ReadAll(log);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  // Both phones heard the request, each on its own adapter.
  for (const auto& ns : {phoneA, phoneB})
    EXPECT_NE(ReadAll((tmp / (ns + ".log")).string()).find("answered 10.231.1.1:22333"),
              std::string::npos)
        << ReadAll((tmp / (ns + ".log")).string());
  // The local-address window lists the PC's two adapters by name, under Wine as natively.
  std::string log2 = (tmp / "wine-local.log").string();
  std::filesystem::path localExe = exe.parent_path() / "win_local_ip_window_test.exe";
  testsupport::ChildProcess& process2 = net.Start(
      pc, {wine, localExe.string(), "--gtest_filter=LocalIpWindowOnPrivateNetwork.*"}, log2,
      {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "DISPLAY=" + display,
       "ZORULUA_F_NETNS_ITEMS=10.231.1.1  (lan);10.231.2.1  (vpn);",
       // The saved phone is behind the second adapter: its address comes selected.
       "ZORULUA_F_NETNS_PHONE=10.231.2.2", "ZORULUA_F_NETNS_FACING=10.231.2.1"});
  ASSERT_GT(process2.Pid(), 0);
  EXPECT_EQ(process2.Wait(60000), 0) << ReadAll(log2);
  std::string out2 = ReadAll(log2);
  EXPECT_NE(out2.find("[  PASSED  ] 1 test"), std::string::npos) << out2;
  EXPECT_EQ(out2.find("SKIPPED"), std::string::npos) << out2;

  // The chosen phone, and only it, got the run-state poll that follows the choice.
  std::string chosenLog = ReadAll((tmp / (phoneA + ".log")).string());
  EXPECT_NE(chosenLog.find("/is_running from 10.231."), std::string::npos) << chosenLog;
  EXPECT_EQ(ReadAll((tmp / (phoneB + ".log")).string()).find("/is_running"), std::string::npos);
}
