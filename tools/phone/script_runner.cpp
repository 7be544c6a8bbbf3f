/*
 * Launches the runner program as a child process, once per syntax check and once per script, and
 * talks to it over pipes. CheckSyntax is self-contained: it feeds the source in, collects the
 * answer and reaps the process itself. Start instead hands the process to a thread running Follow,
 * which reads the frames, records the first answer in the shared Child and reaps the process at
 * the end. Start and Stop wait on changed_ for what Follow records under mutex_. The reaped flag
 * decides whether a script counts as running and whether its pid may still be signalled.
 */
#include "script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"
#include "runner_protocol.h"

extern char** environ;

namespace phone {

namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends sit above the runner's fixed descriptors (so that putting them in place
// never meets one of them), closed on exec in this process.
bool Pipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // The duplicate takes the lowest free number from 10 up, so raw ends 3 and 4 may become 10 and
    // 11.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  return true;
}

// Starts the runner with `dups` (from, to) in place and stdin from /dev/null unless one of
// them is 0; -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& dups,
            std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool stdinGiven = false;
  for (const auto& [from, to] : dups) {
    // The copy made by dup2 lacks close-on-exec, so the runner keeps `to` while the original pipe
    // end closes at exec.
    posix_spawn_file_actions_adddup2(&actions, from, to);
    stdinGiven = stdinGiven || to == 0;
  }
  // A phone has no console to read from.
  if (!stdinGiven) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until posix_spawn returns and must
  // hold at least the program path.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    error = "cannot start " + args[0] + ": " + std::strerror(r);
    return -1;
  }
  return pid;
}

std::string EndedHow(int status) {
  if (WIFSIGNALED(status)) return "by signal " + std::to_string(WTERMSIG(status));
  return "with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// Shared by the follower thread and the callers. The pid, name and descriptors are set before the
// thread starts; state and message change under the runner's mutex.
struct ScriptRunner::Child {
  pid_t pid = -1;
  std::string name;
  int control = -1;  // write end: one byte asks for a stop
  int report = -1;   // read end of the runner's frames
  enum class State { kPending, kStarted, kCompileError, kNoState } state = State::kPending;
  std::string message;
  bool reaped = false;     // under the runner's mutex: once true, pid is no longer ours
  bool stopAsked = false;  // under the runner's mutex
  bool killed = false;     // under the runner's mutex
  Clock::time_point started = Clock::now();
  Clock::time_point stopAt;
};

ScriptRunner::~ScriptRunner() {
  bool ended;
  Stop(std::chrono::milliseconds(2000), ended);
  std::thread follower;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The join happens without the mutex because Follow needs it to mark the process reaped.
    follower = std::move(follower_);
  }
  if (follower.joinable()) follower.join();
}

bool ScriptRunner::CheckSyntax(std::string_view source, std::string_view chunkName,
                               std::string& error) {
  int in[2], out[2];
  if (!Pipe(in)) {
    error = "cannot start the syntax check";
    return false;
  }
  if (!Pipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    error = "cannot start the syntax check";
    return false;
  }
  // This process's copies of the runner's ends are closed next; holding out[1] open would keep the
  // read below from seeing end of file.
  pid_t pid =
      Spawn({env_.runnerPath, "--check", std::string(chunkName)}, {{in[0], 0}, {out[1], 1}}, error);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string output;
  size_t sent = 0;
  bool writing = true;
  if (source.empty()) {
    ::close(in[1]);
    writing = false;
  }
  // The compiler reads the whole text before it answers; the bound is for a runner that
  // does neither.
  auto until = Clock::now() + std::chrono::seconds(30);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Both directions share one poll, since a runner blocked on a full output pipe would stop
    // reading the source. A descriptor of -1 makes poll skip the entry.
    pollfd p[2] = {{out[0], POLLIN, 0}, {writing ? in[1] : -1, POLLOUT, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], source.data() + sent, source.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      // Closing the pipe is what tells the runner the text is complete. A full pipe (EAGAIN) or an
      // interrupted write just goes round again.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == source.size()) {
        ::close(in[1]);
        writing = false;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Output beyond the cap is still read but dropped, so the runner does not block on it. The
      // test precedes the append: 65,535 bytes can grow to 69,631.
      if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
    }
  }
  if (writing) ::close(in[1]);
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Status 1 means the runner's output is the error text; a signal or another status is a failure
  // of the check itself.
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    error = output;
  } else {
    error = timedOut ? "the syntax check took too long"
                     : "the syntax check failed (the runner "
                       "ended " +
                           EndedHow(status) + ")";
  }
  return false;
}

ScriptRunner::Launch ScriptRunner::Start(const std::string& name, std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (child_ && !child_->reaped) return Launch::kAlreadyRunning;
  // Joining with the mutex held cannot deadlock: Follow sets reaped under the same mutex and does
  // not take it again. Assigning to a thread that is still joinable would terminate the program.
  if (follower_.joinable()) follower_.join();  // the former script's, which has ended

  int control[2], report[2];
  if (!Pipe(control)) {
    error = "no pipe for the runner";
    return Launch::kNoState;
  }
  if (!Pipe(report)) {
    ::close(control[0]);
    ::close(control[1]);
    error = "no pipe for the runner";
    return Launch::kNoState;
  }
  // The limit goes over in MiB: the default 1 << 30 bytes becomes 1024.
  std::vector<std::string> args = {env_.runnerPath,
                                   "--run",
                                   name,
                                   "--script-dir",
                                   env_.scriptDir,
                                   "--memory-limit",
                                   std::to_string(env_.memoryLimit >> 20)};
  if (!env_.builtinHttp) args.push_back("--no-http");
  if (!env_.socketModules) args.push_back("--no-socket");
  if (!env_.postKeepAlive) args.push_back("--post-close");
  if (!env_.postSource.empty()) {
    args.push_back("--post-source");
    args.push_back(env_.postSource);
  }
  pid_t pid =
      Spawn(args, {{control[0], runner::kControlFd}, {report[1], runner::kReportFd}}, error);
  ::close(control[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(control[1]);
    ::close(report[0]);
    return Launch::kNoState;
  }
  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->name = name;
  child->control = control[1];
  child->report = report[0];
  child_ = child;
  follower_ = std::thread([this, child] { Follow(child); });

  // Waiting releases the mutex, which Follow needs to record the answer. Testing reaped as well
  // ends the wait early when the runner dies without answering.
  bool answered = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return child->state != Child::State::kPending || child->reaped;
  });
  if (!answered) {
    ::kill(pid, SIGKILL);
    child->killed = true;
    error = "the script's runner did not answer";
    return Launch::kNoState;
  }
  switch (child->state) {
    case Child::State::kStarted:
      return Launch::kStarted;
    case Child::State::kCompileError:
      error = child->message;
      break;
    case Child::State::kNoState:
      error = child->message;
      break;
    case Child::State::kPending:
      error = "the script's runner ended before the script started";
      break;
  }
  // It ends by itself right after its answer; until then it counts as not running.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return child->reaped; });
  if (!child->reaped) {
    ::kill(pid, SIGKILL);
    child->killed = true;
  }
  return child->state == Child::State::kCompileError ? Launch::kCompileError : Launch::kNoState;
}

// The runner's frames until its end, then its reaping: on a thread of its own per script.
void ScriptRunner::Follow(std::shared_ptr<Child> child) {
  runner::FrameReader reader;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child->report, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
    char kind;
    std::string payload;
    bool bad = false;
    while (reader.Next(kind, payload, bad)) {
      if (kind == runner::kConsole) {
        ConsoleLine(payload);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first such frame decides; a kind other than kStarted or kCompileError counts as
      // kNoState.
      if (child->state == Child::State::kPending) {
        child->state = kind == runner::kStarted        ? Child::State::kStarted
                       : kind == runner::kCompileError ? Child::State::kCompileError
                                                       : Child::State::kNoState;
        child->message = payload;
      }
      changed_.notify_all();
    }
    if (bad) break;  // not the runner talking: what it says is no longer read
  }
  ::close(child->report);
  // Reaped under the lock, so that a kill under the lock never meets a pid that is gone.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the process unreaped. The mutex is not held meanwhile, so
  // Stop can still get in to ask or kill.
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  child->reaped = true;
  ::close(child->control);
  // A script that never started gets no line here, as Start returns its error. The killed flag is
  // tested first because the status would otherwise read as a signal; exit status 0 prints
  // nothing.
  if (child->state == Child::State::kStarted) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - child->started)
                  .count();
    const std::string who = "script " + ConsoleSafe(child->name);
    if (child->killed) {
      ConsoleLine(who + ": stopped after " + std::to_string(ms) +
                  " ms (its process was ended: it had not stopped " +
                  std::to_string(kGrace.count()) + " ms after the stop)");
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ConsoleLine(who + ": error: the script's runner ended " + EndedHow(status));
    }
  }
  changed_.notify_all();
}

bool ScriptRunner::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return child_ && !child_->reaped;
}

std::string ScriptRunner::RunningName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return child_ && !child_->reaped ? child_->name : std::string();
}

bool ScriptRunner::Stop(std::chrono::milliseconds wait, bool& ended) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended = false;
  if (!child_ || child_->reaped) return false;
  std::shared_ptr<Child> child = child_;
  auto until = Clock::now() + wait;
  // Repeated calls share the first request and its time, so a later Stop does not restart the
  // grace.
  if (!child->stopAsked) {
    child->stopAsked = true;
    child->stopAt = Clock::now();
    ConsoleLine("script " + ConsoleSafe(child->name) + ": stop requested");
    // Follow closes this descriptor only under the mutex, together with setting reaped, so it is
    // still open here.
    runner::WriteAll(child->control, "s");
  }
  // A first Stop with a wait of 100 ms gives up at 100 ms without killing. A second one 450 ms
  // after the first finds the 400 ms grace over and kills at once.
  auto graceEnd = std::min(until, child->stopAt + kGrace);
  changed_.wait_until(lock, graceEnd, [&] { return child->reaped; });
  if (!child->reaped && !child->killed && Clock::now() >= child->stopAt + kGrace) {
    ::kill(child->pid, SIGKILL);
    child->killed = true;
  }
  // Uses what is left of the wait: of 2000 ms, about 1600 ms remain after a kill for Follow to
  // reap the process.
  ended = changed_.wait_until(lock, until, [&] { return child->reaped; });
  return true;
}

}  // namespace phone
