// Runs one uploaded script at a time, each in a Lua state of its own on a thread of its
// own, with what a phone gives a script (no programs, files only in the script folder, no
// C modules but LuaSocket's, source text only), and stops it on request: a count hook
// raises an error once a stop is asked for and re-arms itself to fire on every instruction,
// so that a script that loops over pcall cannot swallow the stop; the blocking built-ins
// (sys.msleep, http.post) wake up too.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace phone {

// The error value a stop raises inside the script, exactly this string (no position, no
// traceback: xpcall's message handler is not called for it). From the stop on every Lua
// instruction raises it again, so no code catches it for long.
inline constexpr const char* kStopError = "zorulua-phone: script stopped";

struct LuaEnvironment {
  bool builtinHttp = true;               // the global http table with http.post
  bool socketModules = true;             // "szocket.*" names mapped onto LuaSocket's modules
  std::string scriptDir;                 // searched first by require, so uploaded modules load
  size_t memoryLimit = size_t(1) << 30;  // per script; beyond it allocations fail
};

struct RunContext;

class ScriptRunner {
 public:
  explicit ScriptRunner(LuaEnvironment env) : env_(env) {}
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Compiles without running. On failure, error holds the parser's text with the line.
  static bool CheckSyntax(std::string_view source, std::string_view chunkName, std::string& error);

  enum class Launch { kStarted, kAlreadyRunning, kCompileError, kNoState };
  Launch Start(const std::string& name, std::string_view source, std::string& error);

  bool IsRunning();
  std::string RunningName();

  // Asks the running script to stop and waits up to `wait` for it to end. Returns false
  // when none was running; `ended` says whether it ended within the wait.
  bool Stop(std::chrono::milliseconds wait, bool& ended);

 private:
  void Run(std::shared_ptr<RunContext> ctx);

  LuaEnvironment env_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool running_ = false;
  std::string runningName_;
  std::shared_ptr<RunContext> ctx_;
  std::thread thread_;
};

}  // namespace phone
