// The Run road end to end: zorulua-run against the phone simulator on loopback, and the log
// listener against a real LuaSocket client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "phone/device_request.h"
#include "phone/packaging.h"
#include "phone/log_listener.h"
#include "support/fake_phone.h"
#include "support/load_figures.h"
#include "support/recorded_lines.h"
#include "support/child_process.h"
#include "support/loopback_tcp.h"
#include "support/temp_dir.h"
#include "base/codecs.h"
#include "base/file_io.h"
#include "base/json_object.h"

namespace zorulua {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Line k of this file is line k on the phone too: the code after the prelude compiles the
// file under its own name.
const char* kScript =
    "nLog('[DATE] first')\n"
    "local x = 1\n"
    "nLog('[LINE] at three')\n"
    "nLog('two\\nlines')\n"
    "nLog('\xE4\xB8\xAD\xE6\x96\x87 ok')\n";

class RunEndToEnd : public ::testing::Test {
 protected:
  // A fresh folder each time: the table tests start over with TearDown and SetUp per case,
  // and a log left by the case before would answer the next one's waits.
  void SetUp() override {
    temp_ = std::make_unique<testsupport::TempDir>();
    dir_ = temp_->FsPath();
    fs::create_directories(dir_ / "phone");
  }
  void TearDown() override {
    if (phone_) {
      phone_->Signal(SIGTERM);
      phone_->Wait(5000);
    }
    phone_.reset();
  }

  void StartPhone(const Strings& extra = {}) {
    Strings argv = {ZORULUA_PHONE_EXE, "--port",       "0",
                    "--no-discovery",  "--script-dir", (dir_ / "phone").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    phone_ = std::make_unique<testsupport::ChildProcess>(argv, (dir_ / "phone.log").string());
    const std::string marker = "command service listening on 127.0.0.1:";
    ASSERT_TRUE(phone_->WaitForOutput(marker, 10000)) << phone_->Output();
    std::string out = phone_->Output();
    port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
  }

  std::string WriteScript(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::unique_ptr<testsupport::ChildProcess> StartRun(const std::string& script, int port = 0,
                                                      const Strings& options = {}) {
    Strings argv = {ZORULUA_RUN_EXE, "--device", "127.0.0.1", "--port",
                    std::to_string(port ? port : port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(script);
    return std::make_unique<testsupport::ChildProcess>(argv, (dir_ / "run.log").string());
  }

  // The runner's lines without their "[hh:mm:ss]" stamps; every line must have one.
  Strings Texts(const std::string& output) {
    static const std::regex stamp("^\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]");
    Strings texts;
    std::string rest = output;
    // A log text with line breaks is one output line with CR LF inside it.
    for (std::size_t p; (p = rest.find("\r\n")) != std::string::npos;) rest.replace(p, 2, "\\r\\n");
    for (const std::string& line : testsupport::SplitLines(rest)) {
      // An error in the script is "full-path:line: message", for editors to read.
      if (line.starts_with(dir_.string())) {
        texts.push_back(line);
        continue;
      }
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      texts.push_back(line.size() >= 10 ? line.substr(10) : line);
    }
    return texts;
  }

  std::unique_ptr<testsupport::TempDir> temp_;
  fs::path dir_;
  std::unique_ptr<testsupport::ChildProcess> phone_;
  int port_ = 0;
};

TEST_F(RunEndToEnd, ScriptRunsAndItsLogComesBack) {
  StartPhone();
  std::string script = WriteScript("hello.lua", kScript);
  auto run = StartRun(script);
  ASSERT_EQ(run->Wait(30000), 0) << run->Output();
  Strings texts = Texts(run->Output());
  ASSERT_EQ(texts.size(), 9u) << run->Output();
  EXPECT_EQ(texts[0], "脚本文件:" + script);
  EXPECT_EQ(texts[1], "正在检测脚本语法");
  EXPECT_EQ(texts[2], "正在发送脚本");
  EXPECT_EQ(texts[3], "启动脚本成功");
  EXPECT_TRUE(std::regex_match(texts[4], std::regex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                    "[0-9]{2}:[0-9]{2}:[0-9]{2}\\] first")))
      << texts[4];
  EXPECT_EQ(texts[5], "[3] at three");
  EXPECT_EQ(texts[6], "two\\r\\nlines");
  EXPECT_EQ(texts[7], "\xE4\xB8\xAD\xE6\x96\x87 ok");
  EXPECT_EQ(texts[8], "脚本运行结束");
}

// print's lines come to the PC too; lines that never reach it are counted at the end from
// the end message, which still goes to the PC after the script sent its log elsewhere, and
// the runner's exit status says so. The drain before the end gives up after 10 s without
// progress.
TEST_F(RunEndToEnd, PrintComesBackAndLinesThatNeverCameAreCounted) {
  StartPhone();
  const std::string script =
      WriteScript("lost.lua",
                  "nLog('first')\nprint('from', nil, 'print')\nsetNLogIP('127.0.0.1:1')\n"
                  "for i = 1, 3 do nLog('lost ' .. i) end\n");
  const auto started = std::chrono::steady_clock::now();
  auto run = StartRun(script);
  ASSERT_EQ(run->Wait(60000), 5) << run->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const Strings texts = Texts(run->Output());
  ASSERT_GE(texts.size(), 4u) << run->Output();
  EXPECT_EQ(
      Strings(texts.end() - 4, texts.end()),
      (Strings{"first", "(print) from\tnil\tprint", "3 行日志未送达,见手机日志", "脚本运行结束"}))
      << run->Output();
}

TEST_F(RunEndToEnd, PreludeInEachPhoneMode) {
  struct {
    const char* name;
    Strings options;
    bool logsComeBack;
  } modes[] = {
      {"built-in http", {}, true},
      {"LuaSocket through szocket.http", {"--no-http"}, true},
      {"neither", {"--no-http", "--no-socket"}, false},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    TearDown();
    SetUp();
    StartPhone(mode.options);
    auto run = StartRun(WriteScript("modes.lua", kScript));
    // A phone that can post nothing cannot send the run's end either: no normal end.
    ASSERT_EQ(run->Wait(30000), mode.logsComeBack ? 0 : 6) << run->Output();
    Strings texts = Texts(run->Output());
    bool sawLine = std::find(texts.begin(), texts.end(), "[3] at three") != texts.end();
    EXPECT_EQ(sawLine, mode.logsComeBack) << run->Output();
    if (mode.logsComeBack)
      EXPECT_EQ(texts.back(), "脚本运行结束");
    else
      EXPECT_TRUE(texts.back().starts_with(
          "脚本已在手机上结束,但没有收到它的任何消息:手机可能连不上本机地址 127.0.0.1"))
          << texts.back();
    if (!mode.logsComeBack) {
      // The phone's own nLog took the lines, markers untouched.
      EXPECT_NE(phone_->Output().find("nLog: [LINE] at three"), std::string::npos)
          << phone_->Output();
    }
  }
}

TEST_F(RunEndToEnd, SyntaxErrorUploadsNothing) {
  StartPhone();
  for (const char* report : {"1", "0"}) {
    SCOPED_TRACE(std::string("--error-report ") + report);
    const std::string script =
        WriteScript("bad.lua", "nLog('fine')\nlocal a = 1\n\nlocal broken = = 1\n");
    auto run = StartRun(script, 0, {"--error-report", report});
    EXPECT_EQ(run->Wait(30000), 1);
    Strings texts = Texts(run->Output());
    ASSERT_EQ(texts.size(), 3u) << run->Output();
    EXPECT_EQ(texts[1], "正在检测脚本语法");
    // The file's own line, with the prelude in front of it or not.
    EXPECT_EQ(texts[2], script + ":4: unexpected symbol near '='");
    EXPECT_TRUE(fs::is_empty(dir_ / "phone"));
  }
}

// A script whose line 11 fails at run time. The author sees the file's line in the
// editor's form, the traceback under it, the end, and exit status 1; with error reporting
// off the upload is the plain prelude and file and the run ends as before.
TEST_F(RunEndToEnd, RuntimeErrorNamesTheFilesLineAndFailsTheRun) {
  StartPhone();
  const std::string file =
      "nLog('one')\n\n\n\n\nnLog('[LINE] six')\n\n\n\n\nlocal y = x.field\nnLog('never')\n";
  const std::string script = WriteScript("hello.lua", file);
  auto run = StartRun(script);
  ASSERT_EQ(run->Wait(30000), 1) << run->Output();
  Strings texts = Texts(run->Output());
  ASSERT_EQ(texts.size(), 9u) << run->Output();
  EXPECT_EQ(texts[4], "one");
  EXPECT_EQ(texts[5], "[6] six");
  EXPECT_EQ(texts[6], script + ":11: attempt to index a nil value (global 'x')");
  EXPECT_EQ(texts[7], "stack traceback:\\r\\n\thello.lua:11: in main chunk");
  EXPECT_EQ(texts[8], "脚本运行结束");
  // The phone saw the error too.
  EXPECT_NE(phone_->Output().find("error: hello.lua:11: attempt to index a nil value"),
            std::string::npos)
      << phone_->Output();

  auto plain = StartRun(script, 0, {"--error-report", "0"});
  ASSERT_EQ(plain->Wait(30000), 0) << plain->Output();
  texts = Texts(plain->Output());
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "[7] six"), 1) << plain->Output();
  EXPECT_EQ(texts.back(), "脚本运行结束");
  std::string stored;
  ASSERT_TRUE(ReadFileBytes((dir_ / "phone" / kUploadFileName).string(), stored));
  const std::size_t eol = stored.find("\r\n");
  ASSERT_NE(eol, std::string::npos);
  EXPECT_TRUE(stored.starts_with(LogPreludeHead()));
  EXPECT_TRUE(
      std::regex_match(stored.substr(0, eol + 2).substr(LogPreludeHead().size()),
                       std::regex("127\\.0\\.0\\.1',[0-9]{4}\\)end\\) sys\\.msleep\\(100\\)\r\n")));
  EXPECT_EQ(stored.substr(eol + 2), file);
}

// The example project: a main with a module beside it and one in a subfolder. What the
// modules log, their [LINE] and their errors name their own files and lines; the runner
// gives an error in a module the module's full path.
TEST_F(RunEndToEnd, ProjectRunsWithItsModules) {
  StartPhone();
  const fs::path example = fs::path(ZORULUA_SOURCE_DIR) / "examples" / "project";
  fs::copy(example, dir_ / "project", fs::copy_options::recursive);
  const std::string script = (dir_ / "project" / "main.lua").string();
  auto run = StartRun(script);
  ASSERT_EQ(run->Wait(30000), 1) << run->Output();
  const Strings texts = Texts(run->Output());
  ASSERT_EQ(texts.size(), 13u) << run->Output();
  EXPECT_EQ(texts[1], "模块: helper.lua, ui/button.lua");
  EXPECT_EQ(texts[4], "启动脚本成功");
  // helper.lua is required by both files and loaded once.
  EXPECT_EQ(Strings(texts.begin() + 5, texts.begin() + 10),
            (Strings{"[2] helper loaded", "hello, phone", "[6] hello, button", "[OK]",
                     "[6] hello, button"}));
  EXPECT_EQ(texts[10], (dir_ / "project" / "ui" / "button.lua").string() +
                           ":7: attempt to index a nil value (local 'label')");
  EXPECT_TRUE(
      std::regex_match(texts[11], std::regex("stack traceback:\\\\r\\\\n\tui/button\\.lua:7: "
                                             "in [^\\\\]*\\\\r\\\\n\tmain\\.lua:7: in main chunk")))
      << texts[11];
  EXPECT_EQ(texts[12], "脚本运行结束");
}

// What stops a project before anything is uploaded, what is left to the phone, and the
// upload without error reporting, which stays the prelude and the file.
TEST_F(RunEndToEnd, ProjectsThatCannotTravelOrDoNot) {
  StartPhone();
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "secret.lua") << "return 1\n";
  const struct {
    const char* what;
    std::map<std::string, std::string> files;
    Strings options;
    int exit;
    Strings lines;  // after "脚本文件:"; "@" stands for the project's folder
    bool uploaded;
  } cases[] = {
      {"a syntax error in a module",
       {{"main.lua", "local b = require 'ui.button'\n"},
        {"ui/button.lua", "local a = 1\nlocal b = = 2\n"}},
       {},
       1,
       {"模块: ui/button.lua", "正在检测脚本语法", "@/ui/button.lua:2: unexpected symbol near '='"},
       false},
      {"a module outside the folder",
       {{"main.lua", "require 'link'\n"}},
       {},
       1,
       {"模块文件在脚本目录之外,未上传: link.lua"},
       false},
      {"a computed name, left to the phone",
       {{"main.lua", "local name = 'hel' .. 'per'\nnLog(pcall(require, name))\n"},
        {"helper.lua", "return 1\n"}},
       {},
       0,
       {"正在检测脚本语法", "正在发送脚本", "启动脚本成功", "*", "脚本运行结束"},
       true},
      {"error reporting off",
       {{"main.lua", "local h = require 'helper'\n"}, {"helper.lua", "return 1\n"}},
       {"--error-report", "0"},
       -1,
       {"错误回传=0 时模块不随脚本上传,手机上的 require 找不到它们: helper.lua", "正在检测脚本语法",
        "正在发送脚本", "启动脚本成功", "脚本运行结束"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path project = dir_ / "p";
    fs::remove_all(project);
    fs::remove_all(dir_ / "phone");
    fs::create_directories(project / "ui");
    fs::create_directories(dir_ / "phone");
    fs::create_symlink(dir_ / "outside" / "secret.lua", project / "link.lua");
    for (const auto& [name, text] : c.files)
      std::ofstream(project / name, std::ios::binary) << text;
    auto run = StartRun((project / "main.lua").string(), 0, c.options);
    const int code = run->Wait(30000);
    if (c.exit >= 0) {
      EXPECT_EQ(code, c.exit) << run->Output();
    }
    Strings texts = Texts(run->Output());
    ASSERT_FALSE(texts.empty());
    texts.erase(texts.begin());
    ASSERT_EQ(texts.size(), c.lines.size()) << run->Output();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string want = c.lines[i];
      if (want == "*") continue;  // the phone's own words
      if (want.starts_with("@")) want = project.string() + want.substr(1);
      EXPECT_EQ(texts[i], want);
    }
    EXPECT_EQ(fs::exists(dir_ / "phone" / kUploadFileName), c.uploaded);
    if (c.options.empty()) continue;
    std::string stored;
    ASSERT_TRUE(ReadFileBytes((dir_ / "phone" / kUploadFileName).string(), stored));
    EXPECT_TRUE(stored.starts_with(LogPreludeHead()));
    EXPECT_EQ(stored.substr(stored.find("\r\n") + 2), c.files.at("main.lua"));
  }
}

// A byte-order mark is not code and keeps line 1 line 1; a file in another encoding gets
// the one warning and goes up byte for byte.
TEST_F(RunEndToEnd, EncodingsOfTheFile) {
  StartPhone();
  const std::string converted = "脚本是 GBK 编码,已转换为 UTF-8 上传";
  const std::string warning = "脚本不是 UTF-8 编码，手机上的中文可能显示为乱码";
  const struct {
    const char* what;
    std::string file;
    std::string note;  // the one line about the encoding, or ""
    std::string line;
    std::string stored;  // the code as the phone keeps it
  } cases[] = {
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBFnLog('[LINE] \xE4\xB8\xAD')\n", "",
       "[1] \xE4\xB8\xAD", "nLog('[LINE] \xE4\xB8\xAD')\n"},
      {"GBK", "nLog('[LINE] \xD6\xD0\xCE\xC4')\n", converted, "[1] \xE4\xB8\xAD\xE6\x96\x87",
       "nLog('[LINE] \xE4\xB8\xAD\xE6\x96\x87')\n"},
      {"neither", "nLog('[LINE] ok')\nlocal s = 'caf\xE9 '\n", warning, "[1] ok",
       "nLog('[LINE] ok')\nlocal s = 'caf\xE9 '\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = StartRun(WriteScript("enc.lua", c.file));
    ASSERT_EQ(run->Wait(30000), 0) << run->Output();
    const Strings texts = Texts(run->Output());
    for (const std::string& note : {converted, warning})
      EXPECT_EQ(std::count(texts.begin(), texts.end(), note), note == c.note ? 1 : 0) << note;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c.line), 1) << run->Output();
    std::string stored;
    ASSERT_TRUE(ReadFileBytes((dir_ / "phone" / kUploadFileName).string(), stored));
    EXPECT_NE(stored.find("[\n" + c.stored + "]"), std::string::npos);
  }
}

// --watch: a save while the script runs stops it and runs the new file; a save after it
// ended runs it again; Ctrl-C ends the watch.
TEST_F(RunEndToEnd, WatchRunsEachSaveAgain) {
  StartPhone();
  const std::string script =
      WriteScript("w.lua", "nLog('[LINE] one')\nwhile true do sys.msleep(100) end\n");
  auto run = StartRun(script, 0, {"--watch"});
  ASSERT_TRUE(run->WaitForOutput("[1] one", 15000)) << run->Output();
  WriteScript("w.lua", "nLog('[LINE] two')\n");
  ASSERT_TRUE(run->WaitForOutput("[1] two", 15000)) << run->Output();
  ASSERT_TRUE(run->WaitForOutput("脚本运行结束", 15000)) << run->Output();
  WriteScript("w.lua", "nLog('[LINE] three!')\n");
  ASSERT_TRUE(run->WaitForOutput("[1] three!", 15000)) << run->Output();
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(15000), 130) << run->Output();
  std::string output = run->Output();
  const std::string note =
      "zorulua-run: stopping the script on the phone (Ctrl-C again quits at once)\n";
  if (const std::size_t at = output.find(note); at != std::string::npos)
    output.erase(at, note.size());
  const Strings texts = Texts(output);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "脚本已修改,重新运行"), 2) << run->Output();
  // The first run was stopped before the second went up: one "recycle" answered, then Run.
  const auto rerun = std::find(texts.begin(), texts.end(), "脚本已修改,重新运行");
  ASSERT_NE(rerun, texts.end());
  EXPECT_LT(std::find(rerun, texts.end(), "脚本已停止") - texts.begin(),
            std::find(rerun, texts.end(), "[1] two") - texts.begin())
      << run->Output();
}

// A module that goes with the script is watched too, from the first run on.
TEST_F(RunEndToEnd, WatchRunsAgainWhenAModuleIsSaved) {
  StartPhone();
  WriteScript("part.lua", "return 'first'\n");
  const std::string script = WriteScript("main.lua", "nLog('[LINE] ' .. require('part'))\n");
  auto run = StartRun(script, 0, {"--watch"});
  ASSERT_TRUE(run->WaitForOutput("[1] first", 15000)) << run->Output();
  WriteScript("part.lua", "return 'second!'\n");
  ASSERT_TRUE(run->WaitForOutput("[1] second!", 15000)) << run->Output();
  run->Signal(SIGINT);
  EXPECT_EQ(run->Wait(15000), 130) << run->Output();
}

TEST_F(RunEndToEnd, PhoneSwitchedOff) {
  testsupport::Listener closed;
  ASSERT_TRUE(closed.Listen(0));
  int port = closed.Port();
  closed.Close();
  auto run = StartRun(WriteScript("x.lua", kScript), port);
  EXPECT_EQ(run->Wait(30000), 1);
  Strings texts = Texts(run->Output());
  EXPECT_EQ(texts,
            (Strings{"脚本文件:" + (dir_ / "x.lua").string(), "正在检测脚本语法", "操作超时 "}));
}

// A stop is no runtime error, whether it finds the script asleep or in a busy loop inside
// the protected call.
TEST_F(RunEndToEnd, InterruptStopsTheScript) {
  StartPhone();
  const struct {
    const char* script;
    const char* running;
  } cases[] = {
      {"local n = 0\nwhile true do n = n + 1 nLog('tick ' .. n) sys.msleep(200) end\n", "tick 2"},
      {"nLog('busy')\nlocal n = 0\nwhile true do n = n + 1 end\n", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    auto run = StartRun(WriteScript("forever.lua", c.script));
    ASSERT_TRUE(run->WaitForOutput(c.running, 20000)) << run->Output();
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(20000), 130) << run->Output();
    EXPECT_NE(run->Output().find("]脚本已停止"), std::string::npos) << run->Output();
    EXPECT_EQ(run->Output().find("运行错误"), std::string::npos) << run->Output();

    SharedText device("127.0.0.1");
    JsonObject reply;
    ASSERT_TRUE(reply.Parse(DeviceRequest(device, "is_running", "", {.port = port_}).Text()));
    EXPECT_EQ(reply.GetText("code"), "0");
  }
}

// Ctrl-C while the Run road is still under way: the command with the phone ends, the script
// is stopped all the same (a slow phone may have started it), and the exit says interrupted.
TEST_F(RunEndToEnd, InterruptDuringTheRunRoadStillStops) {
  using testsupport::PhoneReply;
  using testsupport::PhoneRequest;
  struct {
    const char* name;
    std::function<PhoneReply(const PhoneRequest&)> answer;
  } cases[] = {
      {"slow syntax check",
       [](const PhoneRequest& r) {
         if (r.command == "check_syntax")
           std::this_thread::sleep_for(std::chrono::milliseconds(1000));
         return PhoneReply{
             200, r.command == "is_running" ? "{\"code\":2}" : "{\"code\":0,\"message\":\"好\"}"};
       }},
      {"phone failing",
       [](const PhoneRequest&) {
         return PhoneReply{500, ""};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    testsupport::FakePhone phone(c.answer);
    auto run = StartRun(WriteScript("road.lua", kScript), phone.Port());
    ASSERT_TRUE(run->WaitForOutput("正在检测脚本语法", 10000)) << run->Output();
    run->Signal(SIGINT);
    EXPECT_EQ(run->Wait(20000), 130) << run->Output();
    ASSERT_FALSE(phone.Commands().empty());
    EXPECT_EQ(phone.CommandsButPolls().back(), "recycle") << run->Output();
    EXPECT_NE(run->Output().find("Ctrl-C again"), std::string::npos) << run->Output();
  }
}

// Only the phone's answer to "is_running" says that the script ended. A log line that reads
// like the end, posted by anyone who reaches the log port, is shown and changes nothing:
// here it comes just before the phone is lost, and the run must not count as a success.
TEST_F(RunEndToEnd, ForgedEndLineIsNoSuccessWhenThePhoneIsLost) {
  using testsupport::PhoneReply;
  using testsupport::PhoneRequest;
  std::mutex mutex;
  std::string syntaxBody;
  std::string forgedReply;
  testsupport::FakePhone phone([&](const PhoneRequest& r) -> PhoneReply {
    std::lock_guard<std::mutex> lock(mutex);
    if (r.command == "write_script_file") {
      // The log port stands in the prelude of what is uploaded.
      JsonObject upload;
      if (upload.Parse(r.body)) Base64Decode(upload.GetText("data"), syntaxBody);
    }
    if (r.command == "is_running") return {500, ""};  // from the first poll on, no answer
    if (r.command == "launch_script_file") {
      std::smatch port;
      if (std::regex_search(syntaxBody, port, std::regex("'127\\.0\\.0\\.1',([0-9]+)\\)"))) {
        const std::string text = "脚本运行结束";
        testsupport::Socket forger;
        if (forger.Connect(std::stoi(port[1].str())) &&
            forger.Send("POST /nLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\n\r\n" + text))
          forgedReply = forger.Receive(12, 5000);  // shown before the Run goes on
        // An end message without the run's token changes nothing and shows nothing.
        const std::string end = "0123456789abcdef0123456789abcdef error";
        testsupport::Socket endForger;
        if (endForger.Connect(std::stoi(port[1].str())) &&
            endForger.Send("POST /nEnd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(end.size()) + "\r\n\r\n" + end))
          endForger.Receive(12, 5000);
      }
    }
    return {200, "{\"code\":0,\"message\":\"好\"}"};
  });
  // The runner follows a silent phone until its limit, then says it lost it.
  auto run = StartRun(WriteScript("forged.lua", kScript), phone.Port(), {"--limit", "3"});
  EXPECT_EQ(run->Wait(30000), 3) << run->Output();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(forgedReply.rfind("HTTP/1.1 200", 0), 0u) << "the forged post was not taken";
  }
  const Strings texts = Texts(run->Output());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "脚本运行结束"), texts.end()) << run->Output();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "设备不再应答,无法得知脚本是否仍在运行");
  EXPECT_EQ(run->Output().find("abcdef error"), std::string::npos) << run->Output();
}

// A host that is not the phone posts to the runner's log port while the script runs: its
// lines show behind its address, none of them (nor the phone's own line without the run's
// token) becomes a "path:line: message" for a problem matcher, its end messages with guessed
// tokens change no exit status, and a terminal's escape sequences reach a pipe written out
// unless --raw asks for the bytes.
TEST_F(RunEndToEnd, AnotherHostsPostsAreToldApartAndNeverAnError) {
  using testsupport::PhoneReply;
  using testsupport::PhoneRequest;
  struct Post {
    std::string from, path, body;
  };
  const std::string escape = "\x1b]0;owned\x07\x1b[2Jcleared";
  const Post posts[] = {
      {"127.0.0.9", "/nLog", "运行错误 hostile.lua:2: forged"},
      {"127.0.0.9", "/nLog", "脚本运行结束"},
      {"127.0.0.9", "/nEnd", "0123456789abcdef0123456789abcdef error"},
      {"127.0.0.1", "/nLog", "运行错误 hostile.lua:3: untokened"},
      {"127.0.0.9", "/nLog", escape},
  };
  struct Case {
    Strings options;
    std::string escapeShown;
  };
  const Case cases[] = {{{}, "[127.0.0.9] ^[]0;owned^G^[[2Jcleared"},
                        {{"--raw"}, "[127.0.0.9] " + escape}};
  for (const Case& c : cases) {
    std::mutex mutex;
    std::string uploaded;
    int taken = 0;
    testsupport::FakePhone phone([&](const PhoneRequest& r) -> PhoneReply {
      std::lock_guard<std::mutex> lock(mutex);
      if (r.command == "write_script_file") {
        JsonObject upload;
        if (upload.Parse(r.body)) Base64Decode(upload.GetText("data"), uploaded);
      }
      if (r.command == "is_running") return {200, "{\"code\":0}"};
      std::smatch port, token;
      if (r.command == "launch_script_file" &&
          std::regex_search(uploaded, port, std::regex("'127\\.0\\.0\\.1',([0-9]+)\\)")) &&
          std::regex_search(uploaded, token, std::regex("[0-9a-f]{32}"))) {
        for (const Post& p : posts)
          taken += testsupport::Post("127.0.0.1", std::stoi(port[1].str()), p.path, p.body, "POST",
                                     p.from)
                       .status == 200;
        // The phone's own end message, after the forged one.
        testsupport::Post("127.0.0.1", std::stoi(port[1].str()), kRunEndPath,
                          token[0].str() + " ok");
      }
      return {200, "{\"code\":0,\"message\":\"好\"}"};
    });
    auto run = StartRun(WriteScript("hostile.lua", kScript), phone.Port(), c.options);
    EXPECT_EQ(run->Wait(30000), 0) << run->Output();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(taken, 5) << "the hostile posts were not all taken";
    }
    const Strings texts = Texts(run->Output());
    for (const std::string& shown :
         {std::string("[127.0.0.9] 运行错误 hostile.lua:2: forged"),
          std::string("[127.0.0.9] 脚本运行结束"), std::string("运行错误 hostile.lua:3: untokened"),
          c.escapeShown})
      EXPECT_EQ(std::count(texts.begin(), texts.end(), shown), 1) << shown << "\n" << run->Output();
    EXPECT_EQ(run->Output().find("\n" + (dir_ / "hostile.lua").string() + ":"), std::string::npos)
        << run->Output();
    EXPECT_EQ(run->Output().find("abcdef error"), std::string::npos) << run->Output();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "脚本运行结束");
  }
}

// The runner's own limit: a script still running when it passes is left to run, and the
// exit status says so.
TEST_F(RunEndToEnd, LimitPassedWhileTheScriptRuns) {
  StartPhone();
  auto run =
      StartRun(WriteScript("long.lua", "while true do sys.msleep(100) end\n"), 0, {"--limit", "2"});
  EXPECT_EQ(run->Wait(20000), 4) << run->Output();
  const Strings texts = Texts(run->Output());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "已到时限,脚本仍在运行");
}

TEST_F(RunEndToEnd, BadArgumentsExitTwo) {
  std::string sixtyFive = "10.0.1.1";
  for (int i = 2; i <= 65; ++i) sixtyFive += ",10.0.1." + std::to_string(i);
  const Strings cases[] = {
      {"--device", "127.0.0.1,", "x.lua"},
      {"--device", "127.0.0.2", "--device", "127.0.0.1,evil.example", "x.lua"},
      {"--device", sixtyFive, "x.lua"},
      {},
      {"--bogus", "x.lua"},
      {"--port", "0", "x.lua"},
      {"a.lua", "b.lua"},
      {"--device"},
      {"--device", "localhost", "x.lua"},
      {"--device", "127.0.0.1:80", "x.lua"},
      {"--limit", "0", "x.lua"},
      {"--limit", "9s", "x.lua"},
      {"--device", "127.0.0.1", "--local-ip", "1.2.3.4',9)os.exit()--", "x.lua"}};
  for (const Strings& args : cases) {
    Strings argv = {ZORULUA_RUN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess run(argv, (dir_ / "args.log").string());
    EXPECT_EQ(run.Wait(10000), 2) << run.Output();
  }
}

// The device comes from the toolbar's settings file beside the program; a runner beside no
// settings file leaves none behind.
TEST_F(RunEndToEnd, DeviceFromSettingsFileBesideTheProgram) {
  StartPhone();
  for (bool withSettings : {true, false}) {
    SCOPED_TRACE(withSettings ? "with settings" : "without");
    fs::path bin = dir_ / (withSettings ? "with" : "without");
    fs::create_directories(bin);
    fs::copy_file(ZORULUA_RUN_EXE, bin / "zorulua-run");
    fs::path ini = bin / "脚本编辑工具条.ini";
    if (withSettings) std::ofstream(ini, std::ios::binary) << "[设置]\r\n设备=127.0.0.1\r\n";
    testsupport::ChildProcess run({(bin / "zorulua-run").string(), "--port", std::to_string(port_),
                                   WriteScript("s.lua", "nLog('from settings')\n")},
                                  (dir_ / "settings.log").string());
    EXPECT_EQ(run.Wait(30000), withSettings ? 0 : 1) << run.Output();
    EXPECT_EQ(run.Output().find("]from settings") != std::string::npos, withSettings)
        << run.Output();
    EXPECT_EQ(fs::exists(ini), withSettings);
  }
}

// The Windows build of the runner, under Wine, against the same simulator: only when the
// Windows build and a Wine prefix are there (the full test run has both).
TEST_F(RunEndToEnd, WindowsRunnerUnderWine) {
  const std::string exe =
      std::string(ZORULUA_SOURCE_DIR) + "/build/windows/tools/run/zorulua-run.exe";
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix || !fs::exists(prefix) || !fs::exists(exe) || !fs::exists("/usr/lib/wine/wine64"))
    GTEST_SKIP() << "no Windows build or no WINEPREFIX";
  setenv("WINEDEBUG", "-all", 1);
  StartPhone();
  std::string script = WriteScript("wine.lua", kScript);
  testsupport::ChildProcess run({"/usr/lib/wine/wine64", exe, "--device", "127.0.0.1", "--port",
                                 std::to_string(port_), "Z:" + script},
                                (dir_ / "wine.log").string());
  ASSERT_EQ(run.Wait(60000), 0) << run.Output();
  Strings texts;
  for (const std::string& line : testsupport::SplitLines(run.Output()))
    texts.push_back(line.substr(std::min<std::size_t>(line.size(), 10)));
  ASSERT_EQ(texts.size(), 10u) << run.Output();
  EXPECT_EQ(texts[3], "启动脚本成功");
  EXPECT_EQ(texts[5], "[3] at three");
  // CR LF inside a log text and at the end of a line look alike on Windows.
  EXPECT_NE(run.Output().find("]two\r\nlines\r\n"), std::string::npos);
  EXPECT_EQ(texts[8], "\xE4\xB8\xAD\xE6\x96\x87 ok");
  EXPECT_EQ(texts[9], "脚本运行结束");
}

// The same scripts on every Lua engine the simulator has: what the author sees of each
// through zorulua-run. Each case lists regular expressions that must match whole output
// lines, in this order (other lines may come between), and ones that no line may match; P
// stands for the script's full path. A case with `on` runs only on the engines it names
// (goto, setfenv and _ENV are what an engine has or not). Every engine runs in about 2 s.
struct EngineCase {
  const char* what;
  std::string file;
  int exit;
  Strings lines;
  Strings absent = {};
  std::function<bool(const std::string& engine)> on = nullptr;
};

bool Is51(const std::string& e) { return e == "5.1" || e == "luajit"; }

std::string LongBrackets() {
  std::string file, names;
  for (int k = 0; k <= 12; ++k) {
    const std::string eq(static_cast<std::size_t>(k), '=');
    const std::string n = std::to_string(k);
    // Each level holds the closing brackets of the levels below it, as the file's own text.
    const std::string content = k == 0 ? "x0" : "x" + n + "]" + std::string(k - 1, '=') + "]";
    file += "local s" + n + " = [" + eq + "[" + content + "]" + eq + "]\n";
    file += "--[" + eq + "[ comment " + content + " ]" + eq + "]\n";
    names += (k ? ".. ',' .. s" : "s") + n;
  }
  return file + "nLog(" + names + ")\n--[==[ a comment at the very end ]==]";
}

std::string LongBracketsExpected() {
  std::string out;
  for (int k = 0; k <= 12; ++k) {
    if (k) out += ",";
    out += k == 0 ? "x0" : "x" + std::to_string(k) + "\\]" + std::string(k - 1, '=') + "\\]";
  }
  return out;
}

std::string TwoHundredLocals() {
  std::string file;
  for (int i = 1; i <= 200; ++i)
    file += "local v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return file + "nLog('sum ' .. (v1 + v100 + v200))\n";
}

// 5 MB; under a sanitizer, whose code runs many times slower, 1 MB stays within the
// runner's request time-out (the bytes are checked the same).
constexpr int kBigScriptLines = (testsupport::kSanitized ? 1 : 5) * 1024 * 1024 / 100;

std::string BigScript() {
  std::string file = "local big = [[\n";
  for (int i = 0; i < kBigScriptLines; ++i) file += std::string(99, 'x') + "\n";
  return file + "]]\nnLog('big ' .. #big)\n";
}

const std::vector<EngineCase>& EngineCases() {
  static const std::vector<EngineCase> cases = {
      {"plain logging",
       "nLog('a')\nprint('to the console')\nnLog('[LINE] b')\n",
       0,
       {"启动脚本成功", "a", "\\[3\\] b", "脚本运行结束"}},
      {"runtime error in a function called from another",
       "local function inner(t)\n  return t.x.y\nend\nlocal function outer()\n"
       "  local r = inner({})\n  return r\nend\nnLog('before')\nouter()\nnLog('never')\n",
       1,
       // The traceback ends at the file's main chunk: none of the wrapper's frames show.
       {"before", "P:2: attempt to index .*'x'.*",
        "stack traceback:\\\\r\\\\n\ts\\.lua:2: in \\w+ '?inner'?\\\\r\\\\n\ts\\.lua:5: in \\w+ "
        "'?outer'?\\\\r\\\\n\ts\\.lua:9: in main chunk",
        "脚本运行结束"},
       {"never"}},
      {"error with a table value",
       "nLog('x')\nerror({code = 1})\n",
       1,
       {"运行错误 \\(error object is a table value\\).*", "脚本运行结束"}},
      {"error at level 0",
       "error('plain message', 0)\n",
       1,
       {"运行错误 plain message\\\\r\\\\nstack traceback:.*s\\.lua:1: in main chunk",
        "脚本运行结束"}},
      {"syntax error",
       "nLog('x')\nlocal = 1\n",
       1,
       {"正在检测脚本语法", "P:2: .*near '='"},
       {"启动脚本成功"}},
      {"the chunk's arguments", "nLog('args ' .. select('#', ...))\n", 0, {"args 0"}},
      {"top-level return",
       "nLog('one')\nif true then return 1 end\nnLog('never')\n",
       0,
       {"one", "脚本运行结束"},
       {"never"}},
      {"goto",
       "for i = 1, 3 do\n  if i == 2 then goto continue end\n  nLog('i ' .. i)\n"
       "  ::continue::\nend\n",
       0,
       {"i 1", "i 3", "脚本运行结束"},
       {"i 2"},
       [](const std::string& e) { return e != "5.1"; }},
      {"goto where the engine has none",
       "goto skip\n",
       1,
       {"P:1: .*"},
       {"启动脚本成功"},
       [](const std::string& e) { return e == "5.1"; }},
      {"a '#' first line",
       "#!/usr/bin/lua\nnLog('[LINE] after the hash line')\n",
       0,
       {"\\[2\\] after the hash line", "脚本运行结束"}},
      {"long strings and comments of every bracket level",
       LongBrackets(),
       0,
       {LongBracketsExpected(), "脚本运行结束"}},
      {"200 top-level locals", TwoHundredLocals(), 0, {"sum 301", "脚本运行结束"}},
      {"setfenv",
       "local env = setmetatable({}, {__index = _G})\nsetfenv(1, env)\nx = 5\n"
       "nLog(tostring(rawget(_G, 'x')) .. ' ' .. tostring(env.x))\n",
       0,
       {"nil 5", "脚本运行结束"},
       {},
       Is51},
      {"_ENV",
       "local _ENV = setmetatable({}, {__index = _G})\nx = 5\n"
       "nLog(tostring(rawget(_G, 'x')) .. ' ' .. tostring(x))\n",
       0,
       {"nil 5", "脚本运行结束"},
       {},
       [](const std::string& e) { return !Is51(e); }},
      {"coroutines",
       "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1)\n"
       "  nLog('[LINE] inside ' .. b) return 'done' end)\n"
       "nLog('first ' .. co(1))\nnLog('last ' .. co(7))\n",
       0,
       {"first 2", "\\[2\\] inside 7", "last done", "脚本运行结束"}},
      {"globals named like the prelude's",
       "ip, p, nl, _p, h, ht, l, m, st = 'x', 'y', 1, 2, 3, 4, 5, 6, 7\n"
       "src, post, say, mine, token, name, f, e, ok, tb, handler, dbg = 1, 2, 3, 4, 5, 6, 7, 8, "
       "9, 10, 11, 12\nnLog('still here')\nnLog('[LINE] line')\nerror('late')\n",
       1,
       {"still here", "\\[4\\] line", "P:5: late", "脚本运行结束"}},
      {"a 5 MB script",
       BigScript(),
       0,
       {"big " + std::to_string(kBigScriptLines * 100), "脚本运行结束"}},
  };
  return cases;
}

std::string RegexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class EngineEndToEnd : public RunEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(EngineEndToEnd, Cases) {
  const std::string engine = GetParam();
  StartPhone({"--engine", engine});
  for (const EngineCase& c : EngineCases()) {
    if (c.on && !c.on(engine)) continue;
    SCOPED_TRACE(c.what);
    const std::string script = WriteScript("s.lua", c.file);
    auto run = StartRun(script);
    EXPECT_EQ(run->Wait(60000), c.exit) << run->Output();
    const Strings texts = Texts(run->Output());
    auto at = texts.begin();
    for (std::string want : c.lines) {
      if (want.starts_with("P:")) want = RegexEscaped(script) + want.substr(1);
      const std::regex pattern(want);
      at = std::find_if(at, texts.end(),
                        [&](const std::string& t) { return std::regex_match(t, pattern); });
      EXPECT_NE(at, texts.end()) << "no line /" << want << "/ in order in\n" << run->Output();
      if (at == texts.end()) break;
      ++at;
    }
    for (const std::string& unwanted : c.absent) {
      const std::regex pattern(".*" + unwanted + ".*");
      for (const std::string& t : texts) EXPECT_FALSE(std::regex_match(t, pattern)) << t;
    }
  }
  // Every script ran where the engine runs it.
  EXPECT_NE(phone_->Output().find("lua: engine " + engine + " "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineEndToEnd,
                         ::testing::Values("5.1", "5.2", "5.3", "5.4", "luajit"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string n = param.param;
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n == "luajit" ? n : "lua" + n;
                         });

// The prelude's LuaSocket branch, run by the stock interpreter with socket.http standing in
// for the phone's szocket.http, posting to the listener.
TEST(ListenerWithLuaSocket, PostsArriveWhole) {
  testsupport::LineRecorder lines;
  LogListener listener([&](const LogPost& p) { lines.Add(p.text); });
  ASSERT_TRUE(listener.Start(0));
  const testsupport::TempDir temp;
  const fs::path script = temp.FsPath() / "luasocket.lua";
  std::ofstream(script, std::ios::binary)
      << "package.preload['szocket.http'] = function() return require('socket.http') end "
         "sys = {msleep = function() end} http = nil\n"
      << LogPrelude("127.0.0.1", listener.Port())
      << "assert(nLog('hello [LINE]'))\n"
         "assert(nLog('a\\nb\\r\\nc'))\n"
         "assert(nLog(string.rep('x', 100000)))\n";
  testsupport::ChildProcess lua({"/usr/bin/lua5.4", script.string()}, script.string() + ".out");
  EXPECT_EQ(lua.Wait(20000), 0) << lua.Output();
  ASSERT_TRUE(lines.WaitFor(3, 5000));
  Strings got = lines.Lines();
  EXPECT_EQ(got[0], "hello [3]");
  EXPECT_EQ(got[1], "a\r\nb\r\nc");
  EXPECT_EQ(got[2], std::string(100000, 'x'));
  fs::remove(script);
  fs::remove(script.string() + ".out");
}

}  // namespace
}  // namespace zorulua
