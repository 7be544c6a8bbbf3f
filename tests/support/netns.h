// Private networks for the discovery and end-to-end tests: network namespaces joined by
// veth pairs (point to point, or hung on a bridge as a small LAN), made and removed by the
// test, with processes started inside them and threads that enter them. Needs root.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

inline bool IsRoot() { return geteuid() == 0; }

// Runs a shell command; true on exit status 0.
inline bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Namespaces named after this process, all deleted (with their veth ends and their /etc
// overlays) when the object goes, after the processes started in them.
class PrivateNet {
 public:
  // `kind` starts every name: a kind of net of its own can find its stale namespaces.
  explicit PrivateNet(const std::string& kind = "zf") {
    static int counter = 0;
    prefix_ = kind + std::to_string(getpid()) + "x" + std::to_string(counter++);
  }
  ~PrivateNet() {
    while (!processes_.empty()) processes_.pop_back();
    for (const auto& ns : namespaces_) {
      Sh("ip netns del " + ns);
      std::error_code ignored;
      std::filesystem::remove_all("/etc/netns/" + ns, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove("/etc/netns", ignored);  // only when empty: others may use it
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  // A new namespace with its loopback up; returns its name, "" on failure.
  std::string Host(const std::string& role) {
    std::string ns = prefix_ + role;
    if (!Sh("ip netns add " + ns)) return "";
    namespaces_.push_back(ns);
    Sh("ip -n " + ns + " link set lo up");
    return ns;
  }

  // A veth pair: end a in namespace nsA with address cidrA, end b in nsB with cidrB.
  bool Link(const std::string& nsA, const std::string& devA, const std::string& cidrA,
            const std::string& nsB, const std::string& devB, const std::string& cidrB) {
    const std::string tmpA = NewDevice(), tmpB = NewDevice();
    return Sh("ip link add " + tmpA + " type veth peer name " + tmpB) &&
           Sh("ip link set " + tmpA + " netns " + nsA + " name " + devA) &&
           Sh("ip link set " + tmpB + " netns " + nsB + " name " + devB) && Up(nsA, devA, cidrA) &&
           Up(nsB, devB, cidrB);
  }

  // A bridge in namespace ns with address cidr, for Attach.
  bool Bridge(const std::string& ns, const std::string& bridge, const std::string& cidr) {
    return Sh("ip -n " + ns + " link add " + bridge + " type bridge") && Up(ns, bridge, cidr);
  }

  // A veth pair from the bridge (in bridgeNs) to device dev in ns, with address cidr.
  bool Attach(const std::string& bridgeNs, const std::string& bridge, const std::string& ns,
              const std::string& dev, const std::string& cidr) {
    const std::string port = NewDevice(), tmp = NewDevice();
    return Sh("ip link add " + port + " type veth peer name " + tmp) &&
           Sh("ip link set " + port + " netns " + bridgeNs) &&
           Sh("ip -n " + bridgeNs + " link set " + port + " master " + bridge) &&
           Sh("ip -n " + bridgeNs + " link set " + port + " up") &&
           Sh("ip link set " + tmp + " netns " + ns + " name " + dev) && Up(ns, dev, cidr);
  }

  // Sending to 255.255.255.255 from ns fails (ENETUNREACH) without this route.
  static bool BroadcastRoute(const std::string& ns, const std::string& dev) {
    return Sh("ip -n " + ns + " route add 255.255.255.255/32 dev " + dev);
  }

  // The words that run a program inside ns ("ip netns exec" execs it: the pid is the
  // program's own).
  static std::vector<std::string> Exec(const std::string& ns) {
    return {"ip", "netns", "exec", ns};
  }

  // Starts argv inside ns with env (NAME=value words) added; output goes to logPath. The
  // process is the net's: it is stopped before the namespaces go.
  ChildProcess& Start(const std::string& ns, const std::vector<std::string>& argv,
                      const std::string& logPath = "", const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = Exec(ns);
    if (!env.empty()) {
      all.push_back("env");
      all.insert(all.end(), env.begin(), env.end());
    }
    all.insert(all.end(), argv.begin(), argv.end());
    processes_.push_back(std::make_unique<ChildProcess>(all, logPath));
    return *processes_.back();
  }

  // The calling thread enters namespace ns: the sockets it makes from now on live there,
  // and so do those of the threads it starts.
  static bool EnterNamespace(const std::string& ns) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
  }

  // Runs fn on a thread that has entered namespace ns; sockets it makes live there.
  template <class Fn>
  static bool InNamespace(const std::string& ns, Fn fn) {
    bool entered = false;
    std::thread t([&] {
      entered = EnterNamespace(ns);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  // A fresh name for a device made in this namespace and moved at once (at most 15 bytes).
  std::string NewDevice() { return (prefix_ + "v" + std::to_string(devices_++)).substr(0, 15); }

  static bool Up(const std::string& ns, const std::string& dev, const std::string& cidr) {
    return Sh("ip -n " + ns + " addr add " + cidr + " brd + dev " + dev) &&
           Sh("ip -n " + ns + " link set " + dev + " up");
  }

  std::string prefix_;
  int devices_ = 0;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// A small test LAN: host 0 (the PC) holds a bridge at 10.77.0.1, hosts 1..n hang on it at
// 10.77.0.(k+1). Every host has a route for the limited broadcast.
class NetnsLan : public PrivateNet {
 public:
  explicit NetnsLan(int phones) {
    names_.push_back(Host("h0"));
    ok_ = !names_[0].empty() && Bridge(names_[0], "zcbr", Ip(0) + "/24") &&
          BroadcastRoute(names_[0], "zcbr");
    for (int k = 1; k <= phones && ok_; ++k) {
      names_.push_back(Host("h" + std::to_string(k)));
      ok_ = !names_.back().empty() &&
            Attach(names_[0], "zcbr", names_.back(), "eth0", Ip(k) + "/24") &&
            BroadcastRoute(names_.back(), "eth0");
    }
  }
  bool ok() const { return ok_; }
  const std::string& Ns(int k) const { return names_[static_cast<size_t>(k)]; }
  static std::string Ip(int k) { return "10.77.0." + std::to_string(k + 1); }
  std::vector<std::string> Exec(int k) const { return PrivateNet::Exec(Ns(k)); }

 private:
  std::vector<std::string> names_;
  bool ok_ = false;
};

}  // namespace testsupport
