// Scripts running in the simulator: their environment (print, nLog, sys.msleep, http.post),
// their end, and their stop on "recycle" whatever they are doing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/phone_simulator.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

using namespace testsupport;
using Json = nlohmann::json;

namespace {

// The toolbar's log prelude head, byte for byte as the toolbar sends it.
const std::string kPreludeHead =
    R"lua(pcall(function()local ip _G.setNLogIP=function(_ip)ip=_ip end _G.nLog=(function(_ip,p)ip=_ip local nl=_G.nLog local _p local h=type(http)=='table'and http if h then _p=h.post else pcall(require,'sz')local ht=require'szocket.http' local l=require'ltn12' _p=function(u,tm,_,m)u=tostring(u)tm=tonumber(tm)or 1 m=tostring(m)local rb={}local ne,r,c,h=pcall(ht.request,{url=u,method='POST',headers={['Content-Type']='application/x-www-form-urlencoded',['Content-Length']=#m},source=l.source.string(m),sink=l.sink.table(rb)})if ne then return c,h,table.concat(rb)else return 0,{},'' end end end return(function(m)m=tostring(m):gsub('%[DATE%]',os.date('[%Y-%m-%d %H:%M:%S]')):gsub('%[LINE%]','['..tostring(debug.getinfo(2).currentline)..']')local st=_p('http://'..ip..':'..tostring(p)..'/nLog',1,'{}',m)if(200==st)then return true end _G.nLog=nl return false end)end)(')lua";

// Where the scripts post: a plain answer with a header of its own, or never an answer.
Action AnswerOk(const Request&) {
  // The X-Test header and the body travel back into Lua, so a script that prints both shows that
  // reply headers and text arrive intact, as in "print: result\t200\tyes\tok".
  return Action::Reply(200, "ok", "Content-Type: text/plain\r\nX-Test: yes\r\n", false, "OK");
}
Action NeverAnswer(const Request&) { return Action::Stall(); }

std::string Prelude(const std::string& ip, int port) {
  return kPreludeHead + ip + "'," + std::to_string(port) + ")end) sys.msleep(100)\r\n";
}

// One simulator process and the HTTP commands that drive it. Tests make one, check that port is
// not 0, then upload and launch through Run and read the console through process.
class Phone {
 public:
  // Port 0 asks the system for a free port, so simulators running side by side don't collide; the
  // real number is read back once the process listens. A constructor cannot use ASSERT, so each
  // test checks the port itself before the first command.
  explicit Phone(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", "0", "--no-discovery"};
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. A lone
    // option such as "--post-close" gives no round at all, since it has no value behind it.
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--script-dir") scriptDir = extra[i + 1];
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<PhoneProcess>(args);
    port = process->ListeningPort();
  }
  Json Command(const std::string& name, const std::string& body = "") {
    HttpReply r = Post("127.0.0.1", port, "/" + name, body);
    EXPECT_EQ(r.status, 200) << name;
    return Json::parse(r.body, nullptr, false);
  }
  static std::string Code(const Json& j) {
    if (!j.is_object() || !j.contains("code")) return "<none>";
    return j["code"].is_string() ? j["code"].get<std::string>() : j["code"].dump();
  }
  // Uploads, selects and launches; true when the launch was accepted.
  bool Run(const std::string& script, const std::string& name = "Zoru_test.lua") {
    // Base64 carries the script through JSON byte for byte, with its line ends and quotes. The
    // three commands must go in this order, and a refusal at one of them skips the rest, so an
    // older selection is not launched by mistake.
    if (Code(Command("write_script_file",
                     Json{{"filename", name}, {"data", Base64(script)}}.dump())) != "0")
      return false;
    if (Code(Command("select_script_file", Json{{"filename", name}}.dump())) != "0") return false;
    // The launch names no file: it starts whatever was selected last. Acceptance says nothing
    // about the script's outcome, so callers wait for console lines or for WaitIdle.
    return Code(Command("launch_script_file")) == "0";
  }
  // Asks is_running about every 20 ms until it says "0". False means the time ran out with the
  // script still running, or with no usable reply. A request already under way is not cut short,
  // so the wait can run a little past the timeout.
  bool WaitIdle(std::chrono::milliseconds timeout = 5000ms) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (Code(Command("is_running")) == "0") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Set in the constructor body, because the argument list has to be complete before the process
  // starts.
  std::unique_ptr<PhoneProcess> process;
  int port = 0;
  std::string scriptDir;
};

TEST(PhoneScript, EndAndErrorBringIsRunningBackToZero) {
  Phone phone;
  ASSERT_NE(phone.port, 0);
  ASSERT_TRUE(
      phone.Run("print('a', 1, nil, true)\nnLog('line one\\nline two')\nsys.msleep(200)\n"));
  EXPECT_TRUE(phone.process->WaitForLine("print: a\t1\tnil\ttrue"));
  // The doubled backslash leaves \n for Lua to expand, so one nLog call carries two lines, and
  // each is expected behind its own prefix.
  EXPECT_TRUE(phone.process->WaitForLine("nLog: line one"));
  EXPECT_TRUE(phone.process->WaitForLine("nLog: line two"));
  EXPECT_TRUE(phone.WaitIdle());
  EXPECT_TRUE(phone.process->WaitForLine("Zoru_test.lua: ended"));

  // Later searches start at this count of lines, so output of the first run cannot satisfy a check
  // meant for the second.
  size_t mark = phone.process->LineCount();
  // The error call stands on the third line, after a blank one, and Lua puts the position in front
  // of the message: "Zoru_test.lua:3: boom 42".
  ASSERT_TRUE(phone.Run("local x = 1\n\nerror('boom ' .. 42)\n"));
  EXPECT_TRUE(phone.WaitIdle());
  auto err = phone.process->WaitForLine("error:", 3000ms, mark);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("Zoru_test.lua:3: boom 42"), std::string::npos) << *err;

  // os.exit ends the script, not the simulator.
  ASSERT_TRUE(phone.Run("os.exit(3)"));
  EXPECT_TRUE(phone.WaitIdle());
  // An answer to this command is itself the proof that the process survived os.exit(3).
  EXPECT_EQ(Phone::Code(phone.Command("is_running")), "0");
}

TEST(PhoneScript, UploadedModulesLoadAndMemoryIsBounded) {
  Phone phone({"--memory-limit", "64"});
  ASSERT_NE(phone.port, 0);
  // The helper is uploaded but not selected, so it can only run when the main script requires it
  // by its name without the ending.
  ASSERT_EQ(Phone::Code(phone.Command(
                "write_script_file",
                Json{{"filename", "helper.lua"}, {"data", Base64("return {x = 42}")}}.dump())),
            "0");
  ASSERT_TRUE(phone.Run("print('module', require('helper').x)"));
  EXPECT_TRUE(phone.process->WaitForLine("print: module\t42"));
  EXPECT_TRUE(phone.WaitIdle());

  size_t mark = phone.process->LineCount();
  // Each round keeps a new string of 1,048,576 characters plus the digits of #t in the table.
  // Everything stays reachable, so the collector can free none of it and the limit has to be met.
  ASSERT_TRUE(
      phone.Run("local t = {} while true do t[#t + 1] = string.rep('x', 1 << 20) .. #t end"));
  // Filling the memory takes longer than an ordinary script, hence twice the usual wait.
  EXPECT_TRUE(phone.WaitIdle(10000ms));
  auto err = phone.process->WaitForLine("error:", 3000ms, mark);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("not enough memory"), std::string::npos) << *err;
  // The simulator goes on.
  ASSERT_TRUE(phone.Run("print('after')"));
  EXPECT_TRUE(phone.process->WaitForLine("print: after", 3000ms, mark));
}

TEST(PhoneScript, BuiltinHttpPostReachesALoopbackServer) {
  HttpServer server(AnswerOk);
  Phone phone;
  ASSERT_NE(phone.port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/nLog";
  // http.post takes the address, a time-out in seconds, the headers and the body, and returns
  // status, headers and body. The headers go once as a Lua table and once as JSON text, and both
  // must reach the server. The last post goes to port 1, where no listener is expected: it must
  // return status 0 and a table, not raise an error that would end the script.
  std::string script = "local st, h, b = http.post('" + url +
                       "', 2, {['X-From'] = 'table'}, 'first body')\n"
                       "print('result', st, h['X-Test'], b)\n"
                       "st = http.post('" +
                       url +
                       "', 2, '{\"X-From\":\"json\"}', 'second 中文')\n"
                       "print('second', st)\n"
                       "st, h, b = http.post('http://127.0.0.1:1/x', 1, '{}', 'x')\n"
                       "print('refused', st, type(h), b == '')\n";
  ASSERT_TRUE(phone.Run(script));
  // The script runs in another process, so the requests have to be awaited before they are read.
  // Two is the full number here, as the third post goes elsewhere.
  ASSERT_TRUE(server.WaitForRequests(2));
  auto reqs = server.Requests();
  EXPECT_EQ(reqs[0].head.rfind("POST /nLog HTTP/1.1", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("X-From: table"), std::string::npos);
  EXPECT_EQ(reqs[0].body, "first body");
  EXPECT_NE(reqs[1].head.find("X-From: json"), std::string::npos);
  EXPECT_EQ(reqs[1].body, "second 中文");
  EXPECT_TRUE(phone.process->WaitForLine("print: result\t200\tyes\tok"));
  EXPECT_TRUE(phone.process->WaitForLine("print: second\t200"));
  EXPECT_TRUE(phone.process->WaitForLine("print: refused\t0\ttable\ttrue"));
  EXPECT_TRUE(phone.WaitIdle());

  // A server that never answers: the post gives up after its time-out with status 0.
  HttpServer silent(NeverAnswer);
  // This one also covers a fractional time-out and nil in place of headers. next(h) gives nil when
  // the header table has no entries, and would raise if h were not a table.
  std::string script2 =
      "local st, h, b = http.post('http://127.0.0.1:" + std::to_string(silent.Port()) +
      "/x', 0.5, nil, 'x')\nprint('gave up', st, next(h), b)\n";
  // The clock starts before the upload, so the measured time includes the whole wait of 500 ms;
  // the lower bound of 400 ms leaves some slack. A post that failed at once would fall below it,
  // and one that ignored its time-out would exceed the upper bound.
  auto start = Clock::now();
  ASSERT_TRUE(phone.Run(script2));
  EXPECT_TRUE(phone.process->WaitForLine("print: gave up\t0\tnil\t"));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3000ms);
}

// http.post keeps its connection for the next post while the replies allow it, as a phone's
// HTTP library commonly does; with --post-close, or when the reply says otherwise, each post
// opens its own.
TEST(PhoneScript, BuiltinHttpPostKeepsItsConnectionWhereTheReplyAllowsIt) {
  // keepOpen is what the server does, kept is what the client is expected to do. They differ in
  // two cases: with "--post-close" the client itself declines, and in the last one the length
  // covers "ok" but two more bytes follow. Left on the connection, those would be taken for the
  // start of the next reply, so it cannot be used again.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string reply;
    bool keepOpen;
    bool kept;
  } cases[] = {
      {"framed reply", {}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true},
      {"--post-close",
       {"--post-close"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       true,
       false},
      {"Connection: close",
       {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false,
       false},
      {"bytes past the length",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok\r\n",
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is sent raw so that each case controls its own framing. The capture by reference
    // holds because the table outlives the server made in each round.
    HttpServer server([&](const Request&) {
      Action a = Action::Raw(c.reply);
      a.keepOpen = c.keepOpen;
      return a;
    });
    Phone phone(c.options);
    ASSERT_NE(phone.port, 0);
    // print shows all the results of the post. Three copies go into one script, so the posts
    // follow each other within a single run, where a kept connection can be used again.
    const std::string post =
        "print('posted', http.post('http://127.0.0.1:" + std::to_string(server.Port()) +
        "/nLog', 2, '{}', 'x'))\n";
    ASSERT_TRUE(phone.Run(post + post + post));
    ASSERT_TRUE(server.WaitForRequests(3));
    const auto reqs = server.Requests();
    for (std::size_t i = 0; i < 3; ++i) {
      // Connections count from 1: a kept one gives 1, 1, 1 for the three posts, and fresh ones
      // give 1, 2, 3.
      EXPECT_EQ(reqs[i].connection, c.kept ? 1 : static_cast<int>(i) + 1);
      // Among these cases only "--post-close" has options, so an empty list means that the request
      // carries no Connection header. In the "Connection: close" case the client thus learns it
      // from the reply alone.
      EXPECT_EQ(reqs[i].Header("Connection"), c.options.empty() ? "" : "close");
    }
    EXPECT_TRUE(phone.WaitIdle());
  }
}

// Each kind of script that could resist a stop ends within the bound after "recycle".
TEST(PhoneScript, RecycleStopsEveryKindOfScript) {
  HttpServer silent(NeverAnswer);
  std::string hang = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  struct Case {
    const char* what;
    std::string script;
  };
  // A stop raised as one ordinary error would be caught by pcall and the loop would go on; xpcall
  // handlers and __close functions can even start a new loop while the error unwinds. The sleeps
  // and posts wait outside Lua code instead. Their 600000 ms and 600 s are both ten minutes, far
  // beyond the test's bound, so an end in time can only come from the stop.
  const Case cases[] = {
      {"busy loop", "while true do end"},
      {"loop over pcall", "while true do pcall(function() while true do end end) end"},
      {"pcall of a failing call", "while true do pcall(error, 'x') end"},
      {"xpcall with a looping handler",
       "while true do xpcall(function() while true do end end, function() while true do end end) "
       "end"},
      {"xpcall of a failing call",
       "while true do xpcall(error, function(m) return m end, 'x') end"},
      {"error in a to-be-closed handler",
       "while true do pcall(function() local x <close> = setmetatable({}, {__close = function() "
       "while true do end end}) while true do end end) end"},
      {"long msleep", "sys.msleep(600000)"},
      {"msleep under pcall", "while true do pcall(sys.msleep, 600000) end"},
      {"coroutine loop",
       "coroutine.wrap(function() while true do pcall(function() while true do end end) end "
       "end)()"},
      {"blocked http.post", "http.post('" + hang + "', 600, '{}', 'x')"},
      {"http.post under pcall",
       "while true do pcall(http.post, '" + hang + "', 600, '{}', 'x') end"},
      {"short C calls in a loop",
       "local socket = require 'socket' while true do socket.sleep(0.01) end"},
      {"string work in a loop", "while true do local s = string.rep('ab', 1000):upper() end"},
  };
  // All cases share one simulator, so each launch also shows that the stop before it left a usable
  // state.
  Phone phone;
  ASSERT_NE(phone.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = phone.process->LineCount();
    ASSERT_TRUE(phone.Run(c.script));
    // Without this wait the stop could arrive before the script runs, and the case would prove
    // nothing.
    ASSERT_TRUE(phone.process->WaitForLine("started", 3000ms, mark));
    std::this_thread::sleep_for(200ms);  // well inside its loop or its wait
    // A script that had already failed would make the stop look quick, so it must still be running
    // here.
    ASSERT_NE(Phone::Code(phone.Command("is_running")), "0");
    auto start = Clock::now();
    Json r = phone.Command("recycle");
    auto took = Clock::now() - start;
    EXPECT_EQ(Phone::Code(r), "0");
    // The requirement is 500 ms; the margin is for a loaded test machine.
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // Asked once and without polling: the answer to "recycle" may come only when the script has
    // really ended.
    EXPECT_EQ(Phone::Code(phone.Command("is_running")), "0");
    EXPECT_TRUE(phone.process->WaitForLine(": stopped", 2000ms, mark));
  }
}

// Without the built-in http, scripts post through LuaSocket under the name szocket.http;
// a request that waits for an answer still ends on a stop.
TEST(PhoneScript, RecycleStopsABlockedSzocketRequest) {
  HttpServer silent(NeverAnswer);
  HttpServer answering(AnswerOk);
  Phone phone({"--no-http"});
  ASSERT_NE(phone.port, 0);
  // The first request goes to the server that answers, which proves that LuaSocket works under
  // this name before the second one is left waiting. Content-Length is 3 for the three bytes of
  // 'abc', since the body comes from a source whose size the library does not work out.
  std::string script =
      "local http, ltn12 = require 'szocket.http', require 'ltn12'\n"
      "local t = {}\n"
      "local r, c = http.request{url = 'http://127.0.0.1:" +
      std::to_string(answering.Port()) +
      "/a', method = 'POST', source = ltn12.source.string('abc'), headers = {['Content-Length'] = "
      "3}, sink = ltn12.sink.table(t)}\n"
      "print('answered', c, table.concat(t))\n"
      "http.request{url = 'http://127.0.0.1:" +
      std::to_string(silent.Port()) + "/b'}\n";
  ASSERT_TRUE(phone.Run(script));
  EXPECT_TRUE(phone.process->WaitForLine("print: answered\t200\tok"));
  // "answered" is printed before the second request begins, so the test waits for that connection
  // to show up. The pause after it lets the request get as far as waiting for its answer.
  auto until = Clock::now() + 3s;
  while (silent.Connections() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silent.Connections(), 1);
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  EXPECT_EQ(Phone::Code(phone.Command("recycle")), "0");
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(Phone::Code(phone.Command("is_running")), "0");
}

// The toolbar's own prelude in front of a script, in the three environments it knows: the
// built-in http table, LuaSocket under the name "szocket.http", and neither.
TEST(PhoneScript, PreludeLogPostsInEachEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool posts;
  };
  // In the last case require raises inside the prelude before _G.nLog is assigned, and the pcall
  // around the prelude swallows the error. The former nLog therefore stays in place and prints
  // [DATE] and [LINE] as they were written.
  const Case cases[] = {
      {"built-in http", {}, true},
      {"szocket over LuaSocket", {"--no-http"}, true},
      {"neither", {"--no-http", "--no-socket"}, false},
  };
  const std::regex stamped(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] hello \[2\])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer server(AnswerOk);
    Phone phone(c.options);
    ASSERT_NE(phone.port, 0);
    std::string script =
        Prelude("127.0.0.1", server.Port()) + "nLog('[DATE] hello [LINE]')\nnLog('second 中文')\n";
    ASSERT_TRUE(phone.Run(script));
    EXPECT_TRUE(phone.WaitIdle());
    if (c.posts) {
      ASSERT_TRUE(server.WaitForRequests(2));
      auto reqs = server.Requests();
      EXPECT_EQ(reqs[0].head.find("POST /nLog HTTP/1.1"), 0u) << reqs[0].head;
      EXPECT_TRUE(std::regex_match(reqs[0].body, stamped)) << reqs[0].body;
      EXPECT_EQ(reqs[1].body, "second 中文");
      // A message that was posted must not show on the console as well. The script has ended by
      // now, so a short wait is enough to trust the absence.
      EXPECT_FALSE(phone.process->WaitForLine("nLog: ", 100ms));
    } else {
      // The prelude could not load a client, so the simulator's own nLog stays.
      EXPECT_TRUE(phone.process->WaitForLine("nLog: [DATE] hello [LINE]"));
      EXPECT_TRUE(phone.process->WaitForLine("nLog: second 中文"));
      // Counts connections rather than requests, so even an attempt to post would show.
      EXPECT_EQ(server.Connections(), 0);
    }
  }
}

// A log post that fails hands later calls back to the former nLog.
TEST(PhoneScript, PreludeFallsBackAfterAFailedPost) {
  int closedPort;
  {
    // The server lives just long enough to lend its port number. It is gone before the script
    // starts, so the post finds no listener there.
    HttpServer gone(AnswerOk);
    closedPort = gone.Port();
  }
  Phone phone;
  ASSERT_NE(phone.port, 0);
  // The prelude saved the simulator's nLog when it was installed. The first post does not give
  // 200, so the saved function is put back and the call returns false; 'lost' is not logged again,
  // and 'kept' already goes to the console.
  ASSERT_TRUE(phone.Run(Prelude("127.0.0.1", closedPort) + "print(nLog('lost'))\nnLog('kept')\n"));
  EXPECT_TRUE(phone.process->WaitForLine("print: false"));
  EXPECT_TRUE(phone.process->WaitForLine("nLog: kept"));
  EXPECT_TRUE(phone.WaitIdle());
}

// What a script may reach: a phone's environment, not the PC's. Each case prints one value
// that the table expects; the fixture holds a file outside the folder and a link to it.
TEST(PhoneScript, SandboxKeepsScriptsToTheirFolderAndToSourceText) {
  const testsupport::TempDir temp;
  const std::filesystem::path& base = temp.FsPath();
  std::filesystem::create_directories(base / "scripts");
  { std::ofstream(base / "secret.txt") << "secret"; }
  { std::ofstream(base / "scripts" / "own.txt") << "own"; }
  // The link's own name lies inside the folder and its target outside, so a check of the name
  // alone would let it through.
  std::filesystem::create_symlink(base / "secret.txt", base / "scripts" / "link.txt");
  const std::string secret = (base / "secret.txt").string();
  struct Case {
    std::string lua;       // an expression
    std::string expected;  // what print shows for it
  };
  // Each expression is pasted into a print call, so several values come out joined by tabs. The
  // extra parentheses around a pcall keep just its first result, which leaves the error text out.
  // The binary chunks come whole, through a reader function, and in 20000 variants with one byte
  // replaced; none may load. The last case asks for mode 'b' with source text and still gets 2,
  // where stock Lua would refuse: text is the one form accepted, whatever mode is asked for.
  const Case cases[] = {
      {"type(os.execute), type(io.popen), type(package.loadlib)", "nil\tnil\tnil"},
      {"type(io.tmpfile), type(os.tmpname), os.getenv('HOME')", "nil\tnil\tnil"},
      {"type(debug.getregistry), type(debug.getupvalue), type(debug.setupvalue)", "nil\tnil\tnil"},
      {"type(debug.traceback), type(debug.getinfo)", "function\tfunction"},
      {"io.open('" + secret + "') == nil", "true"},
      {"io.open('../secret.txt') == nil", "true"},
      {"io.open('link.txt') == nil", "true"},
      {"(pcall(io.lines, '" + secret + "'))", "false"},
      {"loadfile('" + secret + "') == nil, (pcall(dofile, '" + secret + "'))", "true\tfalse"},
      {"os.remove('" + secret + "') == nil, os.rename('own.txt', '" + secret + "') == nil",
       "true\ttrue"},
      {"io.open('own.txt'):read('a')", "own"},
      {"(function() local f = io.open('new.txt', 'w') f:write('w') f:close() "
       "return io.open('new.txt'):read('a') end)()",
       "w"},
      // C modules: LuaSocket's load, any other is refused, wherever cpath points.
      {"type(require('socket').gettime), type(require('mime').b64)", "function\tfunction"},
      {"(function() package.cpath = '/usr/lib/x86_64-linux-gnu/lua/5.4/?.so' "
       "return (pcall(require, 'socket.unix')) end)()",
       "false"},
      // Source text only, at every level.
      {"load(string.dump(function() end)) == nil", "true"},
      {"(function() local d, done = string.dump(function() return 1 end), false "
       "return load(function() if done then return nil end done = true return d end) == nil "
       "end)()",
       "true"},
      {"(function() local d, ok = string.dump(function(a) return a + 1 end), 0 "
       "for i = 1, 20000 do local p = math.random(1, #d) "
       "local m = d:sub(1, p - 1) .. string.char(math.random(0, 255)) .. d:sub(p + 1) "
       "if load(m, 'm', 'b') then ok = ok + 1 end end return ok end)()",
       "0"},
      {"load('return 1 + 1', '=t', 'b')()", "2"},
  };
  std::string script;
  // All cases share one script, so an expression that raises also keeps the later ones and the
  // closing line from being printed.
  for (size_t i = 0; i < std::size(cases); ++i)
    script += "print('case " + std::to_string(i) + "', " + cases[i].lua + ")\n";
  script += "print('cases done')\n";
  Phone phone({"--script-dir", (base / "scripts").string()});
  ASSERT_NE(phone.port, 0);
  ASSERT_TRUE(phone.Run(script, "sandbox.lua"));
  // The case with 20000 loads needs the long wait. Once this line is there, the output of every
  // case is there too, so the searches below can be short.
  ASSERT_TRUE(phone.process->WaitForLine("print: cases done", 20000ms)) << phone.process->Output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string want = "print: case " + std::to_string(i) + "\t" + cases[i].expected;
    // The tab after the number keeps case 1 from matching the line of case 10.
    auto got = phone.process->WaitForLine("print: case " + std::to_string(i) + "\t", 100ms);
    ASSERT_TRUE(got) << cases[i].lua;
    // Cuts off whatever the console puts before "print: " and compares the whole rest, so one
    // value too many fails as well.
    EXPECT_EQ(got->substr(got->find("print: ")), want) << cases[i].lua;
  }
  // The remove and rename cases looked at what Lua returned; this looks at the disk. A rename that
  // went through would have left "own" here.
  std::ifstream in(base / "secret.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "secret");
  EXPECT_FALSE(phone.process->WaitForLine("error:", 10ms));
}

// The toolbar uploads the author's file as a long string, compiled by load under the file's
// name and run under xpcall with debug.traceback: errors then carry the author's own line
// numbers, and a stop inside still ends the script, and shows as a stop, not an error.
std::string Wrapped(const std::string& file) {
  // The long brackets take the file without escaping, as long as it does not contain ]==] itself.
  // The @ makes messages begin with "hello.lua:", and 'arg' reaches the file as its "...".
  return "local f = assert(load([==[" + file +
         "]==], '@hello.lua'))\n"
         "local ok, err = xpcall(f, debug.traceback, 'arg')\n"
         "if not ok then print('caught ' .. tostring(err)) end\n"
         "print('after', ok)\n";
}

TEST(PhoneScript, LoadedChunkUnderXpcallReportsErrorsAndStops) {
  Phone phone;
  ASSERT_NE(phone.port, 0);
  size_t mark = phone.process->LineCount();
  // The index of nil stands on the fourth line of the inner file, so the message must say
  // hello.lua:4 and not a line of the wrapper.
  ASSERT_TRUE(phone.Run(Wrapped("local a = ...\nprint('got', a)\nlocal x\nlocal y = x.field\n")));
  auto caught = phone.process->WaitForLine("print: caught ", 3000ms, mark);
  ASSERT_TRUE(caught);
  EXPECT_NE(caught->find("hello.lua:4: attempt to index a nil value (local 'x')"),
            std::string::npos)
      << *caught;
  // The caught text has several lines, and each is expected behind its own "print: ". The searches
  // start again from the mark, so they need not follow the order of printing.
  EXPECT_TRUE(phone.process->WaitForLine("print: stack traceback:", 1000ms, mark));
  EXPECT_TRUE(phone.process->WaitForLine("print: got\targ", 1000ms, mark));
  EXPECT_TRUE(phone.process->WaitForLine("print: after\tfalse", 1000ms, mark));
  EXPECT_TRUE(phone.WaitIdle());

  // An error that leaves the script reaches the console, with the author's line.
  mark = phone.process->LineCount();
  ASSERT_TRUE(phone.Run("local f = assert(load('\\n\\nerror(\\'boom\\')', '@hello.lua')) f()\n"));
  auto err = phone.process->WaitForLine("error:", 3000ms, mark);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("hello.lua:3: boom"), std::string::npos) << *err;
  EXPECT_TRUE(phone.WaitIdle());

  struct Case {
    const char* what;
    std::string file;
  };
  const Case busy[] = {
      {"busy loop", "local n = 0\nwhile true do n = n + 1 end\n"},
      {"loop over pcall", "while true do pcall(function() while true do end end) end\n"},
      {"nested xpcall",
       "while true do xpcall(function() while true do end end, debug.traceback) "
       "end\n"},
      {"msleep", "sys.msleep(600000)\n"},
  };
  for (const Case& c : busy) {
    SCOPED_TRACE(c.what);
    mark = phone.process->LineCount();
    ASSERT_TRUE(phone.Run(Wrapped(c.file)));
    ASSERT_TRUE(phone.process->WaitForLine("started", 3000ms, mark));
    std::this_thread::sleep_for(200ms);
    auto start = Clock::now();
    EXPECT_EQ(Phone::Code(phone.Command("recycle")), "0");
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_EQ(Phone::Code(phone.Command("is_running")), "0");
    EXPECT_TRUE(phone.process->WaitForLine(": stopped", 2000ms, mark));
    // The code after xpcall never runs, and the stop is no error.
    auto after = phone.process->WaitForLine("print: ", 200ms, mark);
    // Had xpcall returned the stop as an ordinary failure, the wrapper would have printed "caught"
    // and "after" here.
    EXPECT_FALSE(after) << *after;
    auto error = phone.process->WaitForLine("Zoru_test.lua: error", 10ms, mark);
    EXPECT_FALSE(error) << *error;
  }
}

}  // namespace

namespace {

// These values go to "--engine" as they stand; the test names are derived from them.
const std::vector<std::string> kEngines = {"5.1", "5.2", "5.3", "5.4", "luajit"};

class PhoneEngine : public ::testing::TestWithParam<std::string> {};

// GoogleTest allows only letters, digits and underscores in these names, so "5.1" becomes "lua51",
// while "luajit" stays as it is.
std::string EngineTestName(const ::testing::TestParamInfo<std::string>& param) {
  std::string n = param.param;
  n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
  return n == "luajit" ? n : "lua" + n;
}

// A script stuck inside one C call never reaches a hook; a JIT-compiled loop (LuaJIT) runs
// no hooks either. The stop still ends it within about a second, the phone then says no
// script runs, and the next launch works.
TEST_P(PhoneEngine, StopEndsAScriptStuckInOneCCall) {
  struct Case {
    const char* what;
    const char* script;
  };
  // The first pattern has six lazy parts and then a b that the 5000 letters never offer, so the
  // matcher tries a number of splits that grows roughly with the sixth power of the length. The
  // second doubles 100,000,000 letters one match at a time. Both stay within a single library
  // call.
  const Case cases[] = {
      {"backtracking string.find", "print(string.rep('a', 5000):find(('.-'):rep(6) .. 'b'))"},
      {"huge gsub", "local s = string.rep('a', 1e8):gsub('a', '%0%0') print(#s)"},
      {"busy loop", "local n = 0 while true do n = n + 1 end"},
  };
  Phone phone({"--engine", GetParam()});
  ASSERT_NE(phone.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t mark = phone.process->LineCount();
    ASSERT_TRUE(phone.Run(c.script));
    ASSERT_TRUE(phone.process->WaitForLine("started", 3000ms, mark));
    std::this_thread::sleep_for(200ms);  // well inside the call
    // Expects exactly "2", the code for a running script, so another nonzero state would fail too.
    ASSERT_EQ(Phone::Code(phone.Command("is_running")), "2");
    auto start = Clock::now();
    Json r = phone.Command("recycle");
    auto took = Clock::now() - start;
    EXPECT_EQ(Phone::Code(r), "0");
    EXPECT_EQ(r["message"], "脚本已停止") << r.dump();
    // Looser than the goal for ordinary scripts, since a script stuck in C cannot be ended from a
    // hook.
    EXPECT_LT(took, 1200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_EQ(Phone::Code(phone.Command("is_running")), "0");
    EXPECT_TRUE(phone.process->WaitForLine(": stopped", 2000ms, mark));
    EXPECT_FALSE(phone.process->WaitForLine("error:", 10ms, mark));
    // Uses the same simulator, so a stop that left the engine unusable would show here and not in
    // a later case.
    ASSERT_TRUE(phone.Run("print('next one runs')"));
    EXPECT_TRUE(phone.process->WaitForLine("print: next one runs", 3000ms, mark));
    EXPECT_TRUE(phone.WaitIdle());
  }
}

// What require reaches on every engine: package.preload (how modules are uploaded), the
// script folder and the phone's own LuaSocket, never the PC's Lua folders; and the sandbox
// holds on each engine's own library (5.1's loadstring, LuaJIT's ffi).
TEST_P(PhoneEngine, RequireReachesPreloadTheFolderAndLuaSocketOnly) {
  struct Case {
    std::string lua;       // an expression
    std::string expected;  // what print shows for it
  };
  // Setting package.path by hand must not open the PC's folders again, so one case points it there
  // and still expects a refusal. (loadstring or load) picks the function that takes a string on
  // each engine: in 5.1 load accepts only a function.
  const Case cases[] = {
      {"package.path:find('/usr', 1, true) == nil, package.cpath", "true\t"},
      {"(function() package.preload['uploaded'] = function(name) return {name = name} end "
       "return require('uploaded').name end)()",
       "uploaded"},
      {"require('helper').x", "42"},
      // On the PC's disk, in the engine's own folders, but no module of the phone.
      {"(pcall(require, 'socket.mbox')), (pcall(require, 'socket.unix'))", "false\tfalse"},
      {"(function() package.path = '/usr/share/lua/5.1/?.lua;/usr/share/lua/5.4/?.lua' "
       "return (pcall(require, 'socket.mbox')) end)()",
       "false"},
      {"type(require('socket').gettime), type(require('szocket.http').request), "
       "type(require('ltn12').sink), type(require('mime').b64)",
       "function\tfunction\ttable\tfunction"},
      {"(pcall(require, 'ffi')), type(package.loadlib), type(package.searchpath)",
       "false\tnil\tnil"},
      {"(loadstring or load)(string.dump(function() end)) == nil", "true"},
      {"io.open('/etc/hostname') == nil, type(os.execute), type(io.popen)", "true\tnil\tnil"},
  };
  const testsupport::TempDir temp;
  const std::filesystem::path& dir = temp.FsPath();
  // Written straight to the folder instead of uploaded, so require has to find it on disk. The
  // temporary stream closes at the end of the statement, before the simulator starts.
  std::ofstream(dir / "helper.lua") << "return {x = 42}\n";
  std::string script;
  for (size_t i = 0; i < std::size(cases); ++i)
    script += "print('case " + std::to_string(i) + "', " + cases[i].lua + ")\n";
  script += "print('cases done')\n";
  Phone phone({"--engine", GetParam(), "--script-dir", dir.string()});
  ASSERT_NE(phone.port, 0);
  ASSERT_TRUE(phone.Run(script, "require.lua"));
  ASSERT_TRUE(phone.process->WaitForLine("print: cases done", 10000ms)) << phone.process->Output();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = phone.process->WaitForLine("print: case " + std::to_string(i) + "\t", 100ms);
    ASSERT_TRUE(got) << cases[i].lua;
    EXPECT_EQ(got->substr(got->find("print: ")),
              "print: case " + std::to_string(i) + "\t" + cases[i].expected)
        << cases[i].lua;
  }
}

// Runs both tests once for each engine, under names such as
// Engines/PhoneEngine.StopEndsAScriptStuckInOneCCall/lua51, so a failure names its engine.
INSTANTIATE_TEST_SUITE_P(Engines, PhoneEngine, ::testing::ValuesIn(kEngines), EngineTestName);

}  // namespace
