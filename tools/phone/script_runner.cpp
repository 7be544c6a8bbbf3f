#include "script_runner.h"

#include <lua5.4/lua.hpp>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "bounded_json.h"
#include "console.h"
#include "http_client.h"

namespace phone {

struct RunContext {
  std::string name;
  size_t memoryUsed = 0;  // only touched by the allocator, on the script's own thread
  LuaEnvironment env;
  std::atomic<bool> stop{false};
  std::atomic<bool> exitCalled{false};
  std::mutex mutex;  // guards `closing`, and wakes sys.msleep
  std::condition_variable wake;
  lua_State* L = nullptr;
  bool closing = false;
};

namespace {

constexpr int kHookCount = 1000;

RunContext* Ctx(lua_State* L) { return *static_cast<RunContext**>(lua_getextraspace(L)); }

void StopHook(lua_State* L, lua_Debug*) {
  RunContext* ctx = Ctx(L);
  if (ctx && ctx->stop.load(std::memory_order_relaxed)) {
    // From now on every instruction raises: a pcall that caught the first error cannot
    // carry on for long.
    lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    lua_pushstring(L, kStopError);  // as it is: no position
    lua_error(L);
  }
}

[[noreturn]] void RaiseStop(lua_State* L) {
  lua_sethook(L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  lua_pushstring(L, kStopError);  // as it is: no position
  lua_error(L);
  std::abort();  // lua_error does not return
}

// Writes a script's output, one console line per text line.
void ScriptOutput(const RunContext* ctx, const char* kind, std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ConsoleLine(std::string(kind) + ": " + ConsoleSafe(line, 64 * 1024));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  (void)ctx;
}

// Lua raises errors with longjmp, which skips C++ destructors: every call that may raise
// comes before any C++ object is made, or after the last one is gone.
std::string JoinArgs(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checkstack(L, n, "too many arguments");
  for (int i = 1; i <= n; ++i) luaL_tolstring(L, i, nullptr);  // may raise (__tostring)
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
  ScriptOutput(Ctx(L), "print", JoinArgs(L));
  return 0;
}

int LuaDefaultNLog(lua_State* L) {
  ScriptOutput(Ctx(L), "nLog", JoinArgs(L));
  return 0;
}

int LuaMsleep(lua_State* L) {
  RunContext* ctx = Ctx(L);
  lua_Number ms = luaL_optnumber(L, 1, 0);
  if (ms > 0) {
    if (ms > 1e12) ms = 1e12;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(ms * 1000));
    std::unique_lock<std::mutex> lock(ctx->mutex);
    ctx->wake.wait_until(lock, until, [ctx] { return ctx->stop.load(); });
  }
  if (ctx->stop) RaiseStop(L);
  return 0;
}

// Raises the stop error once a stop is asked for; for Lua code that waits in slices.
int LuaCheckStop(lua_State* L) {
  if (Ctx(L)->stop) RaiseStop(L);
  return 0;
}

// Ends the script (not the simulator), the way a script's own end would.
int LuaExit(lua_State* L) {
  RunContext* ctx = Ctx(L);
  ctx->exitCalled = true;
  ctx->stop = true;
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
  RunContext* ctx = Ctx(L);
  lua_settop(L, 4);
  luaL_tolstring(L, 1, nullptr);  // index 5: the URL as text
  if (lua_isnil(L, 4)) {
    lua_pushliteral(L, "");
  } else {
    luaL_tolstring(L, 4, nullptr);  // index 6: the body as text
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
    HttpClientResult r = HttpPost(url, timeout, headers, body, ctx->stop);
    if (r.cancelled || ctx->stop) {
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

// xpcall's message handler runs while Lua has hooks switched off when the error came from
// the stop hook, so a handler that loops would never end. Once a stop is asked for, the
// handler is skipped and the error goes on as it is.
int GuardedHandler(lua_State* L) {
  if (Ctx(L)->stop) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int FinishXpcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

int LuaXpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, GuardedHandler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, FinishXpcall);
  return FinishXpcall(L, status, 2);
}

// A script that replaced the stop hook could not be stopped.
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
    luaL_pushfail(L);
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
  if (!ok) luaL_pushfail(L);
  lua_pushlstring(L, out, outLen);
  return ok ? 1 : 2;
}

// What a phone gives a script, and no more: no programs, no C modules but LuaSocket's, no
// precompiled chunks (a crafted one can crash the interpreter), files only in the script
// folder, and no debug calls that reach into other functions' upvalues or the registry
// (they would hand back the unrestricted loaders kept here).
constexpr const char* kSandbox = R"lua(
local resolve, scriptDir = ...
local rawload, rawloadfile, searchpath = load, loadfile, package.searchpath
local loadlib = package.loadlib

local function inside(fn)
  return function(name, ...)
    local p, err = resolve(name)
    if not p then return nil, err end
    return fn(p, ...)
  end
end

load = function(chunk, name, mode, ...) return rawload(chunk, name, 't', ...) end
loadfile = function(name, mode, ...)
  local p, err = resolve(name)
  if not p then return nil, err end
  return rawloadfile(p, 't', ...)
end
dofile = function(name)
  local f, err = loadfile(name)
  if not f then error(err, 2) end
  return f()
end

local rawopen, rawlines, rawinput, rawoutput = io.open, io.lines, io.input, io.output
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

-- Modules: uploaded ones from the script folder, Lua ones from the system's Lua folders,
-- C ones only LuaSocket's; all source text.
local function withoutCwd(path)
  local kept = {}
  for t in path:gmatch('[^;]+') do
    if t:sub(1, 2) ~= './' then kept[#kept + 1] = t end
  end
  return table.concat(kept, ';')
end
local luaPath = scriptDir .. '/?.lua;' .. scriptDir .. '/?/init.lua;' .. withoutCwd(package.path)
local cPath = withoutCwd(package.cpath)
local cModules = {}
for _, n in ipairs({'socket.core', 'mime.core'}) do cModules[n] = searchpath(n, cPath) end
local preload = package.searchers[1]
local function luaSearcher(name)
  local file, err = searchpath(name, luaPath)
  if not file then return err end
  local f, lerr = rawloadfile(file, 't')
  if not f then
    error(("error loading module '%s' from file '%s':\n\t%s"):format(name, file, lerr), 0)
  end
  return f, file
end
local function cSearcher(name)
  local file = cModules[name]
  if not file then return "\n\tno C module '" .. name .. "' (only LuaSocket's load here)" end
  local f, err = loadlib(file, 'luaopen_' .. (name:gsub('%.', '_')))
  if not f then error(err, 0) end
  return f, file
end
package.searchers = {preload, luaSearcher, cSearcher}
package.path, package.cpath = luaPath, ''
package.loadlib, package.searchpath = nil, nil

for _, n in ipairs({'debug', 'getregistry', 'getupvalue', 'setupvalue', 'upvaluejoin',
                    'getlocal', 'setlocal', 'getuservalue', 'setuservalue',
                    'setcstacklimit'}) do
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
  RunContext* ctx = Ctx(L);
  luaL_openlibs(L);
  lua_register(L, "print", LuaPrint);
  lua_register(L, "nLog", LuaDefaultNLog);
  lua_register(L, "xpcall", LuaXpcall);
  lua_getglobal(L, "debug");
  lua_pushcfunction(L, LuaNoSethook);
  lua_setfield(L, -2, "sethook");
  lua_pop(L, 1);

  lua_newtable(L);
  lua_pushcfunction(L, LuaMsleep);
  lua_setfield(L, -2, "msleep");
  lua_setglobal(L, "sys");

  lua_getglobal(L, "os");
  lua_pushcfunction(L, LuaExit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);

  if (ctx->env.builtinHttp) {
    lua_newtable(L);
    lua_pushcfunction(L, LuaHttpPost);
    lua_setfield(L, -2, "post");
    lua_setglobal(L, "http");
  }
  {
    // Without a folder of its own a script gets no files at all.
    std::string root = "/nonexistent";
    if (char* real = ::realpath(ctx->env.scriptDir.c_str(), nullptr)) {
      root = real;
      std::free(real);
    }
    if (luaL_loadbuffer(L, kSandbox, std::strlen(kSandbox), "=phone") != LUA_OK)
      return lua_error(L);
    lua_pushlstring(L, root.data(), root.size());
    lua_pushcclosure(L, LuaResolve, 1);
    lua_pushlstring(L, root.data(), root.size());
    lua_call(L, 2, 0);
  }
  if (ctx->env.socketModules) {
    if (luaL_loadstring(L, kSocketAliases) == LUA_OK) {
      lua_pushcfunction(L, LuaCheckStop);
      lua_call(L, 1, 0);
    }
  }
  return 0;
}

// A script that allocates without end gets "not enough memory" instead of taking the
// machine's memory.
void* LimitedAlloc(void* ud, void* ptr, size_t oldSize, size_t newSize) {
  auto* ctx = static_cast<RunContext*>(ud);
  if (!ptr) oldSize = 0;
  if (newSize == 0) {
    std::free(ptr);
    ctx->memoryUsed -= oldSize;
    return nullptr;
  }
  if (newSize > oldSize && ctx->memoryUsed - oldSize + newSize > ctx->env.memoryLimit)
    return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p) ctx->memoryUsed = ctx->memoryUsed - oldSize + newSize;
  return p;
}

int Panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  ConsoleLine(std::string("lua panic: ") + (msg ? msg : "unknown error"));
  std::abort();
}

int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

}  // namespace

ScriptRunner::~ScriptRunner() {
  bool ended;
  Stop(std::chrono::milliseconds(2000), ended);
  std::unique_lock<std::mutex> lock(mutex_);
  if (thread_.joinable()) {
    if (running_) {
      thread_.detach();  // a script stuck in a C call; the process is ending anyway
    } else {
      thread_.join();
    }
  }
}

bool ScriptRunner::CheckSyntax(std::string_view source, std::string_view chunkName,
                               std::string& error) {
  lua_State* L = luaL_newstate();
  if (!L) {
    error = "out of memory";
    return false;
  }
  std::string name(chunkName);
  int r = luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t");
  bool ok = r == LUA_OK;
  if (!ok) {
    const char* msg = lua_tostring(L, -1);
    error = msg ? msg : "unknown error";
  }
  lua_close(L);
  return ok;
}

ScriptRunner::Launch ScriptRunner::Start(const std::string& name, std::string_view source,
                                         std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) return Launch::kAlreadyRunning;
  if (thread_.joinable()) thread_.join();  // the former script has ended

  auto ctx = std::make_shared<RunContext>();
  ctx->name = name;
  ctx->env = env_;
  lua_State* L = lua_newstate(LimitedAlloc, ctx.get());
  if (!L) {
    error = "out of memory";
    return Launch::kNoState;
  }
  lua_atpanic(L, Panic);
  ctx->L = L;
  *static_cast<RunContext**>(lua_getextraspace(L)) = ctx.get();
  lua_pushcfunction(L, InstallEnvironment);
  if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
    error = "cannot prepare the Lua environment";
    lua_close(L);
    return Launch::kNoState;
  }
  // Text only: a precompiled chunk can bring the interpreter down.
  std::string chunk = "@" + name;
  if (luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t") != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    error = msg ? msg : "unknown error";
    lua_close(L);
    return Launch::kCompileError;
  }
  lua_sethook(L, StopHook, LUA_MASKCOUNT, kHookCount);
  running_ = true;
  runningName_ = name;
  ctx_ = ctx;
  ConsoleLine("script " + ConsoleSafe(name) + ": started");
  thread_ = std::thread([this, ctx] { Run(ctx); });
  return Launch::kStarted;
}

void ScriptRunner::Run(std::shared_ptr<RunContext> ctx) {
  lua_State* L = ctx->L;
  lua_pushcfunction(L, Traceback);
  lua_insert(L, 1);
  auto started = std::chrono::steady_clock::now();
  int r = lua_pcall(L, 0, 0, 1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  std::string took = " after " + std::to_string(ms) + " ms";
  if (r == LUA_OK) {
    ConsoleLine("script " + ConsoleSafe(ctx->name) + ": ended" + took);
  } else if (ctx->exitCalled) {
    ConsoleLine("script " + ConsoleSafe(ctx->name) + ": ended by os.exit" + took);
  } else if (ctx->stop) {
    ConsoleLine("script " + ConsoleSafe(ctx->name) + ": stopped" + took);
  } else {
    const char* msg = lua_tostring(L, -1);
    std::string text = msg ? msg : "unknown error";
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line =
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ConsoleLine("script " + ConsoleSafe(ctx->name) + (first ? ": error: " : ":   ") +
                  ConsoleSafe(line));
      first = false;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  {
    std::lock_guard<std::mutex> ctxLock(ctx->mutex);
    ctx->closing = true;
  }
  // Finalizers may run Lua code while the state closes; a stop still applies to them.
  lua_close(L);
  ctx->L = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  runningName_.clear();
  finished_.notify_all();
}

bool ScriptRunner::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::string ScriptRunner::RunningName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runningName_;
}

bool ScriptRunner::Stop(std::chrono::milliseconds wait, bool& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended = false;
  if (!running_) return false;
  std::shared_ptr<RunContext> ctx = ctx_;
  ConsoleLine("script " + ConsoleSafe(ctx->name) + ": stop requested");
  {
    std::lock_guard<std::mutex> ctxLock(ctx->mutex);
    ctx->stop = true;
    // A loop of few instructions around slow C calls would take long to reach the count,
    // so the hook also fires on the next call and return. Lua allows lua_sethook from
    // another thread (the stand-alone interpreter does the same from its signal handler).
    if (!ctx->closing) lua_sethook(ctx->L, StopHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  }
  ctx->wake.notify_all();
  ended = finished_.wait_for(lock, wait, [this] { return !running_; });
  return true;
}

}  // namespace phone
