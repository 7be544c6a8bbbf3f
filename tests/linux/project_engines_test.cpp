// A project's upload in the stock interpreters (Lua 5.1 to 5.4, LuaJIT): it must run as the
// project runs from its own folder, module caching, cycles and errors while loading
// included, with every message naming the module's own file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "phone/packaging.h"
#include "phone/project.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// On the desk: the project's folder is the only place require looks, nLog prints.
constexpr const char* kDesk = R"lua(
package.path = './?.lua;./?/init.lua' package.cpath = ''
function nLog(m)
  local line = debug.getinfo(2, 'l').currentline
  m = tostring(m):gsub('%[LINE%]', '[' .. tostring(line) .. ']')
  io.write(m, '\n')
  return true
end
)lua";

// On the phone: nothing to find on disk, a built-in http whose posts are printed.
constexpr const char* kPhone = R"lua(
package.path = './?.lua' package.cpath = ''
sys = {msleep = function() end}
http = {post = function(url, timeout, headers, body)
  if url:find('/nLog', 1, true) then io.write(body, '\n') else io.write('END', body, '\n') end
  return 200, {}, ''
end}
)lua";

const char* const kEngines[] = {"lua5.1", "lua5.2", "lua5.3", "lua5.4", "luajit"};

bool Installed(const std::string& engine) {
  return std::system(("command -v " + engine + " >/dev/null 2>&1").c_str()) == 0;
}

struct Result {
  Strings lines;      // stdout
  std::string error;  // the interpreter's first stderr line without its name, "./" dropped
};

std::string WithoutDotSlash(std::string text) {
  for (std::size_t p; (p = text.find("./")) != std::string::npos;) text.erase(p, 2);
  return text;
}

Result RunIn(const std::string& engine, const std::string& folder, const std::string& stub,
             const std::string& script) {
  const std::string out = folder + "/../" + fs::path(folder).filename().string() + ".out";
  const std::string command = "cd '" + folder + "' && " + engine + " -e \"dofile('" + stub +
                              "')\" " + script + " >'" + out + "' 2>'" + out + ".err'";
  (void)std::system(command.c_str());
  Result r;
  r.lines = testsupport::SplitLines(testsupport::ReadRaw(out));
  const Strings err = testsupport::SplitLines(testsupport::ReadRaw(out + ".err"));
  if (!err.empty()) {
    r.error = err.front();
    if (r.error.starts_with(engine + ": ")) r.error.erase(0, engine.size() + 2);
    r.error = WithoutDotSlash(r.error);
  }
  return r;
}

class ProjectInEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteRaw("desk.lua", kDesk);
    WriteRaw("phone.lua", kPhone);
    fs::create_directories(testsupport::PathOf(dir_.File("phone")));
  }
  void WriteRaw(const std::string& name, const std::string& text) {
    const fs::path path = testsupport::PathOf(dir_.File(name));
    fs::create_directories(path.parent_path());
    testsupport::WriteRaw(testsupport::Utf8Of(path), text);
  }

  // Runs the project (main.lua and its modules) in one engine from its folder and as the
  // phone runs its upload. The upload's own report of a runtime error comes in front.
  std::pair<Result, Result> Both(const std::string& engine, const Files& files) {
    for (const auto& [name, text] : files) WriteRaw("project/" + name, text);
    const std::string main = files.at("main.lua");
    const Project project = ReadProject(dir_.File("project/main.lua"), main);
    EXPECT_EQ(project.error, "");
    const ScriptPackage p =
        PackageScript(main, "127.0.0.1", 1, {.scriptName = "main.lua", .runToken = ""},
                      PreloadSection(project.modules));
    WriteRaw("phone/Zoru_test.lua", p.combined);
    Result desk = RunIn(engine, dir_.File("project"), dir_.File("desk.lua"), "main.lua");
    Result phone = RunIn(engine, dir_.File("phone"), dir_.File("phone.lua"), "Zoru_test.lua");
    return {desk, phone};
  }
  testsupport::TempDir dir_;
};

// Posts as the phone made them: the end message and the runtime error's report taken out.
struct PhoneRun {
  Strings lines, report;
  std::string end;
};
PhoneRun Split(const Strings& lines) {
  PhoneRun run;
  bool inReport = false;
  for (const std::string& line : lines) {
    if (line.starts_with("END")) {
      run.end = line.substr(3);
      inReport = false;
    } else if (line.starts_with("运行错误 ")) {
      inReport = true;
      run.report.push_back(line);
    } else if (inReport) {
      run.report.push_back(line);
    } else {
      run.lines.push_back(line);
    }
  }
  return run;
}

TEST_F(ProjectInEngines, RunsAsFromItsFolder) {
  const struct {
    const char* what;
    Files files;
  } cases[] = {
      {"caching: two requires, one load; a module that returns nothing gives true",
       {{"main.lua",
         "local a = require('counted')\nlocal b = require 'counted'\n"
         "nLog(tostring(a == b) .. ' ' .. loads)\nnLog(tostring(require 'nothing'))\n"
         "nLog(tostring(package.loaded.nothing))\n"},
        {"counted.lua", "loads = (loads or 0) + 1\nreturn {}\n"},
        {"nothing.lua", "local x = 1\n"}}},
      {"a module's arguments, [LINE] and a folder's init.lua",
       {{"main.lua", "local ui = require 'ui'\nnLog(ui.name)\n"},
        {"ui/init.lua",
         "local name = ...\n\nnLog('[LINE] loading ' .. name)\nreturn {name = name}\n"}}},
      // The usual way out of a cycle: the module is in package.loaded before it requires.
      {"a cycle",
       {{"main.lua", "local a = require 'a'\nnLog(tostring(a.b.a == a))\n"},
        {"a.lua", "local M = {}\npackage.loaded.a = M\nnLog('a')\nM.b = require 'b'\nreturn M\n"},
        {"b.lua", "nLog('b')\nreturn {a = require 'a'}\n"}}},
      {"a module that raises while loading, required twice",
       {{"main.lua",
         "local ok, e = pcall(require, 'bad')\nnLog(tostring(ok) .. ' ' .. tostring(e))\n"
         "ok, e = pcall(require, 'bad')\nnLog(tostring(ok) .. ' ' .. tostring(e))\n"
         "require 'bad'\n"},
        {"bad.lua", "nLog('loading bad')\n\nerror('bad config')\n"}}},
      {"a runtime error on line 7 of a nested module called from the main",
       {{"main.lua",
         "-- main\nlocal helper = require('helper')\nlocal button = require "
         "'ui.button'\n\nnLog(helper.greet('phone'))\nnLog(button.press('ok'))\n"
         "nLog(button.press(nil))\n"},
        {"helper.lua",
         "nLog('[LINE] helper loaded')\nreturn {greet = function(w) return "
         "'hello, ' .. w end}\n"},
        {"ui/button.lua",
         "-- a button\nlocal helper = require('helper')\nlocal M = {}\n\n"
         "function M.press(label)\n  nLog('[LINE] ' .. helper.greet('b'))\n"
         "  return '[' .. label:upper() .. ']'\nend\n\nreturn M\n"}}},
  };
  int ran = 0;
  for (const char* engine : kEngines) {
    if (!Installed(engine)) continue;
    ++ran;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(engine) + ": " + c.what);
      const auto [desk, phone] = Both(engine, c.files);
      const PhoneRun run = Split(phone.lines);
      // The desk names a module "./bad.lua" after package.path, the phone by its path.
      Strings deskLines = desk.lines;
      for (std::string& line : deskLines) line = WithoutDotSlash(line);
      EXPECT_EQ(run.lines, deskLines);
      EXPECT_EQ(phone.error, desk.error);
      // The end message: the outcome, then the run's last line number.
      const std::size_t number = run.end.rfind(' ');
      EXPECT_EQ(run.end.substr(0, number), desk.error.empty() ? " ok" : " error") << run.end;
      EXPECT_GT(std::atoi(run.end.c_str() + number + 1), 0) << run.end;
      if (!desk.error.empty()) {
        ASSERT_FALSE(run.report.empty());
        EXPECT_EQ(run.report.front(), "运行错误 " + desk.error);
      }
      if (c.files.contains("ui/button.lua")) {
        // The traceback goes through both files, each at its own line.
        auto has = [&](const std::string& head) {
          return std::any_of(run.report.begin(), run.report.end(),
                             [&](const std::string& l) { return l.starts_with(head); });
        };
        EXPECT_TRUE(has("\tui/button.lua:7: in ")) << testing::PrintToString(run.report);
        EXPECT_TRUE(has("\tmain.lua:7: in main chunk")) << testing::PrintToString(run.report);
      }
    }
  }
  if (ran == 0) GTEST_SKIP() << "no stock Lua interpreter installed";
}

}  // namespace
}  // namespace zorulua
