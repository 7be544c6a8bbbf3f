// Child processes for the Linux tests: started with stdout and stderr going to one file,
// read back as text or line by line while they run, signalled, and waited for with a
// bound. Whatever still runs when the object goes is stopped (SIGTERM, then SIGKILL).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class ChildProcess {
 public:
  // argv[0] is a path, or a name looked up on PATH. Without an outputPath the output goes to
  // a temporary file of the object's own, removed with it. A file rather than a pipe: a
  // program that leaves a daemon behind (wine) cannot hold the reading side up.
  explicit ChildProcess(const std::vector<std::string>& argv, std::string outputPath = "")
      : outputPath_(std::move(outputPath)) {
    if (outputPath_.empty()) {
      char name[] = "/tmp/zorulua-child-XXXXXX";
      int fd = mkstemp(name);
      if (fd >= 0) close(fd);
      outputPath_ = name;
      ownFile_ = true;
    }
    // Everything the child needs is made before the fork: a multithreaded parent's child
    // may only make async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* path = outputPath_.c_str();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~ChildProcess() {
    Terminate();
    if (ownFile_) unlink(outputPath_.c_str());
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  void Signal(int sig) {
    if (pid_ > 0 && !Reap(false)) kill(pid_, sig);
  }

  // The exit code, or -1 when it has not ended within timeoutMs (or died by a signal).
  int Wait(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Reap(false)) {
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // SIGTERM, then a bounded wait for the end; the exit code, 128 + the signal that ended
  // it, or -1 when it had to be killed.
  int Terminate(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (pid_ <= 0) return -1;
    if (!Reap(false)) {
      kill(pid_, SIGTERM);
      Wait(static_cast<int>(wait.count()));
      if (!Reap(false)) {
        kill(pid_, SIGKILL);
        Reap(true);
        killed_ = true;
      }
    }
    if (killed_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  // Everything it wrote so far.
  std::string Output() const {
    std::ifstream in(outputPath_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the output holds text; true when it came within timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The lines written so far; one still being written counts once the process has ended.
  std::vector<std::string> Lines() {
    const bool ended = Reap(false);
    std::string text = Output();
    if (!ended) text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return SplitLines(text);
  }
  size_t LineCount() { return Lines().size(); }

  // The first line holding `part` (counted from line `from`), waiting up to timeout; nothing
  // when the time is up or the process ended without writing it.
  std::optional<std::string> WaitForLine(
      const std::string& part, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
      size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool ended = Reap(false);
      std::vector<std::string> lines = Lines();
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return lines[i];
      if (ended || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // True once the process has ended (and was waited for, now or before).
  bool Reap(bool block) {
    if (reaped_ || pid_ <= 0) return reaped_;
    if (waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  std::string outputPath_;
  bool ownFile_ = false;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int status_ = 0;
};

}  // namespace testsupport
