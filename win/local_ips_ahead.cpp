#include "local_ips_ahead.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "net/local_ip.h"

namespace zorulua {
namespace {

// Joined at the process's end when never taken (the window was never made).
struct Ahead {
  std::thread thread;
  std::vector<std::string> list;
  ~Ahead() {
    if (thread.joinable()) thread.join();
  }
};

std::mutex gMutex;
Ahead gAhead;

}  // namespace

void ListLocalIpsAhead() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gAhead.thread.joinable()) return;
  // A thread that cannot be started leaves the list to the start-up itself.
  try {
    gAhead.thread = std::thread([] { gAhead.list = LocalIpList(); });
  } catch (const std::system_error&) {
  }
}

std::vector<std::string> TakeLocalIps() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gAhead.thread.joinable()) return LocalIpList();
  gAhead.thread.join();
  return std::move(gAhead.list);
}

}  // namespace zorulua
