// Worker threads with an owner: every command that talks to the phone or waits on a dialog
// runs on a thread that some object started and joins before what the thread uses is gone.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zorulua {

class Workers {
 public:
  Workers() = default;
  // Requests stop and joins every thread still running.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts a thread that runs routine once; the stop token says when the owner wants it to
  // end. False when no thread could be started (the process is out of threads or memory) or
  // the owner has closed: the routine then never runs.
  bool StartWorker(std::function<void(std::stop_token)> routine);
  bool StartWorker(std::function<void()> routine);

  // From now on StartWorker refuses; every running routine's stop token is set and each thread is
  // joined. A routine blocked in a network call ends with that call's time-out; one that
  // starts another worker meanwhile is refused. Callable more than once; never from one of
  // these threads.
  void StopAndJoin();
  // Threads started and not yet joined (finished ones are joined at the next StartWorker),
  // the one waiting for the next routine included.
  std::size_t Count() const;

 private:
  struct Entry {
    std::atomic<bool> finished{false};
    std::jthread thread;
    std::function<void(std::stop_token)> next;  // handed over while the thread waits
  };
  void ReapFinishedLocked();
  void Run(Entry* self, std::function<void(std::stop_token)> routine, std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable handedOver_;
  bool closed_ = false;
  // A thread whose routine has returned waits here for the next one, so a click's command
  // does not wait for a thread's start (about a millisecond under Wine). One at most.
  Entry* waiting_ = nullptr;
  std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace zorulua
