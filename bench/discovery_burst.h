// The discovery replies that the device-list benchmarks send: reply i names a phone of its
// own (127.1.x.y, never a real host: loopback) with a name whose leading number scatters the
// rows over the list's order.
#pragma once
#include <string>

inline std::string BurstReply(int i) {
  return R"({"ip":"127.1.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
         R"(","devname":")" + std::to_string((i * 7919) % 1000) + " 号机\"}";
}
