// Noticing that a file was saved again, by polling its size and modification time: portable,
// and what a save by any editor changes.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace zorulua {

struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // the file system's own clock ticks
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at a UTF-8 path; exists false when there is no such regular file.
FileStamp StampOf(const std::string& path);

// Reports a change once the file has held still for the settle time: an editor may save in
// several writes, or replace the file, which is gone for a moment meanwhile.
class FileChangeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  FileChangeWatch(const FileStamp& initial, Clock::time_point at, std::chrono::milliseconds settle)
      : reported_(initial), seen_(initial), since_(at), settle_(settle) {}

  // True once for each settled change since the last one reported; a missing file is never
  // a change (its next save is).
  bool Changed(const FileStamp& now, Clock::time_point at) {
    if (!(now == seen_)) {
      seen_ = now;
      since_ = at;
      return false;
    }
    if (!seen_.exists || seen_ == reported_ || at - since_ < settle_) return false;
    reported_ = seen_;
    return true;
  }

 private:
  FileStamp reported_, seen_;
  Clock::time_point since_;
  std::chrono::milliseconds settle_;
};

}  // namespace zorulua
