// The upload in each stock Lua a phone may have (5.1, 5.2, 5.3, 5.4, LuaJIT, as found on
// this machine): a stand-in phone gives it an `http` module that writes each post out, and
// the package must report what running the file directly would, with its traceback cut to
// the author's own frames, on every engine alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "phone/log_listener.h"
#include "phone/log_sequence.h"
#include "phone/packaging.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// arg[1] the package, arg[2] Lua run just before it (what the engine lacks). Each post goes
// out as "POST <path> <bytes>" and its body; the chunk's own error last. With arg[3]
// "socket" there is no `http`: LuaSocket goes under the phone's names instead.
constexpr const char* kStandIn = R"lua(
local out, pkg, before, match = io.stdout, arg[1], arg[2], string.match
if arg[3] == 'socket' then
  package.preload['szocket.http'] = function() return require('socket.http') end
  package.preload['szocket'] = function() return require('socket') end
else http = {post = function(url, timeout, headers, body)
  out:write('POST ', match(url, '/n%a+$'), ' ', #body, '\n', body, '\n')
  return 200, {}, ''
end} end
sys = {msleep = function() end}
local f = assert(loadfile(pkg))
local b = assert((loadstring or load)(before or ''))
b()
local ok, e = pcall(f)
out:write('ERROR ', tostring(e), '\n')
)lua";

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t colon = dirs.find(':', from);
    if (colon == std::string::npos) colon = dirs.size();
    if (access((dirs.substr(from, colon - from) + "/" + name).c_str(), X_OK) == 0) return true;
    from = colon + 1;
  }
  return false;
}

Strings Engines() {
  Strings found;
  for (const char* name : {"lua5.1", "lua5.2", "lua5.3", "lua5.4", "luajit"})
    if (OnPath(name)) found.push_back(name);
  return found;
}

// The texts of the log lines the package posted (batches taken apart), and the end body.
struct Posted {
  Strings lines;
  std::string end, error;
};

Posted ReadPosts(const std::string& output) {
  Posted p;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t eol = output.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string line = output.substr(at, eol - at);
    at = eol + 1;
    if (line.starts_with("ERROR ")) {
      p.error = line.substr(6);
      continue;
    }
    if (!line.starts_with("POST ")) continue;  // the phone's own print
    const std::size_t space = line.find(' ', 5);
    const std::string path = line.substr(5, space - 5);
    const std::size_t bytes = std::stoul(line.substr(space + 1));
    const std::string body = output.substr(at, bytes);
    at += bytes + 1;
    if (path == "/nEnd") {
      p.end = body;
      continue;
    }
    LogBatch batch;
    LogSequence sequence;
    if (ReadLogBatch(body, batch)) {
      for (const LogBatchLine& l : batch.lines) p.lines.push_back(l.text);
    } else if (const std::size_t head = ReadLogSequence(body, sequence); head > 0) {
      p.lines.push_back(body.substr(head));
    } else {
      ADD_FAILURE() << "not a log post of the run: " << body;
    }
  }
  return p;
}

class PackageOnEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    engines_ = Engines();
    if (engines_.empty()) GTEST_SKIP() << "no stock Lua interpreter on PATH";
    std::ofstream(Path("phone.lua"), std::ios::binary) << kStandIn;
  }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  // The command run in the test's folder, so that the file's chunk name is "t.lua" there.
  Strings InDir(Strings argv) const {
    argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.Path()});
    return argv;
  }
  // Runs the file directly in the engine: its error message and traceback, without the
  // interpreter's own frame at the bottom.
  std::string Direct(const std::string& engine, const std::string& file) {
    std::ofstream(Path("t.lua"), std::ios::binary) << file;
    ChildProcess lua(InDir({engine, "t.lua"}));
    EXPECT_NE(lua.Wait(10000), 0);
    Strings lines = testsupport::SplitLines(lua.Output());
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return "";
    EXPECT_TRUE(lines.back().starts_with("\t[C]:")) << lines.back();
    lines.pop_back();
    std::string text = lines[0].substr(engine.size() + 2);  // "lua5.4: "
    for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
    return text;
  }
  Posted Packaged(const std::string& engine, const std::string& file,
                  const std::string& before = "", int socketPort = 0) {
    const ScriptPackage p =
        PackageScript(file, socketPort ? "127.0.0.1" : "10.0.0.1", socketPort ? socketPort : 4321,
                      {.scriptName = "t.lua", .runToken = kToken});
    std::ofstream(Path("pkg.lua"), std::ios::binary) << p.combined;
    ChildProcess lua(InDir({engine, "phone.lua", "pkg.lua", before, socketPort ? "socket" : ""}));
    EXPECT_EQ(lua.Wait(10000), 0) << lua.Output();
    return ReadPosts(lua.Output());
  }
  TempDir dir_;
  Strings engines_;
};

TEST_F(PackageOnEngines, TracebackShowsTheAuthorsFramesOnly) {
  const struct {
    const char* what;
    const char* file;
  } cases[] = {
      {"a nil index in a function called from another",
       "local function f(t)\n  return t.field\nend\nlocal function g()\n  local v = f(nil)\n"
       "  return v\nend\ng()\n"},
      {"error() two calls deep",
       "local function f() error('boom') end\nlocal function g() f() end\n"
       "g()\n"},
      {"a tail call at the top", "local function main() error('boom') end\nreturn main()\n"},
      {"error at level 0", "local function f() error('plain', 0) end\nf()\n"},
  };
  for (const std::string& engine : engines_) {
    for (const auto& c : cases) {
      SCOPED_TRACE(engine + ": " + c.what);
      const std::string direct = Direct(engine, c.file);
      const Posted p = Packaged(engine, c.file);
      ASSERT_EQ(p.lines.size(), 1u);
      EXPECT_EQ(p.lines[0], "运行错误 " + direct);
      EXPECT_EQ(p.end, std::string(kToken) + " error 1");
    }
  }
}

TEST_F(PackageOnEngines, NoLoadPrintAndAScriptThatTakesTheGlobals) {
  const std::string noLoad = "手机的脚本引擎不支持 load,请设置 错误回传=0";
  const struct {
    const char* what;
    std::string file, before;
    Strings lines;
    std::string end, error;
  } cases[] = {
      {"an engine without load and loadstring",
       "nLog('never')",
       "load = nil loadstring = nil",
       {"运行错误 " + noLoad},
       " error 1",
       noLoad},
      {"print, with nil among its values",
       "print('a', nil, 1)\nprint()\n",
       "",
       {"(print) a\tnil\t1", "(print) "},
       " ok 2",
       "nil"},
      {"a script with its own http and string metatable",
       "http = {post = function() error('not the phone') end}\n"
       "debug.setmetatable('', {__index = function() error('no methods') end})\n"
       "nLog('after')\nerror('boom', 0)\n",
       "",
       {"after",
        "运行错误 boom\nstack traceback:\n\t[C]: in function 'error'\n\tt.lua:4: in main "
        "chunk"},
       " error 2",
       "boom"},
  };
  for (const std::string& engine : engines_) {
    for (const auto& c : cases) {
      SCOPED_TRACE(engine + ": " + c.what);
      const Posted p = Packaged(engine, c.file, c.before);
      EXPECT_EQ(p.lines, c.lines);
      EXPECT_EQ(p.end, kToken + c.end);
      EXPECT_EQ(p.error, c.error);
    }
  }
}

// The LuaSocket road, to a real listener on loopback: lines, print and the end arrive.
TEST_F(PackageOnEngines, LuaSocketUnderThePhonesNames) {
  std::mutex mutex;
  Strings got;
  LogListener listener([&](const LogPost& post) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(post.path + " " + post.text +
                  (post.sequence.Present() ? " #" + std::to_string(post.sequence.number) : ""));
  });
  ASSERT_TRUE(listener.Start(0));
  for (const std::string& engine : engines_) {
    SCOPED_TRACE(engine);
    {
      std::lock_guard<std::mutex> lock(mutex);
      got.clear();
    }
    const Posted p =
        Packaged(engine, "nLog('a')\nprint('b', nil)\nerror('boom', 0)\n", "", listener.Port());
    EXPECT_EQ(p.error, "boom");
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(got.size(), 4u) << (got.empty() ? "nothing came" : got[0]);
    EXPECT_EQ(got[0], "/nLog a #1");
    EXPECT_EQ(got[1], "/nLog (print) b\tnil #2");
    EXPECT_TRUE(got[2].starts_with("/nLog 运行错误 boom\r\nstack traceback:")) << got[2];
    EXPECT_EQ(got[3], "/nEnd " + std::string(kToken) + " error 3");
  }
}

}  // namespace
}  // namespace zorulua
