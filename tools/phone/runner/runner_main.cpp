// The runner of one script, a process of its own started by the simulator for each launch
// and each syntax check, built once per Lua engine from this one source. Running a script in
// a process of its own is what makes a stop certain: the simulator asks first (a count hook
// raises an error from then on, and the blocking built-ins wake up), and ends the process
// when a long C call (a backtracking string.find, a huge gsub, a JIT-compiled loop) keeps
// the script from noticing.
//
//   zorulua-phone-<engine> --check CHUNKNAME          source on stdin; 0 and nothing when it
//                                                     compiles, else 1 and the message
//   zorulua-phone-<engine> --run NAME --script-dir DIR [--no-http] [--no-socket]
//                          [--memory-limit MB] [--post-source ADDR] [--post-close]
//                                                     fds 3 (control) and 4 (report) as in
//                                                     runner_protocol.h
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../bounded_json.h"
#include "../console.h"
#include "../http_client.h"
#include "../runner_protocol.h"
#include "lua_compat.h"

namespace phone {

namespace {

using lua::PushFail;

// The error value a stop raises inside the script, exactly this string (no position).
constexpr const char* kStopError = "zorulua-phone: script stopped";

struct Context {
  std::string name;
  std::string scriptDir;
  bool builtinHttp = true;
  bool socketModules = true;
  size_t memoryLimit = size_t(1) << 30;
  size_t memoryUsed = 0;  // only touched by the allocator, on the script's own thread
  std::atomic<bool> stop{false};
  std::atomic<bool> exitCalled{false};
  std::mutex mutex;  // wakes sys.msleep; guards `closing`
  std::condition_variable wake;
  lua_State* L = nullptr;
  bool closing = false;
};

// One script per process, so one context.
Context gCtx;

constexpr int kHookCount = 1000;

void StopHook(lua_State* L, lua_Debug*) {
  if (gCtx.stop.load(std::memory_order_relaxed)) {
    // From now on every instruction raises: a pcall that caught the first error cannot
    // carry on for long.
    lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    lua_pushstring(L, kStopError);  // as it is: no position
    lua_error(L);
  }
}

[[noreturn]] void RaiseStop(lua_State* L) {
  lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  lua_pushstring(L, kStopError);
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Writes a script's output, one console line per text line.
void ScriptOutput(const char* kind, std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ConsoleLine(std::string(kind) + ": " + ConsoleSafe(line, 64 * 1024));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Lua raises errors with longjmp, which skips C++ destructors: every call that may raise
// comes before any C++ object is made, or after the last one is gone.
std::string JoinArgs(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checkstack(L, n, "too many arguments");
  for (int i = 1; i <= n; ++i) lua::ToText(L, i, nullptr);  // may raise (__tostring)
  std::string out;
  for (int i = n + 1; i <= 2 * n; ++i) {
    size_t len;
    const char* s = lua_tolstring(L, i, &len);
    if (i > n + 1) out += '\t';
    out.append(s, len);
  }
  return out;
}

int LuaPrint(lua_State* L) {
  ScriptOutput("print", JoinArgs(L));
  return 0;
}

int LuaDefaultNLog(lua_State* L) {
  ScriptOutput("nLog", JoinArgs(L));
  return 0;
}

int LuaMsleep(lua_State* L) {
  lua_Number ms = luaL_optnumber(L, 1, 0);
  if (ms > 0) {
    if (ms > 1e12) ms = 1e12;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(ms * 1000));
    std::unique_lock<std::mutex> lock(gCtx.mutex);
    gCtx.wake.wait_until(lock, until, [] { return gCtx.stop.load(); });
  }
  if (gCtx.stop) RaiseStop(L);
  return 0;
}

// Raises the stop error once a stop is asked for; for Lua code that waits in slices.
int LuaCheckStop(lua_State* L) {
  if (gCtx.stop) RaiseStop(L);
  return 0;
}

// Ends the script (not the simulator), the way a script's own end would.
int LuaExit(lua_State* L) {
  gCtx.exitCalled = true;
  gCtx.stop = true;
  RaiseStop(L);
}

void ReadHeaders(lua_State* L, int idx, std::vector<std::pair<std::string, std::string>>& out) {
  if (lua_istable(L, idx)) {
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
      if (lua_type(L, -2) == LUA_TSTRING &&
          (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER)) {
        lua_pushvalue(L, -2);
        std::string k = lua_tostring(L, -1);
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        std::string v = lua_tostring(L, -1);
        lua_pop(L, 1);
        out.emplace_back(std::move(k), std::move(v));
      }
      lua_pop(L, 1);
    }
  } else if (lua_type(L, idx) == LUA_TSTRING) {
    // Headers given as the text of a JSON object, e.g. '{}' or '{"X-A":"1"}'.
    auto j = ParseBoundedJson<nlohmann::json>(lua_tostring(L, idx));
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.value().is_string()) {
          out.emplace_back(it.key(), it.value().get<std::string>());
        } else if (it.value().is_number()) {
          out.emplace_back(it.key(), it.value().dump());
        }
      }
    }
  }
}

// http.post(url, timeout_s, headers, body) -> status, headers, body
int LuaHttpPost(lua_State* L) {
  lua_settop(L, 4);
  lua::ToText(L, 1, nullptr);  // index 5: the URL as text
  if (lua_isnil(L, 4)) {
    lua_pushliteral(L, "");
  } else {
    lua::ToText(L, 4, nullptr);  // index 6: the body as text
  }
  bool stopped = false;
  {
    size_t len;
    const char* s = lua_tolstring(L, 5, &len);
    std::string url(s, len);
    s = lua_tolstring(L, 6, &len);
    std::string_view body(s, len);
    double timeout = lua_isnumber(L, 2) ? lua_tonumber(L, 2) : 5.0;
    std::vector<std::pair<std::string, std::string>> headers;
    ReadHeaders(L, 3, headers);
    HttpClientResult r = HttpPost(url, timeout, headers, body, gCtx.stop);
    if (r.cancelled || gCtx.stop) {
      stopped = true;
    } else {
      lua_pushinteger(L, r.status);
      lua_newtable(L);
      if (r.status != 0) {
        for (const auto& [k, v] : r.headers) {
          lua_pushlstring(L, k.data(), k.size());
          lua_pushlstring(L, v.data(), v.size());
          lua_rawset(L, -3);
        }
        lua_pushlstring(L, r.body.data(), r.body.size());
      } else {
        lua_pushliteral(L, "");
      }
    }
  }
  if (stopped) RaiseStop(L);
  return 3;
}

// A script that replaced the stop hook could not be stopped nicely.
int LuaNoSethook(lua_State* L) { return luaL_error(L, "debug.sethook is not available"); }

// The one place a script's file names become paths: relative names are taken from the
// script folder, and whatever the name, the file (or, for a new file, its folder) must lie
// inside that folder once links and ".." are resolved. Scripts cannot make links or folders,
// so what is checked here is what is opened.
std::string ResolveInside(const std::string& root, const std::string& name, std::string& error) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    error = "bad file name";
    return {};
  }
  std::string full = name[0] == '/' ? name : root + "/" + name;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t slash = full.find('/', start);
    std::string part = full.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") {
      if (parts.empty()) {
        error = "outside the script folder: " + name;
        return {};
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string norm;
  for (const auto& p : parts) norm += "/" + p;
  if (norm.empty()) norm = "/";
  auto inside = [&](const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string r = real;
    std::free(real);
    return r == root || r.rfind(root + "/", 0) == 0;
  };
  bool ok;
  if (::access(norm.c_str(), F_OK) == 0) {
    ok = inside(norm);
  } else {
    size_t cut = norm.rfind('/');
    ok = cut != std::string::npos && inside(cut == 0 ? "/" : norm.substr(0, cut));
  }
  if (!ok) {
    error = "outside the script folder: " + name;
    return {};
  }
  return norm;
}

// resolve(name) -> path | nil, message; the script folder's real path is the upvalue.
int LuaResolve(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) {
    PushFail(L);
    lua_pushliteral(L, "file name must be a string");
    return 2;
  }
  size_t len;
  const char* s = lua_tolstring(L, 1, &len);
  const char* root = lua_tostring(L, lua_upvalueindex(1));
  // Lua raises by longjmp: nothing with a destructor may be alive when it pushes.
  char out[PATH_MAX + 256];
  size_t outLen = 0;
  bool ok;
  {
    std::string error;
    std::string path = ResolveInside(root, std::string(s, len), error);
    ok = !path.empty() && path.size() < PATH_MAX;
    if (!ok && error.empty()) error = "file name too long";
    const std::string& text = ok ? path : error;
    outLen = std::min(text.size(), sizeof out);
    std::memcpy(out, text.data(), outLen);
  }
  if (!ok) PushFail(L);
  lua_pushlstring(L, out, outLen);
  return ok ? 1 : 2;
}

// What a phone gives a script, and no more: no programs, no C modules but LuaSocket's, no
// precompiled chunks (a crafted one can crash the interpreter), files only in the script
// folder, no debug calls that reach into other functions' upvalues or the registry (they
// would hand back the unrestricted loaders kept here), and modules only from
// package.preload, the script folder and the phone's own (LuaSocket): never the PC's Lua
// folders. Written for every engine: Lua 5.1 has no load modes, no package.searchpath and
// calls its searchers package.loaders; LuaJIT brings ffi, which would reach any C function.
constexpr const char* kSandbox = R"lua(
local resolve, scriptDir = ...
local rawload, rawloadfile, rawloadstring = load, loadfile, loadstring
local loadlib = package.loadlib
local rawopen = io.open
local stock51 = _VERSION == 'Lua 5.1' and type(jit) ~= 'table'
local refusal = "attempt to load a binary chunk (mode is 't')"
local function binary(s) return type(s) == 'string' and s:byte(1) == 27 end

-- Loads a file already resolved inside the script folder, as source text only.
local loadResolved
if stock51 then
  loadstring = function(s, name)
    if binary(s) then return nil, refusal end
    return rawloadstring(s, name)
  end
  load = function(reader, name)
    if type(reader) ~= 'function' then return rawload(reader, name) end
    local parts = {}
    while true do
      local piece = reader()
      if piece == nil or piece == '' then break end
      if type(piece) ~= 'string' then return nil, 'reader function must return a string' end
      parts[#parts + 1] = piece
    end
    return loadstring(table.concat(parts), name or '=(load)')
  end
  loadResolved = function(path)
    local f, err = rawopen(path, 'rb')
    if not f then return nil, err end
    local text = f:read('*a')
    f:close()
    if binary(text) then return nil, refusal end
    -- As loadfile does: a first line that starts with '#' is no code, its line end stays.
    return rawloadstring((text:gsub('^#[^\n]*', '')), '@' .. path)
  end
else
  load = function(chunk, name, mode, ...) return rawload(chunk, name, 't', ...) end
  if rawloadstring then loadstring = function(s, name) return rawload(s, name, 't') end end
  loadResolved = function(path, ...) return rawloadfile(path, 't', ...) end
end
loadfile = function(name, mode, ...)
  local p, err = resolve(name)
  if not p then return nil, err end
  return loadResolved(p, ...)
end
dofile = function(name)
  local f, err = loadfile(name)
  if not f then error(err, 2) end
  return f()
end

local function inside(fn)
  return function(name, ...)
    local p, err = resolve(name)
    if not p then return nil, err end
    return fn(p, ...)
  end
end
local rawlines, rawinput, rawoutput = io.lines, io.input, io.output
io.open = inside(rawopen)
io.lines = function(name, ...)
  if name == nil then return rawlines() end
  local p, err = resolve(name)
  if not p then error(err, 2) end
  return rawlines(p, ...)
end
local function named(fn)
  return function(f)
    if type(f) == 'string' then
      local err
      f, err = resolve(f)
      if not f then error(err, 2) end
    end
    return fn(f)
  end
end
io.input, io.output = named(rawinput), named(rawoutput)
io.popen, io.tmpfile = nil, nil

local rawremove, rawrename = os.remove, os.rename
os.remove = inside(rawremove)
os.rename = function(a, b)
  local pa, ea = resolve(a)
  if not pa then return nil, ea end
  local pb, eb = resolve(b)
  if not pb then return nil, eb end
  return rawrename(pa, pb)
end
os.execute, os.tmpname, os.setlocale = nil, nil, nil
os.getenv = function() return nil end

local function search(name, path)
  local file = name:gsub('%.', '/')
  local tried = {}
  for template in path:gmatch('[^;]+') do
    local candidate = template:gsub('%?', function() return file end)
    local f = rawopen(candidate, 'r')
    if f then
      f:close()
      return candidate
    end
    tried[#tried + 1] = "\n\tno file '" .. candidate .. "'"
  end
  return nil, table.concat(tried)
end

-- The phone's own modules, LuaSocket's, found once where the engine's stock paths have
-- them; nothing else of those folders is reachable.
local function withoutCwd(path)
  local kept = {}
  for t in path:gmatch('[^;]+') do
    if t:sub(1, 2) ~= './' then kept[#kept + 1] = t end
  end
  return table.concat(kept, ';')
end
local builtin = {}
local stockPath, stockCPath = withoutCwd(package.path), withoutCwd(package.cpath)
for _, n in ipairs({'socket', 'socket.http', 'socket.url', 'socket.headers', 'socket.ftp',
                    'socket.smtp', 'socket.tp', 'mime', 'ltn12'}) do
  local file = search(n, stockPath)
  if file then builtin[n] = {file = file} end
end
for _, n in ipairs({'socket.core', 'mime.core'}) do
  local file = search(n, stockCPath)
  if file then builtin[n] = {file = file, c = true} end
end

local folderPath = scriptDir .. '/?.lua;' .. scriptDir .. '/?/init.lua'
local function folderSearcher(name)
  local file, err = search(name, folderPath)
  if not file then return err end
  local f, lerr = loadResolved(file)
  if not f then
    error(("error loading module '%s' from file '%s':\n\t%s"):format(name, file, lerr), 0)
  end
  return f, file
end
local function builtinSearcher(name)
  local b = builtin[name]
  if not b then return "\n\tno module '" .. name .. "' built into the phone" end
  local f, err
  if b.c then
    f, err = loadlib(b.file, 'luaopen_' .. (name:gsub('%.', '_')))
  else
    f, err = loadResolved(b.file)
  end
  if not f then error(("error loading module '%s':\n\t%s"):format(name, err), 0) end
  return f, b.file
end
local searchers = package.searchers or package.loaders
local list = {searchers[1], folderSearcher, builtinSearcher}
if package.searchers then package.searchers = list else package.loaders = list end
package.path, package.cpath = folderPath, ''
package.loadlib, package.searchpath = nil, nil
package.preload.ffi, package.loaded.ffi = nil, nil

for _, n in ipairs({'debug', 'getregistry', 'getupvalue', 'setupvalue', 'upvaluejoin',
                    'getlocal', 'setlocal', 'getuservalue', 'setuservalue', 'getfenv',
                    'setfenv', 'setcstacklimit'}) do
  debug[n] = nil
end
)lua";

constexpr const char* kSocketAliases = R"lua(
local checkstop = ...
local function alias(real) return function() return require(real) end end
for _, n in ipairs({'', '.url', '.headers', '.core', '.ftp', '.smtp', '.tp'}) do
  package.preload['szocket' .. n] = alias('socket' .. n)
end
-- Requests through szocket.http wait in short slices rather than in one long blocking
-- call, and look for a stop between the slices.
package.preload['szocket.http'] = function()
  local socket = require 'socket'
  local http = require 'socket.http'
  local SLICE = 0.05
  local function stoppable()
    local real, err = socket.tcp()
    if not real then return nil, err end
    local limit
    local self = {}
    local function deadline() return limit and socket.gettime() + limit end
    function self:settimeout(t)
      if t and t >= 0 then limit = t else limit = nil end
      return 1
    end
    function self:connect(host, port)
      real:settimeout(limit or -1)
      local r, e = real:connect(host, port)
      real:settimeout(SLICE)
      return r, e
    end
    function self:send(data, i, j)
      local stop = deadline()
      i = i or 1
      while true do
        local n, e, last = real:send(data, i, j)
        if e ~= 'timeout' or (stop and socket.gettime() >= stop) then return n, e, last end
        checkstop()
        i = last + 1
      end
    end
    function self:receive(pattern, prefix)
      local stop = deadline()
      while true do
        local r, e, partial = real:receive(pattern, prefix)
        if e ~= 'timeout' or (stop and socket.gettime() >= stop) then return r, e, partial end
        checkstop()
        prefix = partial
      end
    end
    return setmetatable(self, {__index = function(_, k)
      local v = real[k]
      if type(v) == 'function' then return function(_, ...) return v(real, ...) end end
      return v
    end})
  end
  return setmetatable({request = function(reqt, body)
    if type(reqt) == 'table' and reqt.create == nil then reqt.create = stoppable end
    return http.request(reqt, body)
  end}, {__index = http, __newindex = http})
end
)lua";

int InstallEnvironment(lua_State* L) {
  luaL_openlibs(L);
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_setfield(L, LUA_REGISTRYINDEX, "zorulua.traceback");
  lua_pushcfunction(L, LuaNoSethook);
  lua_setfield(L, -2, "sethook");
  lua_pop(L, 1);
  lua_register(L, "print", LuaPrint);
  lua_register(L, "nLog", LuaDefaultNLog);

  lua_newtable(L);
  lua_pushcfunction(L, LuaMsleep);
  lua_setfield(L, -2, "msleep");
  lua_setglobal(L, "sys");

  lua_getglobal(L, "os");
  lua_pushcfunction(L, LuaExit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);

  if (gCtx.builtinHttp) {
    lua_newtable(L);
    lua_pushcfunction(L, LuaHttpPost);
    lua_setfield(L, -2, "post");
    lua_setglobal(L, "http");
  }
  {
    // Without a folder of its own a script gets no files at all.
    char real[PATH_MAX] = "/nonexistent";
    if (!::realpath(gCtx.scriptDir.c_str(), real)) std::strcpy(real, "/nonexistent");
    if (luaL_loadbuffer(L, kSandbox, std::strlen(kSandbox), "=phone") != LUA_OK)
      return lua_error(L);
    lua_pushstring(L, real);
    lua_pushcclosure(L, LuaResolve, 1);
    lua_pushstring(L, real);
    lua_call(L, 2, 0);
  }
  if (gCtx.socketModules) {
    if (luaL_loadstring(L, kSocketAliases) != LUA_OK) return lua_error(L);
    lua_pushcfunction(L, LuaCheckStop);
    lua_call(L, 1, 0);
  }
  return 0;
}

// A script that allocates without end gets "not enough memory" instead of taking the
// machine's memory.
void* LimitedAlloc(void*, void* ptr, size_t oldSize, size_t newSize) {
  if (!ptr) oldSize = 0;
  if (newSize == 0) {
    std::free(ptr);
    gCtx.memoryUsed -= oldSize;
    return nullptr;
  }
  if (newSize > oldSize && gCtx.memoryUsed - oldSize + newSize > gCtx.memoryLimit) return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p) gCtx.memoryUsed = gCtx.memoryUsed - oldSize + newSize;
  return p;
}

int Panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  ConsoleLine(std::string("lua panic: ") + (msg ? msg : "unknown error"));
  std::_Exit(70);
}

int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  lua::PushTraceback(L, msg, 1);
  return 1;
}

// The simulator's request to stop: a byte on the control pipe, or its end (the simulator
// is gone). The hook is set from this thread, as the stand-alone interpreter sets it from
// its signal handler.
void WatchControl() {
  char byte;
  ssize_t n;
  while ((n = ::read(runner::kControlFd, &byte, 1)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(gCtx.mutex);
    gCtx.stop = true;
    // A loop of few instructions around slow C calls would take long to reach the count,
    // so the hook also fires on the next call and return.
    if (gCtx.L && !gCtx.closing)
      lua_sethook(gCtx.L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    gCtx.wake.notify_all();
  }
  if (n == 1) return;  // the simulator ends this process if the script does not end
  // The simulator is gone (however it ended): nobody else will end this process.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::_Exit(0);
}

bool ReadWhole(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

int Check(const std::string& chunkName) {
  std::string source;
  if (!ReadWhole(0, source)) return 2;
  lua_State* L = luaL_newstate();
  if (!L) {
    std::fputs("out of memory", stdout);
    return 1;
  }
  int r = lua::LoadText(L, source.data(), source.size(), chunkName.c_str());
  if (r != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    std::fputs(msg ? msg : "unknown error", stdout);
  }
  lua_close(L);
  return r == LUA_OK ? 0 : 1;
}

int Run() {
  ForwardConsoleTo(runner::kReportFd);
  std::string source;
  {
    int fd = ::open((gCtx.scriptDir + "/" + gCtx.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !ReadWhole(fd, source)) {
      runner::WriteFrame(runner::kReportFd, runner::kNoState, "cannot read the script");
      return 1;
    }
    ::close(fd);
  }
  lua_State* L = lua_newstate(LimitedAlloc, nullptr);
  if (!L) {
    runner::WriteFrame(runner::kReportFd, runner::kNoState, "out of memory");
    return 1;
  }
  lua_atpanic(L, Panic);
  lua_pushcfunction(L, InstallEnvironment);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    runner::WriteFrame(runner::kReportFd, runner::kNoState,
                       std::string("cannot prepare the Lua environment: ") + (msg ? msg : "?"));
    return 1;
  }
  std::string chunk = "@" + gCtx.name;
  if (lua::LoadText(L, source.data(), source.size(), chunk.c_str()) != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    runner::WriteFrame(runner::kReportFd, runner::kCompileError, msg ? msg : "unknown error");
    return 1;
  }
  std::string().swap(source);
  lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
  {
    std::lock_guard<std::mutex> lock(gCtx.mutex);
    gCtx.L = L;
  }
  std::thread(WatchControl).detach();
  ConsoleLine("script " + ConsoleSafe(gCtx.name) + ": started (" + lua::EngineName() + ")");
  runner::WriteFrame(runner::kReportFd, runner::kStarted, "");

  lua_pushcfunction(L, Traceback);
  lua_insert(L, 1);
  auto started = std::chrono::steady_clock::now();
  int r = lua_pcall(L, 0, 0, 1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  std::string took = " after " + std::to_string(ms) + " ms";
  const std::string who = "script " + ConsoleSafe(gCtx.name);
  if (r == LUA_OK) {
    ConsoleLine(who + ": ended" + took);
  } else if (gCtx.exitCalled) {
    ConsoleLine(who + ": ended by os.exit" + took);
  } else if (gCtx.stop) {
    ConsoleLine(who + ": stopped" + took);
  } else {
    const char* msg = lua_tostring(L, -1);
    std::string text = msg ? msg : "unknown error";
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line =
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ConsoleLine(who + (first ? ": error: " : ":   ") + ConsoleSafe(line));
      first = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(gCtx.mutex);
    gCtx.closing = true;
  }
  // Finalizers may run Lua code while the state closes; a stop still applies to them.
  lua_close(L);
  std::fflush(stdout);
  return 0;
}

[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "zorulua-phone runner: %s\n", message.c_str());
  std::exit(2);
}

}  // namespace
}  // namespace phone

int main(int argc, char** argv) {
  using phone::gCtx;
  ::signal(SIGPIPE, SIG_IGN);
  std::string check, run, postSource;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) phone::Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--check") {
      check = next();
    } else if (arg == "--run") {
      run = next();
    } else if (arg == "--script-dir") {
      gCtx.scriptDir = next();
    } else if (arg == "--no-http") {
      gCtx.builtinHttp = false;
    } else if (arg == "--no-socket") {
      gCtx.socketModules = false;
    } else if (arg == "--memory-limit") {
      gCtx.memoryLimit = static_cast<size_t>(std::strtoul(next().c_str(), nullptr, 10)) << 20;
    } else if (arg == "--post-source") {
      postSource = next();
    } else if (arg == "--post-close") {
      phone::SetPostKeepAlive(false);
    } else if (arg == "--engine") {
      std::puts(phone::lua::EngineName());
      return 0;
    } else {
      phone::Usage("unknown option " + arg);
    }
  }
  if (!check.empty()) return phone::Check(check);
  if (run.empty() || gCtx.scriptDir.empty()) phone::Usage("--check or --run with --script-dir");
  if (::fcntl(phone::runner::kControlFd, F_GETFD) < 0 ||
      ::fcntl(phone::runner::kReportFd, F_GETFD) < 0)
    phone::Usage("started without its pipes (it is started by zorulua-phone)");
  gCtx.name = run;
  phone::SetPostSource(postSource);
  int status = phone::Run();
  // Without the library's teardown: the control thread may still be waiting on its pipe.
  std::fflush(stdout);
  std::_Exit(status);
}
