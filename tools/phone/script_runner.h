// Runs one uploaded script at a time, each in a runner process of its own
// (zorulua-phone-<engine>, beside this program, built for the chosen Lua engine), with what
// a phone gives a script (no programs, files only in the script folder, no C modules but
// LuaSocket's, source text only). A stop asks the runner first (a hook raises an error in
// the script from then on, the blocking built-ins wake up) and ends the process when the
// script has not ended within a short grace, so a script stuck inside one C call stops too.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace phone {

// The error value a stop raises inside the script, exactly this string (no position).
inline constexpr const char* kStopError = "zorulua-phone: script stopped";

struct LuaEngine {
  const char* option;  // as --engine takes it
  const char* runner;  // the runner program's name
};

// The engines a runner is built for, the default first.
inline constexpr LuaEngine kLuaEngines[] = {{"5.4", "zorulua-phone-lua54"},
                                            {"5.1", "zorulua-phone-lua51"},
                                            {"5.2", "zorulua-phone-lua52"},
                                            {"5.3", "zorulua-phone-lua53"},
                                            {"luajit", "zorulua-phone-luajit"}};

struct LuaEnvironment {
  std::string runnerPath;                // the engine's runner program
  bool builtinHttp = true;               // the global http table with http.post
  bool socketModules = true;             // "szocket.*" names mapped onto LuaSocket's modules
  std::string scriptDir;                 // scripts, and modules that require finds
  size_t memoryLimit = size_t(1) << 30;  // per script; beyond it allocations fail
  std::string postSource;                // the address scripts' posts leave from
  bool postKeepAlive = true;             // http.post keeps its connection for the next
};

class ScriptRunner {
 public:
  // How long a stopped script has to end by itself before its process is ended.
  static constexpr std::chrono::milliseconds kGrace{400};

  explicit ScriptRunner(LuaEnvironment env) : env_(std::move(env)) {}
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Compiles with the engine, without running. On failure, error holds the parser's text
  // with the line.
  bool CheckSyntax(std::string_view source, std::string_view chunkName, std::string& error);

  enum class Launch { kStarted, kAlreadyRunning, kCompileError, kNoState };
  // Runs the script file `name` of the script folder.
  Launch Start(const std::string& name, std::string& error);

  bool IsRunning();
  std::string RunningName();

  // Stops the running script, waiting up to `wait` for it to end. Returns false when none
  // was running; `ended` says whether it ended within the wait.
  bool Stop(std::chrono::milliseconds wait, bool& ended);

 private:
  struct Child;
  void Follow(std::shared_ptr<Child> child);

  LuaEnvironment env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Child> child_;  // the running script's, until its process is reaped
  std::thread follower_;
};

}  // namespace phone
