// zorulua-phone: a stand-in for the phone's automation service. It answers the toolbar's
// commands over HTTP, runs uploaded scripts in embedded Lua and answers discovery requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "discovery.h"
#include "command_server.h"
#include "script_runner.h"

namespace {

// ParseOptions prints this text word for word for --help. The defaults quoted in it are plain
// text, not taken from the Options initialisers, so a changed default has to be edited in both
// places.
constexpr const char* kHelp = R"(Usage: zorulua-phone [options]

A phone simulator: the phone's command service (HTTP), its Lua script runner and its
discovery responder (UDP), with a time-stamped console of everything it does.

Options:
  --port N               command service TCP port (default 46952; 0 picks a free one)
  --bind ADDR            address of the command service (default 127.0.0.1, so nobody
                         on the LAN reaches it unless you say so; 0.0.0.0 for all);
                         scripts' http.post leaves from it too, as from a phone
  --discovery-port N     discovery UDP port (default 46953; 0 picks a free one)
  --discovery-bind ADDR  address of the discovery socket (default: the --bind address;
                         broadcasts reach it only when it is 0.0.0.0)
  --no-discovery         no discovery responder
  --name NAME            the device name in discovery answers (UTF-8; default
                         "zorulua-phone")
  --script-dir DIR       folder for uploaded scripts (default: a new temporary folder,
                         removed at exit; one left by a simulator that died is
                         removed at the next start)
  --no-http              scripts get no built-in http table
  --post-close           http.post opens a connection per post (default: it keeps one
                         for the next post while the server's replies allow it)
  --no-socket            no "szocket.*" modules (mapped onto LuaSocket otherwise)
  --memory-limit MB      memory a script may use (default 1024); beyond it the
                         script gets "not enough memory"
  --engine E             the Lua engine scripts run on: 5.1, 5.2, 5.3, 5.4 (default)
                         or luajit; each script runs in a process of its own
                         (zorulua-phone-<engine> beside this program)
  --idle-timeout S       a connection with no request line for S seconds is closed
                         (default 60), however its bytes trickle in
  --head-timeout S       a request head still coming S seconds after its request line
                         closes the connection (default 10)
  -h, --help             this text

Commands (POST http://ADDR:PORT/<command>, replies are UTF-8 JSON with "code" and
"message"; code 0 is success):
  check_syntax        body: Lua source; compiled, not run; "detail" holds the error
  write_script_file   body: {"filename":"NAME","data":"<Base64 of the script>"}
  select_script_file  body: {"filename":"NAME"}
  launch_script_file  runs the selected script
  recycle             stops the running script
  is_running          code 0: none runs; code 2: one runs

Scripts get what a phone gives: the standard libraries without programs (no
os.execute, io.popen), with files only inside the script folder, source text only (no
precompiled chunks) and LuaSocket as the only C modules; sys.msleep(ms), print and nLog
(both to this console) and http.post(url, timeout_s, headers, body) -> status, headers,
body. Requests with an Origin header, or a Host that is not an address or localhost,
are refused.

Example with curl:
  zorulua-phone --script-dir ./scripts &
  curl -s --data-binary @examples/hello.lua http://127.0.0.1:46952/check_syntax
  curl -s -d "{\"filename\":\"hello.lua\",\"data\":\"$(base64 -w0 examples/hello.lua)\"}" \
       http://127.0.0.1:46952/write_script_file
  curl -s -d '{"filename":"hello.lua"}' http://127.0.0.1:46952/select_script_file
  curl -s -X POST http://127.0.0.1:46952/launch_script_file
  curl -s -X POST http://127.0.0.1:46952/is_running
  curl -s -X POST http://127.0.0.1:46952/recycle
)";

struct Options {
  std::string bind = "127.0.0.1";
  int port = 46952;
  std::string discoveryBind;
  int discoveryPort = 46953;
  bool discovery = true;
  std::string name = "zorulua-phone";
  std::string scriptDir;
  bool builtinHttp = true;
  bool postKeepAlive = true;
  bool socketModules = true;
  long memoryLimitMb = 1024;
  const phone::LuaEngine* engine = &phone::kLuaEngines[0];
  phone::HttpLimits limits;
};

// Exits with status 2, while failures at start-up make main return 1. It never returns, so callers
// need no error path after it. Options are parsed before main makes a folder or starts a thread,
// so exiting here leaves nothing to clean up.
[[noreturn]] void Usage(const std::string& message) {
  std::fprintf(stderr, "zorulua-phone: %s\nTry 'zorulua-phone --help'.\n", message.c_str());
  std::exit(2);
}

int ParsePort(const std::string& option, const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number: "80x" stops strtol at the x and is refused. A number too
  // large for long comes back as LONG_MAX and fails the range check. 0 passes, meaning that a free
  // port is picked.
  if (text.empty() || *end != '\0' || v < 0 || v > 65535)
    Usage("bad port for " + option + ": " + text);
  return static_cast<int>(v);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool discoveryBindSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    auto next = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (arg == "--port") {
      o.port = ParsePort(arg, next());
    } else if (arg == "--bind") {
      o.bind = next();
    } else if (arg == "--discovery-port") {
      o.discoveryPort = ParsePort(arg, next());
    } else if (arg == "--discovery-bind") {
      o.discoveryBind = next();
      discoveryBindSet = true;
    } else if (arg == "--no-discovery") {
      o.discovery = false;
    } else if (arg == "--name") {
      o.name = next();
    } else if (arg == "--script-dir") {
      o.scriptDir = next();
    } else if (arg == "--memory-limit") {
      std::string v = next();
      char* end = nullptr;
      o.memoryLimitMb = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || o.memoryLimitMb < 1 || o.memoryLimitMb > 1024 * 1024)
        Usage("bad value for --memory-limit: " + v);
    } else if (arg == "--engine") {
      std::string v = next();
      o.engine = nullptr;
      for (const phone::LuaEngine& e : phone::kLuaEngines)
        if (v == e.option) o.engine = &e;
      if (!o.engine) Usage("unknown engine " + v + " (5.1, 5.2, 5.3, 5.4 or luajit)");
    } else if (arg == "--idle-timeout" || arg == "--head-timeout") {
      std::string v = next();
      char* end = nullptr;
      long seconds = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || seconds < 1 || seconds > 3600)
        Usage("bad value for " + arg + ": " + v);
      (arg == "--idle-timeout" ? o.limits.idleSeconds : o.limits.headSeconds) =
          static_cast<int>(seconds);
    } else if (arg == "--no-http") {
      o.builtinHttp = false;
    } else if (arg == "--post-close") {
      o.postKeepAlive = false;
    } else if (arg == "--no-socket") {
      o.socketModules = false;
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (!discoveryBindSet) o.discoveryBind = o.bind;
  return o;
}

// Used both by main to name a new folder and by RemoveStaleTempDirs to recognise old ones; the two
// must agree or leftovers are never found.
constexpr const char* kTempPrefix = "zorulua-phone-";

// Removes the flat folder of uploads (scripts cannot make folders or links in it).
void RemoveTempDir(const std::string& dir) {
  // Works as far as it can and reports nothing: unlink does not remove subfolders, and rmdir fails
  // on a folder that is not empty, so anything unexpected stays on disk.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      ::unlink((dir + "/" + n).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

// Temporary folders are named zorulua-phone-<pid>-XXXXXX. One whose simulator is gone (it
// crashed or was killed) is removed; others, of running simulators, are left alone.
void RemoveStaleTempDirs(const std::string& tmp) {
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return;
  // Paths are collected first and removed after closedir, so the folder being listed does not
  // change under readdir.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kTempPrefix, 0) != 0) continue;
    std::string rest = n.substr(std::strlen(kTempPrefix));
    size_t dash = rest.find('-');
    // Accepts one to ten digits, a dash and six characters. For "zorulua-phone-4242-Ab3dE9" rest
    // is "4242-Ab3dE9": dash is 4, the size 11 less 4 is 7, and the first character that is not a
    // digit is that same dash.
    if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() - dash != 7 ||
        rest.find_first_not_of("0123456789") != dash)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves it
    // gone; EPERM, for example, means it runs under another user. If the number now belongs to an
    // unrelated process, the folder is kept.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    std::string path = tmp + "/" + n;
    // The temporary folder may be shared with other users, so only a real folder owned by this
    // user qualifies. lstat does not follow links, so a link with a fitting name is passed over.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    stale.push_back(path);
  }
  ::closedir(d);
  for (const std::string& path : stale) {
    RemoveTempDir(path);
    phone::ConsoleLine("removed the script folder of a simulator that is gone: " + path);
  }
}

// The runner programs stand beside this one.
std::string RunnerPath(const char* runner) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    dir = path.substr(0, path.rfind('/'));
  }
  return dir + "/" + runner;
}

bool IsLoopback(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);

  // Signals are taken by sigwait below; every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  bool tempDir = false;
  if (opt.scriptDir.empty()) {
    const char* tmpEnv = std::getenv("TMPDIR");
    std::string tmp = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
    RemoveStaleTempDirs(tmp);
    std::string pattern = tmp + "/" + kTempPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "zorulua-phone: cannot make a temporary folder: %s\n",
                   std::strerror(errno));
      return 1;
    }
    opt.scriptDir = pattern;
    tempDir = true;
  } else {
    ::mkdir(opt.scriptDir.c_str(), 0755);
    struct stat st {};
    if (::stat(opt.scriptDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "zorulua-phone: not a folder: %s\n", opt.scriptDir.c_str());
      return 1;
    }
  }

  phone::LuaEnvironment env;
  env.runnerPath = RunnerPath(opt.engine->runner);
  if (::access(env.runnerPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "zorulua-phone: no runner for Lua %s: %s\n", opt.engine->option,
                 env.runnerPath.c_str());
    if (tempDir) RemoveTempDir(opt.scriptDir);
    return 1;
  }
  env.postSource = opt.bind == "0.0.0.0" ? std::string() : opt.bind;
  env.builtinHttp = opt.builtinHttp;
  env.postKeepAlive = opt.postKeepAlive;
  env.socketModules = opt.socketModules;
  env.scriptDir = opt.scriptDir;
  env.memoryLimit = static_cast<size_t>(opt.memoryLimitMb) << 20;
  int status = 0;
  {
    phone::ScriptRunner runner(env);
    phone::CommandService commands(runner, opt.scriptDir);
    phone::CommandServer http;
    phone::DiscoveryResponder discovery;
    std::string error;
    if (!http.Start(
            opt.bind, static_cast<uint16_t>(opt.port),
            [&commands](const phone::HttpRequest& r) { return commands.Handle(r); }, opt.limits,
            error)) {
      std::fprintf(stderr, "zorulua-phone: %s\n", error.c_str());
      status = 1;
    } else if (opt.discovery &&
               !discovery.Start(opt.discoveryBind, static_cast<uint16_t>(opt.discoveryPort),
                                opt.name, error)) {
      std::fprintf(stderr, "zorulua-phone: %s\n", error.c_str());
      http.Stop();
      status = 1;
    } else {
      phone::ConsoleLine("script folder: " + opt.scriptDir);
      phone::ConsoleLine(std::string("lua: engine ") + opt.engine->option + " (" +
                         opt.engine->runner + "), built-in http " +
                         (opt.builtinHttp ? "on" : "off") + ", szocket modules " +
                         (opt.socketModules ? "on" : "off"));
      if (opt.discovery) {
        phone::ConsoleLine("discovery responder listening on " + opt.discoveryBind + ":" +
                           std::to_string(discovery.Port()) + " as " + opt.name);
      }
      if (!IsLoopback(opt.bind)) {
        phone::ConsoleLine("warning: the command service on " + opt.bind +
                           " lets anyone who can reach this address run Lua scripts on this "
                           "PC, with network access (LuaSocket) and the script folder's files");
      }
      phone::ConsoleLine("command service listening on " + opt.bind + ":" +
                         std::to_string(http.Port()));
      int sig = 0;
      sigwait(&signals, &sig);
      phone::ConsoleLine(std::string("received ") +
                         (sig == SIGINT    ? "SIGINT"
                          : sig == SIGTERM ? "SIGTERM"
                                           : "SIGHUP") +
                         ", shutting down");
      bool ended;
      runner.Stop(std::chrono::milliseconds(2000), ended);
      discovery.Stop();
      http.Stop();
      phone::ConsoleLine("bye");
    }
  }
  if (tempDir) RemoveTempDir(opt.scriptDir);
  return status;
}
