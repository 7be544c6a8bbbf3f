// A private network for discovery tests: network namespaces joined by veth pairs, made and
// removed by the test, and processes started inside them. Needs root.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

inline bool IsRoot() { return geteuid() == 0; }

// Runs a shell command; true on exit status 0.
inline bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Namespaces named after this process, all deleted (with their veth ends and their /etc
// overlays) when the object goes.
class PrivateNet {
 public:
  PrivateNet() {
    static int counter = 0;
    prefix_ = "zf" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  }
  ~PrivateNet() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) Stop(*it);
    for (const auto& ns : namespaces_) {
      Sh("ip netns del " + ns);
      std::error_code ignored;
      std::filesystem::remove_all("/etc/netns/" + ns, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove("/etc/netns", ignored);  // only when empty: others may use it
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  // A new namespace with its loopback up; returns its name.
  std::string Host(const std::string& role) {
    std::string ns = prefix_ + role;
    if (!Sh("ip netns add " + ns)) return "";
    namespaces_.push_back(ns);
    Sh("ip -n " + ns + " link set lo up");
    return ns;
  }

  // A veth pair: end a in namespace nsA with address cidrA, end b in nsB with cidrB.
  bool Link(const std::string& nsA, const std::string& devA, const std::string& cidrA,
            const std::string& nsB, const std::string& devB, const std::string& cidrB) {
    std::string tmpA = prefix_ + "a" + std::to_string(links_),
                tmpB = prefix_ + "b" + std::to_string(links_);
    ++links_;
    return Sh("ip link add " + tmpA + " type veth peer name " + tmpB) &&
           Sh("ip link set " + tmpA + " netns " + nsA + " name " + devA) &&
           Sh("ip link set " + tmpB + " netns " + nsB + " name " + devB) &&
           Sh("ip -n " + nsA + " addr add " + cidrA + " brd + dev " + devA) &&
           Sh("ip -n " + nsB + " addr add " + cidrB + " brd + dev " + devB) &&
           Sh("ip -n " + nsA + " link set " + devA + " up") &&
           Sh("ip -n " + nsB + " link set " + devB + " up");
  }

  // Starts argv inside ns (through "ip netns exec", which execs it, so the pid is the
  // program's own); output goes to logPath.
  pid_t Start(const std::string& ns, const std::vector<std::string>& argv,
              const std::string& logPath = "/dev/null", const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    if (!env.empty()) {
      all.push_back("env");
      all.insert(all.end(), env.begin(), env.end());
    }
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) processes_.push_back(pid);
    return pid;
  }

  // Waits for pid to end, at most timeout; kills it when it does not. True when it ended
  // by itself with status 0.
  static bool Wait(pid_t pid, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (r < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }

 private:
  static void Stop(pid_t pid) {
    if (kill(pid, 0) != 0) return;
    kill(pid, SIGTERM);
    if (!Wait(pid, std::chrono::seconds(3))) kill(pid, SIGKILL);
  }

  std::string prefix_;
  int links_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<pid_t> processes_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
