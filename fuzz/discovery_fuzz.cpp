// Random datagrams through the reply parser into the device rows: no crash, one row per
// distinct ip, rows in name order after every new one, the same rows when the replies are
// taken in batches, no sender making more than its share of rows for other addresses, and
// the two number readers agreeing with the C library on plain ASCII text.
#include <arpa/inet.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "phone/device_request.h"
#include "net/discovery_protocol.h"
#include "base/codecs.h"
#include "fuzz_check.h"

namespace {

bool Ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
}

void CheckNumberReaders(const std::string& s) {
  long long lead = zorulua::LeadingInteger(s);
  Check(lead >= INT_MIN && lead <= INT_MAX);
  if (!Ascii(s)) return;
  errno = 0;
  long long expected = std::strtoll(s.c_str(), nullptr, 10);
  expected = std::clamp<long long>(expected, INT_MIN, INT_MAX);
  Check(lead == expected);

  in_addr addr{};
  char back[INET_ADDRSTRLEN] = {};
  bool canonical = inet_pton(AF_INET, s.c_str(), &addr) == 1 &&
                   inet_ntop(AF_INET, &addr, back, sizeof back) && s == back;
  Check(zorulua::IsDottedIpv4(s) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zorulua::DeviceRows rows, batched;
  std::vector<zorulua::DiscoveryReply> batch;
  size_t batchRefused = 0;
  std::set<std::string> ips;
  std::map<std::string, size_t> madeBy;  // rows for other addresses, by sender
  while (in.remaining_bytes() > 0) {
    std::string datagram = in.ConsumeRandomLengthString(2048);
    // A few senders, so that one of them answering for many addresses happens.
    const std::string sender = "10.9.9." + std::to_string(datagram.size() % 3);
    CheckNumberReaders(datagram);
    zorulua::DiscoveryReply reply;
    bool parsed = zorulua::ParseDiscoveryReply(datagram, reply);
    reply.sender = sender;
    if (parsed) batch.push_back(reply);
    if (datagram.size() % 3 == 0) {  // batches of any length, from the input itself
      batchRefused += batched.ApplyAll(batch);
      batch.clear();
    }
    zorulua::DeviceRows::Change change = rows.ApplyDatagram(datagram, sender);
    // An "ip" longer than any address is no row; past the row limit new addresses are
    // refused; names are kept to their bound.
    const bool usable = parsed && reply.ip.size() <= zorulua::DeviceRows::kMaxIpBytes;
    Check(usable == (change != zorulua::DeviceRows::kIgnored));
    if (!usable) continue;
    CheckNumberReaders(reply.devname);
    const bool spoofing = reply.ip != sender;
    if (!ips.count(reply.ip) &&
        (ips.size() >= zorulua::DeviceRows::kMaxRows ||
         (spoofing && madeBy[sender] >= zorulua::DeviceRows::kMaxRowsPerSender))) {
      Check(change == zorulua::DeviceRows::kRefused);
      continue;
    }
    bool fresh = ips.insert(reply.ip).second;
    if (fresh && spoofing) ++madeBy[sender];
    Check(fresh == (change == zorulua::DeviceRows::kAdded));
    Check(rows.Rows().size() == ips.size());
    std::string name(zorulua::Utf8Prefix(reply.devname, zorulua::DeviceRows::kMaxNameBytes));
    if (name.size() < reply.devname.size()) name += "…";
    int at = rows.Find(reply.ip);
    Check(at >= 0 && rows.Rows()[at].name == name);
    if (change == zorulua::DeviceRows::kAdded) {
      const auto& r = rows.Rows();
      for (size_t i = 1; i < r.size(); ++i)
        Check(zorulua::LeadingInteger(r[i - 1].name) <= zorulua::LeadingInteger(r[i].name));
    }
  }
  batchRefused += batched.ApplyAll(batch);
  Check(batchRefused == rows.Refused() && batched.Rows().size() == rows.Rows().size());
  for (size_t i = 0; i < rows.Rows().size(); ++i)
    Check(batched.Rows()[i].ip == rows.Rows()[i].ip &&
          batched.Rows()[i].name == rows.Rows()[i].name &&
          batched.Rows()[i].sender == rows.Rows()[i].sender);
  return 0;
}
