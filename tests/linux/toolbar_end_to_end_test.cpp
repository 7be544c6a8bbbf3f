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
#include <functional>
#include <string>
#include <thread>

#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/tick_lines.h"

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

// One toolbar under Wine and one simulator, each in its namespace; the script that the
// settings name is copied beside them.
class ToolbarEndToEnd : public ::testing::Test {
 protected:
  void ExpectRuntimeErrorShown(const std::string& engine);
  // beforeToolbar runs once the phone is up, before the toolbar starts.
  void Start(const fs::path& script, const std::function<void()>& beforeToolbar = {}) {
    display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    fs::path windows = fs::path(ZORULUA_BINARY_DIR).parent_path() / "windows";
    fs::path exe = windows / "win" / "zorulua.exe";
    probe_ = windows / "tests" / "win_toolbar_probe_test.exe";
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for the namespaces";
    if (display_.empty()) GTEST_SKIP() << "needs an X display";
    if (!fs::exists(exe) || !fs::exists(probe_) || !fs::exists(kWine))
      GTEST_SKIP() << "needs the Windows build and Wine";
    if (!Sh("command -v xdotool")) GTEST_SKIP() << "needs xdotool";

    fs::create_directories(dir_ / "app");
    fs::create_directories(dir_ / "phone");
    fs::copy_file(exe, dir_ / "app" / "zorulua.exe");
    fs::copy_file(script, dir_ / script.filename());
    prefix_ = dir_ / "wineprefix";

    pc_ = net_.Host("pc");
    phone_ = net_.Host("ph");
    const std::string& phone = phone_;
    ASSERT_FALSE(pc_.empty());
    ASSERT_FALSE(phone.empty());
    ASSERT_TRUE(net_.Link(pc_, "eth0", "10.78.0.1/24", phone, "eth0", "10.78.0.2/24"));
    // In the toolbar's namespace its host name resolves to its one address there.
    fs::create_directories("/etc/netns/" + pc_);
    std::ofstream("/etc/netns/" + pc_ + "/hosts")
        << "127.0.0.1\tlocalhost\n10.78.0.1\t" << Capture("hostname");
    started_ = true;

    testsupport::ChildProcess& phoneProcess =
        net_.Start(phone,
                   {ZORULUA_PHONE_EXE, "--bind", "0.0.0.0", "--script-dir",
                    (dir_ / "phone").string(), "--no-discovery", "--engine", engine_},
                   (dir_ / "phone.log").string());
    ASSERT_GT(phoneProcess.Pid(), 0);

    if (beforeToolbar) beforeToolbar();
    std::ofstream(dir_ / "settings.utf8")
        << "[设置]\r\n编辑器=\r\n脚本=" << WinPath(dir_ / script.filename())
        << "\r\n设备=10.78.0.2\r\n脚本目录=" << WinPath(dir_) << "\r\n编辑器名称=Sublime Text\r\n";
    std::string gbk = Capture("iconv -f UTF-8 -t CP936 " + (dir_ / "settings.utf8").string());
    ASSERT_FALSE(gbk.empty());
    std::ofstream(dir_ / "app" / "脚本编辑工具条.ini", std::ios::binary) << gbk;

    env_ = "env DISPLAY=" + display_ + " WINEPREFIX=" + prefix_.string() + " WINEDEBUG=-all ";
    // The prefix's wineserver starts in the namespace, so Wine sees that network.
    ASSERT_TRUE(Sh("ip netns exec " + pc_ + " " + env_ + "bash " + ZORULUA_SOURCE_DIR +
                   "/scripts/wine-prefix.sh " + prefix_.string()));
    toolbar_ = &net_.Start(
        pc_, {kWine, (dir_ / "app" / "zorulua.exe").string()}, (dir_ / "toolbar.log").string(),
        {"DISPLAY=" + display_, "WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all"});
    ASSERT_GT(toolbar_->Pid(), 0);

    xdo_ = "DISPLAY=" + display_ + " xdotool ";
    std::string wid;
    ASSERT_TRUE(WaitFor(
        [&] {
          wid = Capture(xdo_ + "search --onlyvisible --name '^脚本编辑工具栏$' | head -1");
          return !wid.empty();
        },
        std::chrono::seconds(40)))
        << ReadAll((dir_ / "toolbar.log").string());
    wid.pop_back();
    std::string geometry = Capture(xdo_ + "getwindowgeometry --shell " + wid);
    x_ = std::stoi(geometry.substr(geometry.find("X=") + 2));
    y_ = std::stoi(geometry.substr(geometry.find("Y=") + 2));
    EXPECT_EQ(y_, -7);

    // The start-up poll has asked the phone once.
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadAll((dir_ / "phone.log").string()).find("is_running") != std::string::npos;
        },
        std::chrono::seconds(20)));
  }

  void TearDown() override {
    if (!started_) return;
    Sh("WINEPREFIX=" + prefix_.string() + " /usr/lib/wine/wineserver -k");
  }

  void Click(int boxLeft) {
    Sh(xdo_ + "mousemove " + std::to_string(x_ + boxLeft + 13) + " " + std::to_string(y_ + 28) +
       " click 1");
  }

  // The output window's text as the probe reads it, once it holds `until`.
  std::string ShownOnceItHolds(const std::string& until) {
    std::string shown;
    auto probeOutput = dir_ / "probe.txt";
    bool seen = WaitFor(
        [&] {
          fs::remove(probeOutput);
          Sh("ip netns exec " + pc_ + " " + env_ + "ZORULUA_PROBE_OUTPUT='" + WinPath(probeOutput) +
             "' " + kWine + " " + probe_.string() + " --gtest_filter=ToolbarProbe.*");
          shown = ReadAll(probeOutput.string());
          return shown.find(until) != std::string::npos;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(seen) << shown << "\n--- phone:\n" << ReadAll((dir_ / "phone.log").string());
    return shown;
  }

  // One command to the phone from the toolbar's side of the network, as curl sends it.
  bool PhoneCommand(const std::string& command, const std::string& body = "") {
    const fs::path file = dir_ / "body.txt";
    std::ofstream(file, std::ios::binary) << body;
    return Sh("ip netns exec " + pc_ + " curl -sf --max-time 5 --data-binary @" + file.string() +
              " http://10.78.0.2:46952/" + command);
  }

  int PhoneCount(const std::string& what) {
    std::string log = ReadAll((dir_ / "phone.log").string());
    int n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // Back to idle after the one Run so far: Stop ignores a click and Run takes one.
  void ButtonsEndIdle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Click(60);  // Stop: disabled
    Click(24);  // Run: enabled
    EXPECT_TRUE(WaitFor([&] { return PhoneCount("POST /launch_script_file") == 2; },
                        std::chrono::seconds(20)))
        << ReadAll((dir_ / "phone.log").string());
    EXPECT_EQ(PhoneCount("POST /recycle"), 0) << "a disabled Stop reached the phone";
  }

  void ExitEndsTheToolbar() {
    Click(204);  // Exit
    EXPECT_EQ(toolbar_->Wait(20000), 0) << "the toolbar did not end with code 0";
  }

  // With ZORULUA_E2E_SHOTS naming a folder, a screenshot of the display there: what a user
  // would have seen at that moment.
  void Shot(const std::string& name) {
    if (const char* shots = std::getenv("ZORULUA_E2E_SHOTS"))
      Sh("import -display " + display_ + " -window root " + shots + "/" + name + ".png");
  }

  // The phone's link down or up, as when it leaves the Wi-Fi and comes back.
  void PhoneLink(bool up) {
    ASSERT_TRUE(Sh("ip -n " + phone_ + " link set eth0 " + (up ? "up" : "down")));
  }

  std::string display_, pc_, phone_, env_, xdo_;
  std::string engine_ = "5.4";  // the phone's Lua
  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.FsPath();
  fs::path prefix_, probe_;
  PrivateNet net_;  // ends its processes before the folder goes
  testsupport::ChildProcess* toolbar_ = nullptr;
  int x_ = 0, y_ = 0;
  bool started_ = false;
};

TEST_F(ToolbarEndToEnd, RunShowsTheScriptsLinesAndExitEndsTheToolbar) {
  Start(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "hello.lua");
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  std::string shown = ShownOnceItHolds("脚本运行结束");
  EXPECT_NE(shown.find("设备IP:10.78.0.2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("启动脚本成功"), std::string::npos) << shown;
  for (const char* line : {"hello from the phone", "step 1 of 3", "step 3 of 3", "] done"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  EXPECT_LT(shown.find("step 3 of 3"), shown.find("脚本运行结束"));

  // Back to idle: Stop ignores a click again and Run takes one. The line comes just before
  // the monitor switches the pair.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Click(60);  // Stop
  Click(24);  // Run
  EXPECT_TRUE(WaitFor([&] { return PhoneCount("POST /launch_script_file") == 2; },
                      std::chrono::seconds(20)))
      << "Run did not take a second click\n"
      << ReadAll((dir_ / "phone.log").string());
  EXPECT_EQ(PhoneCount("POST /recycle"), 0) << "a disabled Stop reached the phone";
  ExitEndsTheToolbar();
}

// Another host ends the script on the phone ("recycle" from curl): the toolbar does not
// call that an end, since the run's end message never came.
TEST_F(ToolbarEndToEnd, ARecycleFromElsewhereIsNoNormalEnd) {
  Start(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "forever.lua");
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  ShownOnceItHolds("启动脚本成功");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(PhoneCommand("recycle"));
  const std::string shown = ShownOnceItHolds("脚本已在手机上结束,但没有收到它的");
  EXPECT_EQ(shown.find("脚本运行结束"), std::string::npos) << shown;
  ExitEndsTheToolbar();
}

// What an author sees of a script that fails on line 11: the error with the file's own
// name and line, its traceback under it, then the end; the end message is no line. The
// same on a phone whose Lua is 5.1 or LuaJIT as on 5.4.
void ToolbarEndToEnd::ExpectRuntimeErrorShown(const std::string& engine) {
  engine_ = engine;
  Start(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "runtime_error.lua");
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  const std::string shown = ShownOnceItHolds("脚本运行结束");
  // Each engine words the message its own way (5.1 and LuaJIT: "attempt to index global
  // 'x' (a nil value)").
  const std::string message = engine_ == "5.4" ? "attempt to index a nil value (global 'x')"
                                               : "attempt to index global 'x' (a nil value)";
  const std::size_t error =
      shown.find("]运行错误 runtime_error.lua:11: " + message + "\r\nstack traceback:\r\n");
  ASSERT_NE(error, std::string::npos) << shown;
  EXPECT_NE(shown.find("runtime_error.lua:11: in main chunk", error), std::string::npos) << shown;
  EXPECT_LT(error, shown.find("脚本运行结束"));
  EXPECT_EQ(shown.find("Zoru_test.lua"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(" error\r\n"), std::string::npos) << "the end message was shown\n" << shown;
  ExitEndsTheToolbar();
}

TEST_F(ToolbarEndToEnd, RuntimeErrorShowsTheFilesLineAndTraceback) {
  ExpectRuntimeErrorShown("5.4");
}
TEST_F(ToolbarEndToEnd, RuntimeErrorOnLua51) { ExpectRuntimeErrorShown("5.1"); }
TEST_F(ToolbarEndToEnd, RuntimeErrorOnLuaJit) { ExpectRuntimeErrorShown("luajit"); }

// A script that ends at once is reported by its own end message, not by the monitor's
// second poll a second later: the phone is asked "is_running" by the start-up poll and at
// most once by the monitor, and the end line comes once.
TEST_F(ToolbarEndToEnd, ScriptThatEndsAtOnceIsReportedByItsEndMessage) {
  const testsupport::TempDir temp;
  const fs::path script = temp.FsPath() / "quick.lua";
  std::ofstream(script, std::ios::binary) << "nLog('quick one')\n";
  Start(script);
  fs::remove(script);
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  const std::string shown = ShownOnceItHolds("脚本运行结束");
  EXPECT_LT(shown.find("quick one"), shown.find("脚本运行结束")) << shown;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string later = ShownOnceItHolds("脚本运行结束");
  EXPECT_EQ(later.find("脚本运行结束"), later.rfind("脚本运行结束")) << "written twice\n" << later;
  EXPECT_LE(PhoneCount("POST /is_running"), 2) << ReadAll((dir_ / "phone.log").string());
  ExitEndsTheToolbar();
}

// print's lines show in the output window, marked; lines that never reached the PC (here
// sent elsewhere) are counted in one line before the end.
TEST_F(ToolbarEndToEnd, PrintShowsAndLinesThatNeverCameAreCounted) {
  const testsupport::TempDir temp;
  const fs::path script = temp.FsPath() / "print.lua";
  std::ofstream(script, std::ios::binary)
      << "print('from', nil, 'print')\nsetNLogIP('127.0.0.1:1')\nnLog('lost')\n";
  Start(script);
  fs::remove(script);
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  const std::string shown = ShownOnceItHolds("脚本运行结束");
  const std::size_t printed = shown.find("](print) from\tnil\tprint\r\n");
  const std::size_t counted = shown.find("]1 行日志未送达,见手机日志\r\n");
  ASSERT_NE(printed, std::string::npos) << shown;
  ASSERT_NE(counted, std::string::npos) << shown;
  EXPECT_LT(printed, counted);
  EXPECT_LT(counted, shown.find("脚本运行结束"));
  EXPECT_EQ(shown.find("lost"), std::string::npos) << shown;
  ExitEndsTheToolbar();
}

// A toolbar started while a script runs on the phone follows that run to its end as if it
// had started it: the end line comes, and the buttons end idle.
TEST_F(ToolbarEndToEnd, ToolbarStartedDuringARunFollowsItToItsEnd) {
  Start(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "hello.lua", [&] {
    const std::string script = "for i = 1, 100 do sys.msleep(200) end\n";
    std::string data;
    const fs::path file = dir_ / "running.lua";
    std::ofstream(file, std::ios::binary) << script;
    data = Capture("base64 -w0 " + file.string());
    ASSERT_TRUE(PhoneCommand("write_script_file",
                             "{\"filename\":\"running.lua\",\"data\":\"" + data + "\"}"));
    ASSERT_TRUE(PhoneCommand("select_script_file", "{\"filename\":\"running.lua\"}"));
    ASSERT_TRUE(PhoneCommand("launch_script_file"));
  });
  if (IsSkipped() || HasFatalFailure()) return;
  Click(96);  // Log: the output window, to see the end line
  const std::string shown = ShownOnceItHolds("脚本运行结束");
  EXPECT_EQ(shown.find("脚本运行结束"), shown.rfind("脚本运行结束")) << shown;
  ButtonsEndIdle();
  ExitEndsTheToolbar();
}

// The phone's link down for 10 s mid-run: the caption says the phone does not answer and
// then is normal again, every line arrives once and in order (those of the drop marked
// late), the end line comes once and the buttons end idle.
TEST_F(ToolbarEndToEnd, RunThroughADropLosesNoLine) {
  const testsupport::TempDir temp;
  const fs::path script = temp.FsPath() / "ticks.lua";
  // Long enough to outlast the drop: the drop starts once the probe (a Wine process each
  // time, slow on a loaded machine) has seen tick 5, and ends no sooner than it has seen the
  // caption. With 16 s of script it could end inside the drop, leaving its lines to the
  // drain's 10 s without progress and the end message to its 20 s.
  std::ofstream(script, std::ios::binary)
      << "for i = 1, 120 do nLog('tick ' .. i) sys.msleep(200) end\n";
  Start(script);
  fs::remove(script);
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  ShownOnceItHolds("]tick 5\r\n");
  PhoneLink(false);
  const auto down = std::chrono::steady_clock::now();
  ShownOnceItHolds("设备IP:10.78.0.2 (未响应)");
  Shot("drop-silent");
  std::this_thread::sleep_until(down + std::chrono::seconds(10));
  PhoneLink(true);
  ShownOnceItHolds("脚本运行结束");
  // The caption is normal again (the probe writes it as the first line).
  const std::string shown = ShownOnceItHolds("设备IP:10.78.0.2\n");
  Shot("drop-ended");
  const std::string caption = shown.substr(0, shown.find('\n'));
  EXPECT_EQ(caption.find("(未响应)"), std::string::npos) << caption;
  EXPECT_NE(caption.find("设备IP:10.78.0.2"), std::string::npos) << caption;
  EXPECT_EQ(testsupport::CountOf(shown, "脚本运行结束"), 1) << shown;
  const int late = testsupport::CheckTicks(shown, 120, "\r\n");
  EXPECT_GE(late, 20) << shown;
  ButtonsEndIdle();
  ExitEndsTheToolbar();
}

// Stop while the phone is out of reach: the toolbar says so and keeps trying; when the link
// is back the phone stops the script and "脚本已停止" is written.
TEST_F(ToolbarEndToEnd, StopDuringADropReachesThePhone) {
  Start(fs::path(ZORULUA_SOURCE_DIR) / "examples" / "forever.lua");
  if (IsSkipped() || HasFatalFailure()) return;
  Click(24);  // Run
  ShownOnceItHolds("启动脚本成功");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  PhoneLink(false);
  Click(60);  // Stop
  ShownOnceItHolds("设备未响应,继续尝试停止脚本");
  Shot("stop-trying");
  EXPECT_EQ(PhoneCount("Zoru_test.lua: stopped"), 0);
  PhoneLink(true);
  const std::string shown = ShownOnceItHolds("脚本已停止");
  Shot("stop-confirmed");
  EXPECT_LT(shown.find("操作超时"), shown.find("设备未响应,继续尝试停止脚本")) << shown;
  EXPECT_TRUE(
      WaitFor([&] { return PhoneCount("Zoru_test.lua: stopped") == 1; }, std::chrono::seconds(10)))
      << ReadAll((dir_ / "phone.log").string());
  Click(24);  // Run: enabled again
  EXPECT_TRUE(WaitFor([&] { return PhoneCount("POST /launch_script_file") == 2; },
                      std::chrono::seconds(20)));
  ExitEndsTheToolbar();
}

}  // namespace
