// The whole road on one machine: the phone simulator and zorulua.exe under Wine on a
// private two-host network of namespaces, Run clicked with real input, the script's log
// lines and the end of the run in the output window, then Exit ends the toolbar with code
// 0. Needs root (the namespaces), an X display and the Windows build; skipped without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/netns.h"

namespace fs = std::filesystem;
using testsupport::PrivateNet;
using testsupport::ReadAll;
using testsupport::Sh;

namespace {

const char* kWine = "/usr/lib/wine/wine64";

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

std::string WinPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

TEST(ToolbarEndToEnd, RunShowsTheScriptsLinesAndExitEndsTheToolbar) {
  const char* display = std::getenv("DISPLAY");
  fs::path windows = fs::path(ZORULUA_BINARY_DIR).parent_path() / "windows";
  fs::path exe = windows / "win" / "zorulua.exe";
  fs::path probe = windows / "tests" / "win_toolbar_probe_test.exe";
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for the namespaces";
  if (!display || !*display) GTEST_SKIP() << "needs an X display";
  if (!fs::exists(exe) || !fs::exists(probe) || !fs::exists(kWine))
    GTEST_SKIP() << "needs the Windows build and Wine";
  if (!Sh("command -v xdotool")) GTEST_SKIP() << "needs xdotool";

  fs::path dir = fs::temp_directory_path() / ("zorulua-e2e-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "phone");
  fs::copy_file(exe, dir / "app" / "zorulua.exe");
  fs::copy_file(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "hello.lua", dir / "hello.lua");
  fs::path prefix = dir / "wineprefix";

  PrivateNet net;
  std::string pc = net.Host("pc"), phone = net.Host("ph");
  ASSERT_FALSE(pc.empty());
  ASSERT_FALSE(phone.empty());
  ASSERT_TRUE(net.Link(pc, "eth0", "10.78.0.1/24", phone, "eth0", "10.78.0.2/24"));
  // In the toolbar's namespace its host name resolves to its one address there.
  fs::create_directories("/etc/netns/" + pc);
  std::ofstream("/etc/netns/" + pc + "/hosts")
      << "127.0.0.1\tlocalhost\n10.78.0.1\t" << Capture("hostname");

  struct Cleanup {
    fs::path prefix, dir;
    ~Cleanup() {
      Sh("WINEPREFIX=" + prefix.string() + " /usr/lib/wine/wineserver -k");
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{prefix, dir};

  testsupport::ChildProcess& phoneProcess =
      net.Start(phone,
                {ZORULUA_PHONE_EXE, "--bind", "0.0.0.0", "--script-dir", (dir / "phone").string(),
                 "--no-discovery"},
                (dir / "phone.log").string());
  ASSERT_GT(phoneProcess.Pid(), 0);

  std::ofstream(dir / "settings.utf8")
      << "[设置]\r\n编辑器=\r\n脚本=" << WinPath(dir / "hello.lua")
      << "\r\n设备=10.78.0.2\r\n脚本目录=" << WinPath(dir) << "\r\n编辑器名称=Sublime Text\r\n";
  std::string gbk = Capture("iconv -f UTF-8 -t CP936 " + (dir / "settings.utf8").string());
  ASSERT_FALSE(gbk.empty());
  std::ofstream(dir / "app" / "脚本编辑工具条.ini", std::ios::binary) << gbk;

  std::string env =
      "env DISPLAY=" + std::string(display) + " WINEPREFIX=" + prefix.string() + " WINEDEBUG=-all ";
  // The prefix's wineserver starts in the namespace, so Wine sees that network.
  ASSERT_TRUE(Sh("ip netns exec " + pc + " " + env + "bash " + ZORULUA_SOURCE_DIR +
                 "/scripts/wine-prefix.sh " + prefix.string()));
  testsupport::ChildProcess& toolbar = net.Start(
      pc, {kWine, (dir / "app" / "zorulua.exe").string()}, (dir / "toolbar.log").string(),
      {"DISPLAY=" + std::string(display), "WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all"});
  ASSERT_GT(toolbar.Pid(), 0);

  std::string xdo = "DISPLAY=" + std::string(display) + " xdotool ";
  std::string wid;
  ASSERT_TRUE(WaitFor(
      [&] {
        wid = Capture(xdo + "search --onlyvisible --name '^脚本编辑工具栏$' | head -1");
        return !wid.empty();
      },
      std::chrono::seconds(40)))
      << ReadAll((dir / "toolbar.log").string());
  wid.pop_back();
  std::string geometry = Capture(xdo + "getwindowgeometry --shell " + wid);
  int x = std::stoi(geometry.substr(geometry.find("X=") + 2));
  int y = std::stoi(geometry.substr(geometry.find("Y=") + 2));
  EXPECT_EQ(y, -7);
  auto click = [&](int boxLeft) {
    Sh(xdo + "mousemove " + std::to_string(x + boxLeft + 13) + " " + std::to_string(y + 28) +
       " click 1");
  };

  // The start-up poll has asked the phone once.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadAll((dir / "phone.log").string()).find("is_running") != std::string::npos; },
      std::chrono::seconds(20)));
  click(24);  // Run

  std::string shown;
  auto probeOutput = dir / "probe.txt";
  bool ended = WaitFor(
      [&] {
        fs::remove(probeOutput);
        Sh("ip netns exec " + pc + " " + env + "ZORULUA_PROBE_OUTPUT='" + WinPath(probeOutput) +
           "' " + kWine + " " + probe.string() + " --gtest_filter=ToolbarProbe.*");
        shown = ReadAll(probeOutput.string());
        return shown.find("脚本运行结束") != std::string::npos;
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(ended) << shown << "\n--- phone:\n" << ReadAll((dir / "phone.log").string());
  EXPECT_NE(shown.find("设备IP:10.78.0.2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("启动脚本成功"), std::string::npos) << shown;
  for (const char* line : {"hello from the phone", "step 1 of 3", "step 3 of 3", "] done"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  EXPECT_LT(shown.find("step 3 of 3"), shown.find("脚本运行结束"));

  // Back to idle: Stop ignores a click again and Run takes one. The line comes just before
  // the monitor switches the pair.
  auto count = [&](const std::string& what) {
    std::string log = ReadAll((dir / "phone.log").string());
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  click(60);  // Stop
  click(24);  // Run
  EXPECT_TRUE(
      WaitFor([&] { return count("POST /launch_script_file") == 2; }, std::chrono::seconds(20)))
      << "Run did not take a second click\n"
      << ReadAll((dir / "phone.log").string());
  EXPECT_EQ(count("POST /recycle"), 0) << "a disabled Stop reached the phone";

  click(204);  // Exit
  EXPECT_EQ(toolbar.Wait(20000), 0) << "the toolbar did not end with code 0";
}

}  // namespace
