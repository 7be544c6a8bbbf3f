#include "app/worker.h"

#include <system_error>
#include <utility>

namespace zorulua {

Workers::~Workers() { StopAndJoin(); }

void Workers::ReapFinishedLocked() {
  // A finished routine's thread is only leaving: joining it is a moment's wait.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::Run(Entry* self, std::function<void(std::stop_token)> routine, std::stop_token stop) {
  for (;;) {
    routine(stop);
    routine = nullptr;  // what it holds goes now, not at the next one's end
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || waiting_ || stop.stop_requested()) break;
    waiting_ = self;
    handedOver_.wait(lock, [&] { return self->next || closed_; });
    if (waiting_ == self) waiting_ = nullptr;
    if (!self->next) break;  // closed with nothing handed over
    routine = std::move(self->next);
    self->next = nullptr;
  }
  self->finished = true;
}

bool Workers::StartWorker(std::function<void(std::stop_token)> routine) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ReapFinishedLocked();
  if (Entry* idle = waiting_) {
    waiting_ = nullptr;
    idle->next = std::move(routine);
    handedOver_.notify_all();
    return true;
  }
  auto entry = std::make_unique<Entry>();
  Entry* self = entry.get();
  // A thread that cannot be started must not end the program from a click handler.
  try {
    entry->thread =
        std::jthread([this, self, routine = std::move(routine)](std::stop_token stop) mutable {
          Run(self, std::move(routine), std::move(stop));
        });
  } catch (const std::system_error&) {
    return false;
  }
  entries_.push_back(std::move(entry));
  return true;
}

bool Workers::StartWorker(std::function<void()> routine) {
  return StartWorker([routine = std::move(routine)](std::stop_token) { routine(); });
}

void Workers::StopAndJoin() {
  std::list<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    entries.swap(entries_);
    handedOver_.notify_all();  // the waiting thread leaves
  }
  for (auto& entry : entries) entry->thread.request_stop();
  // Joined outside the lock: a routine that tries to start another worker meanwhile is
  // refused instead of waiting for us.
  for (auto& entry : entries)
    if (entry->thread.joinable()) entry->thread.join();
}

std::size_t Workers::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace zorulua
