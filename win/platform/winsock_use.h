// Winsock for one scope: WSAStartup on entry, WSACleanup on leaving when the start worked.
// Calls nest (Winsock counts them), so any function may hold one for its own sockets.
#pragma once
#include <winsock2.h>

namespace zorulua {

class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ok_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace zorulua
