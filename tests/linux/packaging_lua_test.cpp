// The code after the prelude in real Lua 5.4: a package must run as its file would when Lua
// loads the file itself, and its errors, end message and [LINE] must name the file's lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <lua5.4/lua.hpp>
#include <string>
#include <vector>

#include "phone/log_sequence.h"
#include "phone/packaging.h"
#include "base/codecs.h"
#include "support/temp_dir.h"

namespace zorulua {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A phone in miniature: print and the built-in http.post record what they get, sys.msleep
// returns at once. nLog is left to the prelude.
constexpr const char* kPhone = R"lua(
OUT, POSTS = {}, {}
local concat, tostring, select = table.concat, tostring, select
print = function(...)
  local t = {}
  for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end
  OUT[#OUT + 1] = concat(t, '\t')
end
sys = {msleep = function() end}
http = {post = function(url, timeout, headers, body)
  POSTS[#POSTS + 1] = url .. ' ' .. body
  return 200, {}, ''
end}
)lua";

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A log post's sequence line as "#<number> " in front of its text, so that the lists show
// which number each line went with, and a batch as its lines joined by " + "; posts without
// either stay as they are. A batch is read as the listener reads it, so the two agree.
Strings Numbered(Strings posts) {
  for (std::string& post : posts) {
    const std::size_t space = post.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view body = std::string_view(post).substr(space + 1);
    LogBatch batch;
    if (ReadLogBatch(body, batch)) {
      EXPECT_TRUE(batch.complete) << post;
      EXPECT_EQ(batch.token, kToken);
      std::string lines;
      std::size_t bytes = 0;
      for (const LogBatchLine& line : batch.lines) {
        lines += (lines.empty() ? "#" : " + #") + std::to_string(line.number) + " " + line.text;
        bytes += line.text.size();
      }
      EXPECT_LE(batch.lines.size(), kMaxBatchLines);
      EXPECT_LE(bytes, static_cast<std::size_t>(kBatchBytes));
      post = post.substr(0, space + 1) + lines;
      continue;
    }
    LogSequence sequence;
    const std::size_t line = ReadLogSequence(body, sequence);
    if (line == 0) continue;
    EXPECT_EQ(sequence.token, kToken);
    post = post.substr(0, space + 1) + "#" + std::to_string(sequence.number) + " " +
           post.substr(space + 1 + line);
  }
  return posts;
}

// Each line of the numbered posts on its own ("/nLog #<n> text"), batches taken apart.
Strings Lines(const Strings& numbered) {
  Strings lines;
  for (const std::string& post : numbered) {
    const std::size_t space = post.find(' ');
    const std::string path = post.substr(0, space + 1);
    std::size_t at = space + 1;
    for (std::size_t next; (next = post.find(" + #", at)) != std::string::npos; at = next + 3)
      lines.push_back(path + post.substr(at, next - at));
    lines.push_back(path + post.substr(at));
  }
  return lines;
}

struct Outcome {
  Strings out, posts;
  std::string error;  // "" when the chunk ended normally
};

Strings ReadList(lua_State* L, const char* name) {
  Strings list;
  lua_getglobal(L, name);
  for (lua_Integer i = 1; lua_rawgeti(L, -1, i) == LUA_TSTRING; ++i) {
    list.emplace_back(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  return list;
}

// Loads a chunk with load (a buffer under a chunk name) or from a file, runs `beforeCall`
// (an engine that lacks something), and calls the chunk with the arguments "a", nil, "c".
Outcome RunChunk(const std::string& source, const std::string& chunkOrPath, bool fromFile,
                 const char* beforeCall = "") {
  Outcome o;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, kPhone), LUA_OK);
  const int loaded =
      fromFile ? luaL_loadfilex(L, chunkOrPath.c_str(), "t")
               : luaL_loadbufferx(L, source.data(), source.size(), chunkOrPath.c_str(), "t");
  if (loaded != LUA_OK) {
    o.error = std::string("load: ") + lua_tostring(L, -1);
  } else {
    EXPECT_EQ(luaL_dostring(L, beforeCall), LUA_OK);
    lua_pushliteral(L, "a");
    lua_pushnil(L);
    lua_pushliteral(L, "c");
    if (lua_pcall(L, 3, 0, 0) != LUA_OK) o.error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
  }
  o.out = ReadList(L, "OUT");
  o.posts = Numbered(ReadList(L, "POSTS"));
  lua_close(L);
  return o;
}

class PackagedLua : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);  // so that Lua's own loader names the file by its base name
  }
  void TearDown() override { fs::current_path(old_); }
  // The file as Lua runs it from disk, and as the phone runs its package.
  std::pair<Outcome, Outcome> Both(const std::string& name, const std::string& file) {
    std::ofstream(dir_ / name, std::ios::binary) << file;
    const ScriptPackage p =
        PackageScript(file, "10.0.0.1", 4321, {.scriptName = name, .runToken = kToken});
    return {RunChunk(file, name, true), RunChunk(p.combined, "@Zoru_test.lua", false)};
  }
  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.FsPath();
  fs::path old_;
};

TEST_F(PackagedLua, TrickyTextsRunAsFromAFile) {
  std::string locals;
  for (int i = 1; i <= 200; ++i)
    locals += "local v" + std::to_string(i) + " = " + std::to_string(i) + " ";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"long brackets of every level",
       "print([[a]=]b]==]c]])\n--[==[ ]] ]=] ]===] ]==]\nprint([=[x]]y]==]z]=])\n"
       "print(#[====[\n]]]=]==]===]====]) -- ]]"},
      {"ends in an unclosed bracket run", "print('x') --]=="},
      {"ends in a bracket", "print('y') --]"},
      {"varargs", "print(select('#', ...), ...)\nlocal a, b, c = ...\nprint(a, b, c)"},
      {"top-level return", "print(1)\nif true then return 42 end\nprint(2)"},
      {"goto",
       "for i = 1, 3 do\n  if i == 2 then goto continue end\n  print(i)\n  ::continue::\nend"},
      {"200 top-level locals", locals + "\nprint(v1 + v200)"},
      {"# first line", "#!/usr/bin/env lua\nprint(debug.getinfo(1, 'l').currentline)"},
      {"# first line with CR LF", "# x ]==]\r\nprint(debug.getinfo(1, 'l').currentline)"},
      {"byte-order mark", "\xEF\xBB\xBFprint(debug.getinfo(1, 'l').currentline)\nprint(2)"},
      {"byte-order mark and #", "\xEF\xBB\xBF#!lua\nprint(debug.getinfo(1, 'l').currentline)"},
      {"CR LF and CR line ends",
       "print(1)\r\nlocal s = [[a\r\nb]]\rprint(#s, debug.getinfo(1, 'l').currentline)\r\n"},
      {"a zero byte in a string", std::string("print(#'a\0b')\n", 14)},
      {"runtime error", "local t\nprint('before')\nprint(t.x)\nprint('after')"},
      {"error with a table", "error(setmetatable({}, {__tostring = function() return 'T' end}))"},
      {"syntax error inside load", "print(1)\nlocal = 2"},
      {"print of several values, nil among them",
       "print(1, nil, 'a', true, 2.5, setmetatable({}, {__tostring = function() return 'T' end}))"
       "\nprint()\nprint(nil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [file, package] = Both("t.lua", c.text);
    EXPECT_EQ(package.out, file.out);
    if (file.error.starts_with("load: ")) {
      // What the syntax check would have refused: the package reports it when it runs.
      ASSERT_FALSE(package.posts.empty());
      EXPECT_EQ(package.posts[0].substr(0, package.posts[0].find('\n')),
                "http://10.0.0.1:4321/nLog #1 语法错误 " + file.error.substr(6));
    } else {
      EXPECT_EQ(package.error, file.error);
    }
    ASSERT_FALSE(package.posts.empty());
    // print still prints on the phone, and each of its lines goes to the PC as it printed.
    Strings printed;
    for (const std::string& post : package.posts)
      if (const std::size_t at = post.find(" (print) "); at != std::string::npos)
        printed.push_back(post.substr(at + 9));
    EXPECT_EQ(printed, file.out);
    EXPECT_EQ(package.posts.back(), std::string("http://10.0.0.1:4321/nEnd ") + kToken +
                                        (file.error.empty() ? " ok " : " error ") +
                                        std::to_string(package.posts.size() - 1));
  }
}

TEST_F(PackagedLua, RuntimeErrorAndTracebackNameTheFile) {
  const std::string file =
      "nLog('start')\n"        // 1
      "local function f(t)\n"  // 2
      "  return t.field\n"     // 3
      "end\n"                  // 4
      "local function g()\n"   // 5
      "  nLog('[LINE] g')\n"   // 6
      "  local v = f(nil)\n"   // 7
      "  return v\n"           // 8
      "end\n"                  // 9
      "\n"                     // 10
      "g()\n";                 // 11
  const auto [direct, package] = Both("hello.lua", file);
  (void)direct;
  EXPECT_EQ(package.error, "hello.lua:3: attempt to index a nil value (local 't')");
  const std::string log = "http://10.0.0.1:4321/nLog ";
  ASSERT_EQ(package.posts.size(), 4u);
  EXPECT_EQ(package.posts[0], log + "#1 start");
  EXPECT_EQ(package.posts[1], log + "#2 [6] g");
  EXPECT_EQ(package.posts[2],
            log +
                "#3 运行错误 hello.lua:3: attempt to index a nil value (local 't')\n"
                "stack traceback:\n"
                "\thello.lua:3: in upvalue 'f'\n"
                "\thello.lua:7: in local 'g'\n"
                "\thello.lua:11: in main chunk");
  EXPECT_EQ(package.posts[3], log.substr(0, log.size() - 5) + "nEnd " + kToken + " error 3");
}

// Where the prelude could not set nLog up (no http, no LuaSocket), the error goes to the
// phone's own nLog, else to print.
TEST_F(PackagedLua, WithoutTheLogChannelTheErrorGoesToThePhone) {
  const ScriptPackage p =
      PackageScript("error('boom')", "10.0.0.1", 4321, {.scriptName = "x.lua", .runToken = "t"});
  for (bool ownNLog : {true, false}) {
    SCOPED_TRACE(ownNLog ? "own nLog" : "print");
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, kPhone), LUA_OK);
    ASSERT_EQ(luaL_dostring(L, ownNLog ? "http = nil package.preload['szocket.http'] = nil "
                                         "LOGS = {} nLog = function(m) LOGS[#LOGS+1] = m end"
                                       : "http = nil LOGS = {}"),
              LUA_OK);
    ASSERT_EQ(luaL_loadbufferx(L, p.combined.data(), p.combined.size(), "@Zoru_test.lua", "t"),
              LUA_OK);
    EXPECT_NE(lua_pcall(L, 0, 0, 0), LUA_OK);
    const Strings shown = ReadList(L, ownNLog ? "LOGS" : "OUT");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with("运行错误 x.lua:1: boom\nstack traceback:\n")) << shown[0];
    lua_close(L);
  }
}

// Whatever the script changes of the globals the wrapper uses, its later lines, its error
// and its end still reach the PC through the phone's own http.post.
TEST_F(PackagedLua, WhatTheScriptChangesCannotTakeTheChannel) {
  const char* const cases[] = {
      "http = {post = function() error('not the phone') end}",
      "http = nil",
      "debug.setmetatable('', {__index = function() error('no methods') end})",
      "string.format, string.gsub, string.find, string.gmatch = nil",
      "tostring = function() return 'forged' end os = nil debug = nil table = nil",
      "xpcall, pcall, select, error, type = nil",
  };
  const std::string log = "http://10.0.0.1:4321/nLog #";
  for (const char* change : cases) {
    SCOPED_TRACE(change);
    const std::string file = std::string(change) + "\nnLog('[LINE] after')\nprint('p', nil)\n" +
                             "local t = nil\nlocal x = t.field\n";
    const ScriptPackage p =
        PackageScript(file, "10.0.0.1", 4321, {.scriptName = "s.lua", .runToken = kToken});
    const Outcome o = RunChunk(p.combined, "@Zoru_test.lua", false);
    const std::string error = "s.lua:5: attempt to index a nil value (local 't')";
    EXPECT_EQ(o.error, error);
    ASSERT_EQ(o.posts.size(), 4u);
    EXPECT_EQ(o.posts[0], log + "1 [2] after");
    EXPECT_EQ(o.posts[1], log + "2 (print) p\tnil");
    EXPECT_EQ(o.posts[2],
              log + "3 运行错误 " + error + "\nstack traceback:\n\ts.lua:5: in main chunk");
    EXPECT_EQ(o.posts[3], "http://10.0.0.1:4321/nEnd " + std::string(kToken) + " error 3");
  }
}

// An engine without parts of the base library: the run still reports what it can, and one
// that cannot compile the file at all says so and fails on the PC.
TEST_F(PackagedLua, EnginesLackingPartsOfTheBaseLibraryDegrade) {
  const std::string noLoad = "手机的脚本引擎不支持 load,请设置 错误回传=0";
  const struct {
    const char* missing;
    std::string error;
    Strings lines;  // what the PC gets before the end
  } cases[] = {
      {"load, loadstring = nil", noLoad, {"运行错误 " + noLoad}},
      {"debug = nil", "s.lua:2: boom", {"[nil] a", "运行错误 s.lua:2: boom"}},
      {"xpcall = nil", "s.lua:2: boom", {"[1] a", "运行错误 s.lua:2: boom"}},
      {"os, string.format, table.concat = nil",
       "s.lua:2: boom",
       {"[1] a",
        "运行错误 s.lua:2: boom\nstack traceback:\n\t[C]: in function 'error'\n\ts.lua:2: "
        "in main chunk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    const ScriptPackage p = PackageScript("nLog('[LINE] a')\nerror('boom')", "10.0.0.1", 4321,
                                          {.scriptName = "s.lua", .runToken = kToken});
    const Outcome o = RunChunk(p.combined, "@Zoru_test.lua", false, c.missing);
    EXPECT_EQ(o.error, c.error);
    Strings expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      expected.push_back("http://10.0.0.1:4321/nLog #" + std::to_string(i + 1) + " " + c.lines[i]);
    expected.push_back("http://10.0.0.1:4321/nEnd " + std::string(kToken) + " error " +
                       std::to_string(c.lines.size()));
    EXPECT_EQ(o.posts, expected);
  }
}

// A phone whose posts fail while DOWN is true (and the next FAILS posts), and whose posts
// reach the PC but get no reply while LOST is true, with a clock the test moves (NOW,
// seconds; sys.msleep moves it too, and each post by SLOW when that is set).
// ATTEMPTS counts every post tried, POSTS holds those that reached the PC (AT: the time each
// came), RESULTS what each nLog call of the script returned.
constexpr const char* kFlakyPhone = R"lua(
DOWN, LOST, NOW, ATTEMPTS, RESULTS, FAILS, AT = false, false, 1000, 0, {}, 0, {}
package.preload['szocket'] = function() return {gettime = function() return NOW end} end
sys = {msleep = function(ms) NOW = NOW + ms / 1000 end}
http = {post = function(url, timeout, headers, body)
  ATTEMPTS = ATTEMPTS + 1
  if SLOW then NOW = NOW + SLOW end
  if DOWN then return 0, {}, '' end
  if FAILS > 0 then FAILS = FAILS - 1 return 0, {}, '' end
  AT[#AT + 1] = string.format('%.3f', NOW)
  POSTS[#POSTS + 1] = url:match('/n%a+$') .. ' ' .. body
  if LOST then return 0, {}, '' end
  return 200, {}, ''
end}
function LOG(m) RESULTS[#RESULTS + 1] = tostring(nLog(m)) end
)lua";

struct FlakyRun {
  Strings posts, out, results, at;
  int attempts = 0;
  std::string error;
};

FlakyRun RunFlaky(const std::string& file, bool reportErrors = true) {
  const ScriptPackage p =
      PackageScript(file, "10.0.0.1", 4321,
                    {.reportErrors = reportErrors, .scriptName = "f.lua", .runToken = kToken});
  FlakyRun r;
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  EXPECT_EQ(luaL_dostring(L, kPhone), LUA_OK);
  EXPECT_EQ(luaL_dostring(L, kFlakyPhone), LUA_OK);
  EXPECT_EQ(luaL_loadbufferx(L, p.combined.data(), p.combined.size(), "@Zoru_test.lua", "t"),
            LUA_OK);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) r.error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
  r.posts = Numbered(ReadList(L, "POSTS"));
  r.out = ReadList(L, "OUT");
  r.results = ReadList(L, "RESULTS");
  r.at = ReadList(L, "AT");
  lua_getglobal(L, "ATTEMPTS");
  r.attempts = static_cast<int>(lua_tointeger(L, -1));
  lua_close(L);
  return r;
}

// "(延迟 hh:mm:ss)" in front of each queued line becomes "(late)", so the lists compare.
Strings Unstamped(Strings lines) {
  static const std::regex stamp("\\(延迟 [0-9]{2}:[0-9]{2}:[0-9]{2}\\)");
  for (std::string& line : lines) line = std::regex_replace(line, stamp, "(late)");
  return lines;
}

// Lines that could not be posted wait on the phone and go in order once posts work again,
// together, each under the number it was given when the script logged it; each call still
// says whether its own line was posted, and posts at most once.
TEST_F(PackagedLua, LinesOfADropArriveLateAndInOrder) {
  const std::string end = std::string("/nEnd ") + kToken;
  const struct {
    const char* name;
    std::string script;
    Strings posts, out, results;
    int attempts;
  } cases[] = {
      {"a drop, then back",
       "LOG('a') DOWN = true LOG('b') NOW = NOW + 1 LOG('c') NOW = NOW + 2 DOWN = false LOG('d')",
       {"/nLog #1 a", "/nLog #2 (late)b + #3 (late)c + #4 d", end + " ok 4"},
       {"b", "c"},
       {"true", "false", "false", "true"},
       // a; b fails; c waits (1 s after b); d takes b, c and itself; the end
       4},
      {"still down: no try within 2 s, one after",
       "DOWN = true LOG('a') NOW = NOW + 1.9 LOG('b') NOW = NOW + 0.2 LOG('c') DOWN = false",
       {"/nLog #1 (late)a + #2 (late)b + #3 (late)c", end + " ok 3"},
       {"a", "b", "c"},
       {"false", "false", "false"},
       // a; (b waits); c tries; before the end all three; the end
       4},
      {"down at the end: tries for 10 s without progress, then the end for 20 s",
       "LOG('a') DOWN = true LOG('b')",
       {"/nLog #1 a"},
       {"b"},
       {"true", "false"},
       // a; b; twelve tries 1 s apart before the end; the end's 21 tries
       35},
      {"error line queued too",
       "DOWN = true LOG('a') NOW = NOW + 5 DOWN = false error('boom')",
       {"/nLog #1 (late)a + #2 运行错误 f.lua:1: boom\nstack traceback:\n\t[C]: in function "
        "'error'\n\tf.lua:1: in main chunk",
        end + " error 2"},
       {"a"},
       {"false"},
       3},
      // The PC has b, the phone does not know it: b goes again under its own number, so
      // that the PC can tell the repeat.
      {"a reply lost",
       "LOG('a') LOST = true LOG('b') LOST = false NOW = NOW + 2 LOG('c')",
       {"/nLog #1 a", "/nLog #2 b", "/nLog #2 (late)b + #3 c", end + " ok 3"},
       {"b"},
       {"true", "false", "true"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlakyRun r = RunFlaky(c.script);
    EXPECT_EQ(Unstamped(r.posts), c.posts);
    EXPECT_EQ(Unstamped(r.out), c.out);
    EXPECT_EQ(r.results, c.results);
    EXPECT_EQ(r.attempts, c.attempts);
  }
}

// The drain at the end goes on while posts make progress, however slow each one is, and
// ends within its overall bound; the end message then names the last line's number, so
// that the PC can count what never came.
TEST_F(PackagedLua, DrainGoesOnWhileItMakesProgressWithinItsBound) {
  const int slow = kDrainStallSeconds - 1;
  const struct {
    const char* name;
    int lines;
    bool all;
  } cases[] = {
      {"three batches of slow posts", 1200, true},
      {"more than the bound allows", 10000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlakyRun r = RunFlaky("DOWN = true for i = 1, " + std::to_string(c.lines) +
                                " do LOG(i) end DOWN = false SLOW = " + std::to_string(slow));
    const std::size_t lines = Lines(r.posts).size() - 1;
    EXPECT_EQ(r.posts.back(), std::string("/nEnd ") + kToken + " ok " + std::to_string(c.lines));
    if (c.all) {
      EXPECT_EQ(lines, static_cast<std::size_t>(c.lines));
    } else {
      EXPECT_LT(lines, static_cast<std::size_t>(c.lines));
      // Posts of 9 s each for about the bound, then the end.
      EXPECT_LE((r.posts.size() - 1) * slow, static_cast<std::size_t>(kDrainMaxSeconds + slow));
      EXPECT_GE((r.posts.size() - 1) * slow, static_cast<std::size_t>(kDrainMaxSeconds - slow));
    }
  }
}

// Posts that take long (a slow link) set their own pace: after one that took d, lines only
// queue for 3 d (at most 1 s), then go together. Posting stays near a quarter of the
// script's time, no line waits past the hold and one post, and a line merely held is not
// late. Quick posts leave every line its own.
TEST_F(PackagedLua, SlowPostsHoldLinesForABoundedShare) {
  const struct {
    const char* name;
    double slow;
    int posts;  // lines' posts, the end message left out
  } cases[] = {
      {"a LAN: each line its own post", 0, 60},
      {"0.2 s a post: held 0.6 s", 0.2, 6},
      {"0.5 s a post: held 1 s, not 1.5", 0.5, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlakyRun r = RunFlaky("SLOW = " + std::to_string(c.slow) +
                                " for i = 1, 60 do LOG(string.format('%.3f', NOW)) "
                                "sys.msleep(50) end SLOW = nil");
    ASSERT_EQ(r.posts.size(), r.at.size());
    EXPECT_EQ(static_cast<int>(r.posts.size()) - 1, c.posts);
    EXPECT_EQ(r.out, Strings{});  // none late: nothing went to the phone's own log
    int shown = 0;
    for (std::size_t p = 0; p + 1 < r.posts.size(); ++p) {
      const std::string posted = r.posts[p];
      static const std::regex item("#([0-9]+) ([0-9.]+)");
      for (auto it = std::sregex_iterator(posted.begin(), posted.end(), item);
           it != std::sregex_iterator(); ++it, ++shown) {
        EXPECT_EQ(std::stoi((*it)[1]), shown + 1);
        EXPECT_LE(std::stod(r.at[p]) - std::stod((*it)[2]), 1.0 + 2 * c.slow + 0.06) << posted;
      }
    }
    EXPECT_EQ(shown, 60);
    EXPECT_EQ(r.results, Strings(60, "true"));
  }
}

// A tight loop while each post takes 10 ms: the hold would gather 3,000 lines, more than a
// batch carries, and all but one batch of them went late (past the queue's bound, dropped)
// though no post failed. The hold ends once a whole batch waits: full batches, none late.
TEST_F(PackagedLua, TightLoopSendsFullBatchesAndNoLineLate) {
  constexpr int kLines = 5000;
  const FlakyRun r = RunFlaky("SLOW = 0.01 for i = 1, " + std::to_string(kLines) +
                              " do LOG(i) NOW = NOW + 0.00001 end SLOW = nil");
  EXPECT_EQ(r.out, Strings{});  // nothing late went to the phone's own log
  const Strings shown = Lines(r.posts);
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kLines) + 1);  // and the end message
  for (int i = 0; i < kLines; ++i)
    EXPECT_EQ(shown[i], "/nLog #" + std::to_string(i + 1) + " " + std::to_string(i + 1));
  EXPECT_LE(r.posts.size(), kLines / kMaxBatchLines + 3);
  EXPECT_EQ(r.results, Strings(kLines, "true"));
}

// The end message, lost now and then, is tried again, 1 s apart, for 20 s: without it the
// PC cannot tell the script's own end from one on the phone.
TEST_F(PackagedLua, EndMessageIsTriedAgainForAWhile) {
  const std::string end = std::string("/nEnd ") + kToken + " ok 1";
  const struct {
    const char* name;
    std::string script;
    Strings posts;
    int attempts;
  } cases[] = {
      {"lost four times", "LOG('a') FAILS = 4", {"/nLog #1 a", end}, 6},
      {"never through: 20 s of tries", "LOG('a') DOWN = true", {"/nLog #1 a"}, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlakyRun r = RunFlaky(c.script);
    EXPECT_EQ(r.posts, c.posts);
    EXPECT_EQ(r.attempts, c.attempts);
  }
}

// More than the queue holds: the oldest go, one line says how many, the newest arrive in
// order; by lines (10,000) and by bytes (1 MB).
TEST_F(PackagedLua, QueueKeepsTheNewestLines) {
  // A queued line is "(延迟 hh:mm:ss)" (17 bytes), the number, ":" and the x's.
  auto keptByBytes = [](int lines, int size) {
    std::size_t bytes = 0;
    int kept = 0;
    for (int i = lines; i >= 1; --i, ++kept) {
      bytes += 17 + std::to_string(i).size() + size;
      if (bytes > (1u << 20)) break;
    }
    return kept;
  };
  const struct {
    const char* name;
    int lines, size;
    int dropped;
  } cases[] = {
      {"by lines", 10005, 1, 5},
      {"by bytes", 1100, 1000, 1100 - keptByBytes(1100, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FlakyRun r =
        RunFlaky("DOWN = true for i = 1, " + std::to_string(c.lines) +
                 " do LOG(i .. ':' .. string.rep('x', " + std::to_string(c.size - 1) +
                 ")) end NOW = NOW + 5 DOWN = false LOG('back')");
    const Strings lines = Unstamped(Lines(r.posts));
    ASSERT_GE(lines.size(), 3u);
    // The lines are numbered as logged, "back" next; the note when it is written.
    const std::string first = std::to_string(c.dropped + 1);
    EXPECT_EQ(lines[0], "/nLog #" + std::to_string(c.lines + 2) + " (延迟) 已丢弃 " +
                            std::to_string(c.dropped) + " 行较早的日志");
    EXPECT_TRUE(lines[1].starts_with("/nLog #" + first + " (late)" + first + ":"))
        << lines[1].substr(0, 40);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.lines - c.dropped + 3));
    // "back" could not go in its own call: a whole queue stood before it.
    EXPECT_EQ(lines[lines.size() - 2], "/nLog #" + std::to_string(c.lines + 1) + " (late)back");
    EXPECT_EQ(r.out.size(), static_cast<std::size_t>(c.lines + 1));  // the phone's own log
    // One failed post while down, then one post per batch, none tried twice.
    EXPECT_EQ(r.attempts, static_cast<int>(r.posts.size()) + 1);
  }
}

// With "错误回传=0" the prelude alone decides: after one failed post, later lines go to the
// phone's own log and are never sent.
TEST_F(PackagedLua, WithoutErrorReportingAFailedPostEndsTheLogChannel) {
  const FlakyRun r = RunFlaky("LOG('a') DOWN = true LOG('b') DOWN = false LOG('c')", false);
  EXPECT_EQ(r.posts, Strings{"/nLog a"});
  EXPECT_EQ(r.results, (Strings{"true", "false"}));
  EXPECT_NE(r.error.find("nLog"), std::string::npos) << r.error;  // no former nLog to go to
}

}  // namespace
}  // namespace zorulua
