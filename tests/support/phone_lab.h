// A lab of network namespaces as a user's office or home network: one PC, up to 64 phones on
// a bridge, and between them a radio link with the faults of a real Wi-Fi (delay, jitter,
// loss, duplication, reordering, drops), which this kernel cannot give (no netem). The link
// is a relay thread between two tun devices: "wlan0" in the PC's namespace and "air0" in
// the namespace that holds the bridge, which routes between them and answers the phones'
// ARP for the PC (proxy ARP), so PC and phones share one subnet as on a real LAN.
//
//   PC ns: wlan0 10.78.0.1/16 (tun) <- relay -> air ns: air0 (tun), br0 10.78.0.254/16
//   phone k (1..N) ns: eth0 10.78.1.k/16, a port of br0
//
// A /16, so that the PC and its phones share a subnet but not a /24: the address facing a
// phone must come from the adapter's own netmask.
//
// Everything is made by the lab and removed with it (processes first, then the relay, then
// the namespaces). Needs root and /dev/net/tun: Usable() says why not, for a clean skip.
#pragma once
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"

namespace testsupport {

// What the radio link does to each packet, the same in both directions.
struct LinkShape {
  int delayMs = 0;         // one way
  int jitterMs = 0;        // each packet's delay is delayMs ± jitterMs, uniform
  double loss = 0;         // share of packets dropped
  double duplication = 0;  // share of packets sent twice (each copy its own delay)
  double reordering = 0;   // share of packets held back one more delayMs + jitterMs
  bool down = false;       // every packet dropped: the phone out of the Wi-Fi
  static LinkShape Clean() { return {}; }
  // The lossy Wi-Fi of a busy office: 100 ± 50 ms each way, 5 % loss, 1 % duplication.
  static LinkShape Lossy(double loss = 0.05) { return {100, 50, loss, 0.01, 0.02, false}; }
};

// Packets between two tun devices, shaped on the way. The fds are opened by threads that
// entered the devices' namespaces; the relay itself runs on a thread of its own.
class LinkRelay {
 public:
  LinkRelay(int fdA, int fdB, unsigned seed) : fd_{fdA, fdB}, random_(seed) {
    thread_ = std::thread([this] { Relay(); });
  }
  ~LinkRelay() {
    stop_ = true;
    thread_.join();
    close(fd_[0]);
    close(fd_[1]);
  }
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  void Shape(const LinkShape& shape) {
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ = shape;
  }
  LinkShape Shape() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shape_;
  }
  // Packets relayed, and dropped (loss or down), since the start.
  long Relayed() const { return relayed_; }
  long Dropped() const { return dropped_; }
  // Every packet's fate from now on, one line each, to path (the relay's view of a run that
  // failed: which segments were lost, held, sent twice).
  void Trace(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.open(path, std::ios::trunc);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    long order;  // keeps packets due at the same instant in arrival order
    int to;
    std::string bytes;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  void Take(int from) {
    char buffer[65536];
    const ssize_t n = read(fd_[from], buffer, sizeof buffer);
    if (n <= 0) return;
    const LinkShape shape = Shape();
    const std::string packet(buffer, static_cast<std::size_t>(n));
    std::uniform_real_distribution<double> unit(0, 1);
    if (shape.down || unit(random_) < shape.loss) {
      ++dropped_;
      Note(from, packet, "lost");
      return;
    }
    const int copies = unit(random_) < shape.duplication ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      std::uniform_int_distribution<int> jitter(-shape.jitterMs, shape.jitterMs);
      int delay = std::max(0, shape.delayMs + jitter(random_));
      if (unit(random_) < shape.reordering) delay += shape.delayMs + shape.jitterMs;
      held_.push({Clock::now() + std::chrono::milliseconds(delay), order_++, 1 - from, packet});
      Note(from, packet, (c ? "copy +" : "held +") + std::to_string(delay));
    }
  }

  // "t=ms up|down src > dst flags seq len fate" for TCP, the protocol number otherwise.
  void Note(int from, const std::string& p, const std::string& fate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!trace_.is_open()) return;
    trace_ << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count()
           << (from == 0 ? " up " : " down ");
    if (p.size() < 20 || (static_cast<unsigned char>(p[0]) >> 4) != 4) {
      trace_ << p.size() << " bytes, not IPv4 " << fate << '\n';
      return;
    }
    auto byte = [&](std::size_t i) { return i < p.size() ? static_cast<unsigned char>(p[i]) : 0u; };
    auto be16 = [&](std::size_t i) { return byte(i) << 8 | byte(i + 1); };
    auto be32 = [&](std::size_t i) {
      return static_cast<unsigned long>(be16(i)) << 16 | be16(i + 2);
    };
    const std::size_t ihl = (byte(0) & 15u) * 4;
    trace_ << byte(12) << '.' << byte(13) << '.' << byte(14) << '.' << byte(15) << ':' << be16(ihl)
           << " > " << byte(16) << '.' << byte(17) << '.' << byte(18) << '.' << byte(19) << ':'
           << be16(ihl + 2);
    if (byte(9) == 6) {
      const unsigned flags = byte(ihl + 13);
      const std::size_t headers = ihl + (byte(ihl + 12) >> 4) * 4u;
      const std::size_t payload = p.size() > headers ? p.size() - headers : 0;
      trace_ << ' ' << (flags & 2 ? "S" : "") << (flags & 1 ? "F" : "") << (flags & 4 ? "R" : "")
             << (flags & 8 ? "P" : "") << (flags & 16 ? "." : "") << " seq " << be32(ihl + 4)
             << " ack " << be32(ihl + 8) << " len " << payload;
    } else {
      trace_ << " proto " << byte(9);
    }
    trace_ << ' ' << fate << '\n';
  }

  void Relay() {
    while (!stop_) {
      const auto now = Clock::now();
      while (!held_.empty() && held_.top().due <= now) {
        const Held& h = held_.top();
        if (write(fd_[h.to], h.bytes.data(), h.bytes.size()) > 0) ++relayed_;
        held_.pop();
      }
      // Woken for the next due packet, and at least every 20 ms to see the stop.
      int wait = 20;
      if (!held_.empty())
        wait = static_cast<int>(std::clamp<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().due - now).count(), 0,
            20));
      pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      if (poll(p, 2, wait) <= 0) continue;
      for (int i = 0; i < 2; ++i)
        if (p[i].revents & POLLIN) Take(i);
    }
  }

  int fd_[2];
  std::mt19937 random_;
  mutable std::mutex mutex_;
  LinkShape shape_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
  long order_ = 0;
  std::atomic<long> relayed_{0}, dropped_{0};
  std::ofstream trace_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PhoneLab : public PrivateNet {
 public:
  static constexpr int kMaxPhones = 64;

  // Root and a tun device are needed; "" when the lab can be built, else why not.
  static std::string Unusable() {
    if (!IsRoot()) return "needs root for the namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (!Sh("ip netns list")) return "no ip netns";
    return "";
  }

  struct Options {
    int phones = 1;
    LinkShape shape;
    // A second adapter of the PC that leads nowhere near the phones (a VPN, a virtual
    // switch), vpn0 10.79.0.1/24, listed before wlan0 as the first one the platform names.
    bool secondAdapter = false;
    unsigned seed = 1;
  };

  explicit PhoneLab(const Options& options)
      : PrivateNet(kKind), phones_(std::clamp(options.phones, 0, kMaxPhones)) {
    RemoveStaleLabs();
    pc_ = Host("pc");
    air_ = Host("air");
    if (pc_.empty() || air_.empty()) return;
    if (options.secondAdapter) {
      const std::string far = Host("far");
      // Made inside the PC's namespace, so that its index there comes before wlan0's.
      if (far.empty() ||
          !Sh("ip -n " + pc_ + " link add vpn0 type veth peer name eth0 netns " + far) ||
          !Up(pc_, "vpn0", SecondIp() + "/24") || !Up(far, "eth0", "10.79.0.2/24"))
        return;
    }
    const LinkShape shape = options.shape;
    const unsigned seed = options.seed;
    const int pcTun = OpenTun(pc_, "wlan0"), airTun = OpenTun(air_, "air0");
    if (pcTun < 0 || airTun < 0) {
      if (pcTun >= 0) close(pcTun);
      if (airTun >= 0) close(airTun);
      return;
    }
    relay_ = std::make_unique<LinkRelay>(pcTun, airTun, seed);
    relay_->Shape(shape);
    ok_ = Up(pc_, "wlan0", PcIp() + "/16") && Sh("ip -n " + air_ + " link set air0 up") &&
          Sh("ip -n " + air_ + " route add " + PcIp() + "/32 dev air0") &&
          Bridge(air_, "br0", "10.78.0.254/16") &&
          Sh("ip netns exec " + air_ + " sysctl -qw net.ipv4.ip_forward=1") &&
          Sh("ip netns exec " + air_ + " sysctl -qw net.ipv4.conf.br0.proxy_arp=1");
    for (int k = 1; k <= phones_ && ok_; ++k) {
      const std::string ns = Host("p" + std::to_string(k));
      ok_ = !ns.empty() && Attach(air_, "br0", ns, "eth0", PhoneIp(k) + "/16");
      phoneNs_.push_back(ns);
      simulators_.emplace_back();
    }
  }
  ~PhoneLab() {
    // Processes before the relay, the relay before the namespaces (PrivateNet's own end).
    runs_.clear();
    simulators_.clear();
    relay_.reset();
  }

  bool ok() const { return ok_; }
  const std::string& PcNs() const { return pc_; }
  // The namespace of the bridge, 10.78.0.254 on the phones' LAN: a third host there.
  const std::string& AirNs() const { return air_; }
  const std::string& PhoneNs(int k) const { return phoneNs_.at(static_cast<std::size_t>(k - 1)); }
  int Phones() const { return phones_; }
  static std::string PcIp() { return "10.78.0.1"; }
  static std::string SecondIp() { return "10.79.0.1"; }
  static std::string PhoneIp(int k) { return "10.78.1." + std::to_string(k); }
  std::vector<std::string> PhoneIps() const {
    std::vector<std::string> out;
    for (int k = 1; k <= phones_; ++k) out.push_back(PhoneIp(k));
    return out;
  }
  LinkRelay& Radio() { return *relay_; }

  // The PC's host name maps to 127.0.0.1 in its namespace's /etc/hosts, as this machine's
  // does (stock Debian maps it to 127.0.1.1): a list from the host name holds loopback only.
  bool HostNameOnLoopback() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    const std::filesystem::path dir = "/etc/netns/" + pc_;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << name << "\n";
    return std::filesystem::exists(dir / "hosts");
  }

  // One phone's link to the bridge down or up, as when it leaves the Wi-Fi and comes back.
  bool PhoneLink(int k, bool up) {
    return Sh("ip -n " + PhoneNs(k) + " link set eth0 " + (up ? "up" : "down"));
  }

  // The phone simulator on phone k (its console in dir/phoneK.log, its scripts under dir),
  // started anew when one runs already: a phone that restarts. True once it listens.
  bool StartPhone(int k, const std::filesystem::path& dir,
                  const std::vector<std::string>& extra = {}) {
    auto& slot = simulators_.at(static_cast<std::size_t>(k - 1));
    if (slot) slot->Signal(SIGKILL), slot->Wait(5000);
    slot.reset();
    const std::filesystem::path scripts = dir / ("phone" + std::to_string(k));
    std::filesystem::create_directories(scripts);
    std::vector<std::string> argv = Exec(PhoneNs(k));
    for (const std::string& word :
         {std::string(ZORULUA_PHONE_EXE), std::string("--bind"), PhoneIp(k),
          std::string("--no-discovery"), std::string("--script-dir"), scripts.string()})
      argv.push_back(word);
    argv.insert(argv.end(), extra.begin(), extra.end());
    slot = std::make_unique<ChildProcess>(argv, PhoneLog(dir, k));
    return slot->WaitForOutput("command service listening on " + PhoneIp(k) + ":", 10000);
  }
  // The simulator gone at once (a phone that crashes or reboots), without its replies.
  void KillPhone(int k) {
    auto& slot = simulators_.at(static_cast<std::size_t>(k - 1));
    if (slot) slot->Signal(SIGKILL), slot->Wait(5000);
  }
  ChildProcess* Phone(int k) { return simulators_.at(static_cast<std::size_t>(k - 1)).get(); }
  static std::string PhoneLog(const std::filesystem::path& dir, int k) {
    return (dir / ("phone" + std::to_string(k) + ".log")).string();
  }
  bool StartPhones(const std::filesystem::path& dir, const std::vector<std::string>& extra = {}) {
    for (int k = 1; k <= phones_; ++k)
      if (!StartPhone(k, dir, extra)) return false;
    return true;
  }

  // A program in the PC's namespace (zorulua-run, say), output to logPath; the lab's.
  ChildProcess& StartOnPc(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<std::string> all = Exec(pc_);
    all.insert(all.end(), argv.begin(), argv.end());
    runs_.push_back(std::make_unique<ChildProcess>(all, logPath));
    return *runs_.back();
  }

 private:
  static constexpr const char* kKind = "zl";

  // A lab whose test was killed (a time-out) leaves its namespaces and simulators behind:
  // those of labs whose process is gone are removed, their processes first.
  static void RemoveStaleLabs() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kKind)) continue;
      const long pid = std::atol(name.c_str() + 2);
      if (pid <= 0 || std::filesystem::exists("/proc/" + std::to_string(pid))) continue;
      std::istringstream pids(
          RunText("ip netns pids " + name));  // the lab's own simulators and runners
      for (long p; pids >> p;)
        if (p > 1) kill(static_cast<pid_t>(p), SIGKILL);
      Sh("ip netns del " + name);
      std::filesystem::remove_all("/etc/netns/" + name, ec);
    }
  }
  static std::string RunText(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  }

  // A tun device `name` made in namespace ns; its fd (which works from any namespace), or -1.
  static int OpenTun(const std::string& ns, const std::string& name) {
    int fd = -1;
    InNamespace(ns, [&] {
      fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
      if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }
  static bool Up(const std::string& ns, const std::string& dev, const std::string& cidr) {
    return Sh("ip -n " + ns + " addr add " + cidr + " dev " + dev) &&
           Sh("ip -n " + ns + " link set " + dev + " up");
  }

  int phones_;
  std::string pc_, air_;
  std::vector<std::string> phoneNs_;
  std::unique_ptr<LinkRelay> relay_;
  std::vector<std::unique_ptr<ChildProcess>> simulators_;
  std::vector<std::unique_ptr<ChildProcess>> runs_;
  bool ok_ = false;
};

}  // namespace testsupport
