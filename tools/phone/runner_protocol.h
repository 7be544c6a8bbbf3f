// How the simulator and a script's runner process talk. The runner writes frames to its
// report pipe: one kind byte, the payload's length in decimal, a line feed, the payload.
// The simulator writes one byte to the runner's control pipe to ask for a stop; closing it
// (the simulator died) asks the same.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace phone::runner {

inline constexpr int kControlFd = 3;
inline constexpr int kReportFd = 4;

enum Kind : char {
  kConsole = 'L',       // a console line, already made safe
  kStarted = 'S',       // the script compiled and runs
  kCompileError = 'C',  // payload: the compiler's message
  kNoState = 'N',       // payload: why no Lua state could be made
};

inline constexpr size_t kMaxFrame = 1 << 20;

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline bool WriteFrame(int fd, Kind kind, std::string_view payload) {
  if (payload.size() > kMaxFrame) payload = payload.substr(0, kMaxFrame);
  std::string frame(1, kind);
  frame += std::to_string(payload.size());
  frame += '\n';
  frame += payload;
  return WriteAll(fd, frame);
}

// Reads frames out of a byte stream as they arrive.
class FrameReader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // One whole frame, when there is one; false otherwise. `bad` turns true on bytes that are
  // no frame (then nothing more is read).
  bool Next(char& kind, std::string& payload, bool& bad) {
    bad = false;
    size_t nl = buffer_.find('\n');
    if (nl == std::string::npos) {
      bad = buffer_.size() > 32;
      return false;
    }
    if (nl < 2 || nl > 9) {
      bad = true;
      return false;
    }
    size_t len = 0;
    for (size_t i = 1; i < nl; ++i) {
      if (buffer_[i] < '0' || buffer_[i] > '9') {
        bad = true;
        return false;
      }
      len = len * 10 + static_cast<size_t>(buffer_[i] - '0');
    }
    if (len > kMaxFrame) {
      bad = true;
      return false;
    }
    if (buffer_.size() < nl + 1 + len) return false;
    kind = buffer_[0];
    payload = buffer_.substr(nl + 1, len);
    buffer_.erase(0, nl + 1 + len);
    return true;
  }

 private:
  std::string buffer_;
};

}  // namespace phone::runner
