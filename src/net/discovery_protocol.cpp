#include "net/discovery_protocol.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "base/json_object.h"

namespace zorulua {

std::string DiscoveryRequest(const std::string& localIp, std::uint16_t port) {
  return "{\"ip\":\"" + localIp + "\",\"port\":" + std::to_string(port) + "}";
}

namespace {

// A member as text: strings as they are, other values in their JSON form, null and absent
// as nothing at all.
std::string MemberText(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return "";
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

bool ParseDiscoveryReply(const std::string& datagram, DiscoveryReply& reply) {
  // Any host on the LAN can send this: nesting beyond the bound is refused before anything
  // walks the tree (the member text below is written by recursion).
  if (!JsonDepthWithin(datagram)) return false;
  // Invalid sequences become U+FFFD first, so a stray byte in a name does not lose the reply.
  nlohmann::json doc = nlohmann::json::parse(Utf8Text(datagram), nullptr, false);
  if (doc.is_discarded() || doc.is_null()) return false;
  reply.ip = MemberText(doc, "ip");
  reply.devname = MemberText(doc, "devname");
  return true;
}

namespace {

// One character of the text: its ASCII meaning when it is ASCII or a full-width form, and
// how many bytes it took. Full-width forms U+FF01..U+FF5E are EF BC 81 .. EF BD 9E in UTF-8;
// the ideographic space U+3000 is E3 80 80.
char AsciiForm(const std::string& s, size_t i, size_t& length) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  length = 1;
  if (c < 0x80) return static_cast<char>(c);
  if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
      (unsigned char)s[i + 2] == 0x80) {
    length = 3;
    return ' ';
  }
  if (c == 0xEF && i + 2 < s.size()) {
    unsigned char c1 = s[i + 1], c2 = s[i + 2];
    unsigned code = 0;
    if (c1 == 0xBC && c2 >= 0x81 && c2 <= 0xBF) code = 0xFF00 + (c2 - 0x80);
    if (c1 == 0xBD && c2 >= 0x80 && c2 <= 0x9E) code = 0xFF40 + (c2 - 0x80);
    if (code) {
      length = 3;
      return static_cast<char>(code - 0xFF00 + 0x20);
    }
  }
  return '\x7f';  // anything else: not a space, sign or digit
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

long long LeadingInteger(const std::string& text) {
  size_t i = 0, n = 0;
  char c = 0;
  while (i < text.size() && IsSpace(c = AsciiForm(text, i, n))) i += n;
  bool negative = false;
  if (i < text.size() && (c == '+' || c == '-')) {
    negative = c == '-';
    i += n;
  }
  long long value = 0;
  while (i < text.size() && (c = AsciiForm(text, i, n)) >= '0' && c <= '9') {
    value = std::min<long long>(value * 10 + (c - '0'), 1LL + INT_MAX);
    i += n;
  }
  if (negative) value = -value;
  return std::clamp<long long>(value, INT_MIN, INT_MAX);
}

std::string DeviceRowLabel(const DeviceRow& row) {
  std::string label = VisibleText(row.name);
  if (!row.sender.empty() && row.sender != row.ip) label += " (发自 " + row.sender + ")";
  return label;
}

bool DeviceRows::RefuseNew(const DiscoveryReply& reply, size_t waiting) {
  bool over = rows_.size() + waiting >= kMaxRows;
  if (!over && !reply.sender.empty() && reply.sender != reply.ip) {
    auto it = madeBy_.find(reply.sender);
    if (it != madeBy_.end() && it->second >= kMaxRowsPerSender) {
      over = true;
      ++refusedBySender_;
      lastRefusedSender_ = reply.sender;
    }
  }
  if (over) ++refused_;
  return over;
}

void DeviceRows::CountNew(const DiscoveryReply& reply) {
  ips_.insert(reply.ip);
  if (!reply.sender.empty() && reply.sender != reply.ip) ++madeBy_[reply.sender];
}

int DeviceRows::Find(const std::string& ip) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].ip == ip) return static_cast<int>(i);
  return -1;
}

std::string DeviceRows::KeptName(const std::string& devname) {
  std::string name(Utf8Prefix(devname, kMaxNameBytes));
  if (name.size() < devname.size()) name += "…";
  return name;
}

namespace {

bool ByNumber(const DeviceRow& a, const DeviceRow& b) {
  return LeadingInteger(a.name) < LeadingInteger(b.name);
}

}  // namespace

DeviceRows::Change DeviceRows::Apply(const DiscoveryReply& reply, int* index) {
  if (reply.ip.size() > kMaxIpBytes) return kIgnored;
  std::string name = KeptName(reply.devname);
  int at = ips_.count(reply.ip) ? Find(reply.ip) : -1;
  if (at >= 0) {
    rows_[at].name = name;  // a new name does not move the row
    rows_[at].sender = reply.sender;
    const long long key = LeadingInteger(name);
    if ((at > 0 && LeadingInteger(rows_[at - 1].name) > key) ||
        (at + 1 < static_cast<int>(rows_.size()) && key > LeadingInteger(rows_[at + 1].name)))
      sorted_ = false;
    if (index) *index = at;
    return kUpdated;
  }
  if (RefuseNew(reply, 0)) return kRefused;
  CountNew(reply);
  if (!sorted_) {
    // A renamed row broke the order: the next new row sorts them all again, as the list
    // always did.
    rows_.push_back({name, reply.ip, reply.sender});
    std::stable_sort(rows_.begin(), rows_.end(), ByNumber);
    sorted_ = true;
    if (index) *index = -1;
    return kAdded;
  }
  const long long key = LeadingInteger(name);
  auto place = std::upper_bound(
      rows_.begin(), rows_.end(), key,
      [](long long k, const DeviceRow& row) { return k < LeadingInteger(row.name); });
  at = static_cast<int>(place - rows_.begin());
  rows_.insert(place, {name, reply.ip, reply.sender});
  if (index) *index = at;
  return kAdded;
}

void DeviceRows::Place(std::vector<DeviceRow>& waiting) {
  if (waiting.empty()) return;
  // Each new row after the rows of its number, the new ones among themselves in arrival
  // order: a stable sort of them, then a merge that takes the older row first on a tie.
  std::stable_sort(waiting.begin(), waiting.end(), ByNumber);
  std::vector<DeviceRow> merged;
  merged.reserve(rows_.size() + waiting.size());
  std::merge(std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()),
             std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()),
             std::back_inserter(merged), ByNumber);
  rows_ = std::move(merged);
  waiting.clear();
}

size_t DeviceRows::ApplyAll(const std::vector<DiscoveryReply>& replies) {
  const size_t refusedBefore = refused_;
  // New rows wait here until something needs the rows in their final places: a rename that
  // changes a row's number (it decides whether the order broke, next to its neighbours).
  std::vector<DeviceRow> waiting;
  std::unordered_map<std::string, size_t> waitingAt;
  for (const DiscoveryReply& reply : replies) {
    if (reply.ip.size() > kMaxIpBytes) continue;
    if (auto w = waitingAt.find(reply.ip); w != waitingAt.end()) {
      DeviceRow& row = waiting[w->second];
      std::string name = KeptName(reply.devname);
      if (LeadingInteger(name) == LeadingInteger(row.name)) {
        row.name = std::move(name);  // same number: the same place, the order as it was
        row.sender = reply.sender;
        continue;
      }
    } else if (!ips_.count(reply.ip)) {
      if (sorted_) {
        if (RefuseNew(reply, waiting.size())) continue;
        CountNew(reply);
        waitingAt.emplace(reply.ip, waiting.size());
        waiting.push_back({KeptName(reply.devname), reply.ip, reply.sender});
        continue;
      }
    } else if (const int at = Find(reply.ip);
               LeadingInteger(KeptName(reply.devname)) == LeadingInteger(rows_[at].name)) {
      rows_[at].name = KeptName(reply.devname);
      rows_[at].sender = reply.sender;
      continue;
    }
    // Anything else as Apply takes it, with the rows in their places first.
    if (!waiting.empty()) {
      Place(waiting);
      waitingAt.clear();
    }
    Apply(reply);
  }
  Place(waiting);
  return refused_ - refusedBefore;
}

DeviceRows::Change DeviceRows::ApplyDatagram(const std::string& datagram, const std::string& sender,
                                             int* index) {
  DiscoveryReply reply;
  if (!ParseDiscoveryReply(datagram, reply)) return kIgnored;
  reply.sender = sender;
  return Apply(reply, index);
}

}  // namespace zorulua
