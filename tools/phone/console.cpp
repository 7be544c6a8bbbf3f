#include "console.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "runner_protocol.h"

namespace phone {

namespace {
std::mutex consoleMutex;
int forwardFd = -1;
}  // namespace

void ForwardConsoleTo(int fd) { forwardFd = fd; }

void ConsoleLine(std::string_view text) {
  if (forwardFd >= 0) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    runner::WriteFrame(forwardFd, runner::kConsole, text);
    return;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::lock_guard<std::mutex> lock(consoleMutex);
  std::fputs(stamp, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string ConsoleSafe(std::string_view text, size_t maxBytes) {
  std::string out;
  bool cut = text.size() > maxBytes;
  if (cut) text = text.substr(0, maxBytes);
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += '\t';
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace phone
