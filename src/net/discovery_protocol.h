// The discovery conversation with the phones: the request the PC broadcasts, the replies
// the phones send back, and the list of devices that the replies build up.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorulua {

inline constexpr std::uint16_t kDiscoveryLocalPort = 22333;  // the PC waits here
inline constexpr std::uint16_t kDiscoveryPhonePort = 46953;  // the phones listen here
inline constexpr const char* kLimitedBroadcast = "255.255.255.255";

// {"ip":"<localIp>","port":<port>}: no white space, no terminator, the address inserted as it
// is (it is our own dotted-decimal address, never outside input).
std::string DiscoveryRequest(const std::string& localIp, std::uint16_t port = kDiscoveryLocalPort);

struct DiscoveryReply {
  std::string ip;       // "" when the member is missing
  std::string devname;  // "" when the member is missing
  // The address the datagram came from ("" when not known). The row's address stays the
  // reply's "ip", as the phones expect; the sender only shows when it differs from it, and
  // bounds how many rows one host can make.
  std::string sender = {};
};

// Reads one datagram as UTF-8 JSON. False (reply untouched) for anything that is not JSON,
// and for JSON null; members are read as text (numbers in their shortest form).
bool ParseDiscoveryReply(const std::string& datagram, DiscoveryReply& reply);

// The integer a text begins with, read as the platform's text-to-integer conversion reads
// it: leading white space skipped (the ideographic space too), one optional sign, then
// decimal digits up to the first other character; full-width signs and digits count as
// their ASCII forms. No digit: 0. Saturates at the 32-bit limits.
long long LeadingInteger(const std::string& text);

struct DeviceRow {
  std::string name;         // column "设备名", as the phone sent it (within kMaxNameBytes)
  std::string ip;           // column "IP"
  std::string sender = {};  // who sent the reply that named the row last ("" when not known)
};

// What the list shows of a row's name: invisible and reordering characters written out
// (VisibleText), and, when the reply came from another address than its "ip", that address
// behind it: "ph1 (发自 10.0.0.9)". Any host can answer for any address; this is what lets
// the user see it.
std::string DeviceRowLabel(const DeviceRow& row);

// The rows of the device list. A row is keyed by its "IP" text, byte for byte: a reply for a
// known ip replaces that row's name in place; a reply for a new ip goes into its place in the
// order of the leading integers of the names, after the rows with the same number (so the
// rows stay as a stable sort of them in arrival order would leave them).
//
// Bounds against a flood of replies: at most kMaxRows rows (later new addresses are counted
// in Refused() and left out), names kept to kMaxNameBytes (then "…"), and an "ip" longer
// than kMaxIpBytes, which can be no address, is ignored. One sender can make at most
// kMaxRowsPerSender rows for addresses other than its own (a phone answers for itself; a
// host that answers for many is spoofing): its further new ones are refused as well.
class DeviceRows {
 public:
  enum Change { kIgnored, kUpdated, kAdded, kRefused };
  static constexpr size_t kMaxRows = 1024;
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxIpBytes = 64;
  static constexpr size_t kMaxRowsPerSender = 4;

  // index, when given, receives the row's index for kUpdated and kAdded; -1 for kAdded when
  // the new row re-sorted rows that a rename had put out of order.
  Change Apply(const DiscoveryReply& reply, int* index = nullptr);
  // Parses the datagram first; kIgnored when it is not JSON or is null.
  Change ApplyDatagram(const std::string& datagram, const std::string& sender = {},
                       int* index = nullptr);
  // The replies of one batch, leaving the rows exactly as Apply on each in turn would: a
  // burst of k new phones is placed in one merge, O(rows + k log k), not k inserts of
  // O(rows) each. Returns how many were refused.
  size_t ApplyAll(const std::vector<DiscoveryReply>& replies);
  void Clear() {
    rows_.clear();
    ips_.clear();
    madeBy_.clear();
    refused_ = 0;
    refusedBySender_ = 0;
    lastRefusedSender_.clear();
    sorted_ = true;
  }
  size_t Refused() const { return refused_; }
  // Of those, the ones refused because their sender had made its kMaxRowsPerSender rows for
  // other addresses, and the last such sender.
  size_t RefusedBySender() const { return refusedBySender_; }
  const std::string& LastRefusedSender() const { return lastRefusedSender_; }
  const std::vector<DeviceRow>& Rows() const { return rows_; }
  int Find(const std::string& ip) const;  // index, or -1

 private:
  // The name as a row keeps it: cut to kMaxNameBytes.
  static std::string KeptName(const std::string& devname);
  // Puts the waiting new rows (in arrival order) into their places among the sorted rows.
  void Place(std::vector<DeviceRow>& waiting);
  // Whether a new row for this reply is over a bound; counts it as refused then.
  bool RefuseNew(const DiscoveryReply& reply, size_t waiting);
  // Counts the new row against its sender (rows for the sender's own address do not count).
  void CountNew(const DiscoveryReply& reply);

  std::vector<DeviceRow> rows_;
  std::unordered_set<std::string> ips_;             // every row's ip: a new one needs no search
  std::unordered_map<std::string, size_t> madeBy_;  // rows for other addresses, by sender
  size_t refused_ = 0;
  size_t refusedBySender_ = 0;
  std::string lastRefusedSender_;
  bool sorted_ = true;  // rows_ in the order of their names' numbers
};

}  // namespace zorulua
