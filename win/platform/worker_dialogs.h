// Dialogs that workers show (a warning's message box, the open-file dialog) hold their
// thread until the user answers; the toolbar's end must join those threads, so it closes
// their dialogs first.
#pragma once
#include <windows.h>

#include <mutex>
#include <set>

namespace zorulua {

class WorkerDialogs {
 public:
  // Marks the calling thread as about to show a dialog; false once closing has begun (the
  // dialog is then not shown at all).
  bool Enter();
  void Leave();
  // From now on Enter refuses; each registered thread's windows are asked to close.
  void CloseAll();
  bool Any() const;

  // Enter and Leave for one dialog; Shown() says whether it may be shown.
  class Scope {
   public:
    explicit Scope(WorkerDialogs& dialogs) : dialogs_(dialogs), entered_(dialogs.Enter()) {}
    ~Scope() {
      if (entered_) dialogs_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool Shown() const { return entered_; }

   private:
    WorkerDialogs& dialogs_;
    bool entered_;
  };

 private:
  mutable std::mutex mutex_;
  bool closing_ = false;
  std::multiset<DWORD> threads_;
};

}  // namespace zorulua
