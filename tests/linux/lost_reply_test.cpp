// A drop that takes a reply and leaves the request: the PC has taken a log post, the phone
// never hears so and posts the line again. The real code after the prelude runs in the phone
// simulator's Lua and posts through a relay in the test that swallows the PC's reply to
// chosen posts; the listener and the group show what the toolbar and zorulua-run show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "phone/phone_group.h"
#include "phone/log_listener.h"
#include "support/loopback_tcp.h"
#include "support/netns.h"
#include "support/phone_rack.h"
#include "support/quick_channel.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"
#include "support/tick_lines.h"

namespace zorulua {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Passes each connection on to the listener, and passes the listener's bytes back, except
// on the first connection whose request holds one of `swallow`'s texts: its reply is
// dropped and the connection held until the phone gives up on it.
class SwallowingRelay {
 public:
  struct Where {
    int upstreamPort = 0;
    std::string upstreamIp = "127.0.0.1";
    std::string listenIp = "127.0.0.1";
    int listenPort = 0;  // 0: any
    std::string ns;      // a namespace to relay in; "" for this one
  };

  // On loopback, to the listener at upstreamPort.
  SwallowingRelay(int upstreamPort, Strings swallow)
      : SwallowingRelay(Where{upstreamPort, "127.0.0.1", "127.0.0.1", 0, ""}, std::move(swallow)) {}
  SwallowingRelay(Where where, Strings swallow) : where_(std::move(where)), swallow_(swallow) {
    for (const std::string& text : swallow) requests_[text] = 0;
    std::promise<int> bound;
    std::future<int> port = bound.get_future();
    accepter_ = std::thread([this, &bound] {
      if (!where_.ns.empty() && !testsupport::PrivateNet::EnterNamespace(where_.ns)) {
        bound.set_value(0);
        return;
      }
      // The port goes to the constructor alone: this thread never touches port_.
      const int listening = Listen();
      bound.set_value(listening);
      if (listening > 0) Accept();
    });
    port_ = port.get();
  }
  ~SwallowingRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : links_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  int Port() const { return port_; }
  int Swallowed() const { return swallowed_; }
  // How many requests held `text` (one of the swallowed ones).
  int Requests(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_[text];
  }

 private:
  int Listen() {
    listen_ = testsupport::NewTcpSocket();
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(where_.listenIp, where_.listenPort);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len))
      return 0;
    return ntohs(a.sin_port);
  }

  static sockaddr_in Address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }

  void Accept() {
    while (!stop_) {
      if (testsupport::PollOne(listen_, POLLIN, 50) <= 0) continue;
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      links_.emplace_back([this, client] { Link(client); });
    }
  }

  void Link(int client) {
    const int server = testsupport::NewTcpSocket();
    sockaddr_in a = Address(where_.upstreamIp, where_.upstreamPort);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      return;
    }
    std::string request;
    bool swallowing = false;
    // Bounded: a link lives at most 10 s, and ends when the phone closes.
    for (int turn = 0; turn < 200 && !stop_; ++turn) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      char buf[16384];
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (!swallowing) swallowing = Claim(request);
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          if (!swallowing) break;
          std::this_thread::sleep_for(50ms);
          continue;
        }
        if (!swallowing) send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
    close(server);
    close(client);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [text, count] : requests_)
      if (request.find(text) != std::string::npos) ++count;
  }

  // True, once per text, for the first request that holds it.
  bool Claim(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::string& text : swallow_) {
      if (!text.empty() && request.find(text) != std::string::npos) {
        text.clear();
        ++swallowed_;
        return true;
      }
    }
    return false;
  }

  Where where_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  Strings swallow_;
  std::map<std::string, int> requests_;
  std::atomic<int> swallowed_{0};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> links_;  // the accepter's alone until it has ended
};

class LostReply : public ::testing::Test {
 protected:
  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.FsPath();
};

// The ticks of the output, "(延迟 hh:mm:ss)" taken off.
Strings Ticks(const Strings& logs) {
  static const std::regex late("^\\(延迟 [0-9]{2}:[0-9]{2}:[0-9]{2}\\)");
  Strings out;
  for (const std::string& line : logs)
    if (line.find("tick ") != std::string::npos) out.push_back(std::regex_replace(line, late, ""));
  return out;
}

TEST_F(LostReply, ALineWhoseReplyIsLostShowsOnce) {
  const struct {
    const char* name;
    Strings phoneOptions;
  } cases[] = {
      {"the phone's http.post", {}},
      {"LuaSocket", {"--no-http"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PhoneRack rack({testsupport::ProcessLoopbackPrefix() + "2"}, dir_, c.phoneOptions);
    ASSERT_TRUE(rack.Started());
    AppState state;
    testsupport::RecordingFrontEnd out;
    zorulua::Workers workers;
    PhoneGroup group(out, state.settings.deviceIp, workers);
    std::mutex mutex;
    int takenTwice = 0;  // posts of "tick 3" and "tick 9" the listener took
    LogListener listener([&](const LogPost& post) {
      if (post.text.ends_with("tick 3") || post.text.ends_with("tick 9")) {
        std::lock_guard<std::mutex> lock(mutex);
        ++takenTwice;
      }
      group.Posted(post);
    });
    ASSERT_TRUE(listener.Start(0));
    // "tick 9" is a late line when its first post goes: a lost reply of a late post.
    SwallowingRelay relay(listener.Port(), {"tick 3", "tick 9"});
    ASSERT_GT(relay.Port(), 0);

    const std::string script = (dir_ / "lost.lua").string();
    std::ofstream(script, std::ios::binary)
        << "for i = 1, 20 do nLog('tick ' .. i) sys.msleep(100) end\n";
    out.editorPath = script;
    state.settings.deviceIp.Set(rack.Addresses().front());
    state.localIp.Set("127.0.0.1");
    state.logPort = relay.Port();
    DeviceChannel channel = testsupport::QuickChannel(rack.Port());
    channel.pollIntervalMs = 200;
    group.Choose({});
    group.Run(state, channel);
    EXPECT_TRUE(out.WaitForEvent("log:脚本运行结束", 30000)) << rack.Phone(0).Output();
    group.EndFollowing();
    EXPECT_TRUE(group.WaitUntilLoopsEnded(10s));

    Strings expected;
    for (int i = 1; i <= 20; ++i) expected.push_back("tick " + std::to_string(i));
    EXPECT_EQ(Ticks(out.Logs()), expected);
    EXPECT_EQ(relay.Swallowed(), 2);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Each of the two went at least twice: the fault was there to see. A post that was
      // swallowed may have carried both, as one batch, so one of them may go three times.
      EXPECT_GE(takenTwice, 4);
    }
    const Strings logs = out.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), 1);
    listener.Stop();
  }
}

// zorulua-run as the user starts it, with the relay on the road between: the PC and the
// phone on two links of a router namespace, where the relay holds the address that the
// phone posts to (the upload names it, "--local-ip") and passes on to the PC. Needs root.
TEST_F(LostReply, RunnerShowsALineWhoseReplyIsLostOnce) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for the namespaces";
  if (!testsupport::Sh("ip netns list")) GTEST_SKIP() << "no ip netns";
  testsupport::PrivateNet net;
  const std::string pc = net.Host("pc"), router = net.Host("rt"), phone = net.Host("ph");
  ASSERT_FALSE(pc.empty() || router.empty() || phone.empty());
  ASSERT_TRUE(net.Link(pc, "eth0", "10.81.0.1/24", router, "eth0", "10.81.0.2/24"));
  ASSERT_TRUE(net.Link(router, "eth1", "10.82.0.1/24", phone, "eth0", "10.82.0.2/24"));
  ASSERT_TRUE(testsupport::Sh("ip -n " + pc + " route add default via 10.81.0.2"));
  ASSERT_TRUE(testsupport::Sh("ip -n " + phone + " route add default via 10.82.0.1"));
  ASSERT_TRUE(testsupport::Sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1"));
  fs::create_directories(dir_ / "phone");
  const std::string phoneLog = (dir_ / "phone.log").string();
  net.Start(phone,
            {ZORULUA_PHONE_EXE, "--bind", "0.0.0.0", "--script-dir", (dir_ / "phone").string(),
             "--no-discovery"},
            phoneLog);
  for (int i = 0; i < 200 && testsupport::ReadAll(phoneLog).find("listening") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(50ms);

  const std::string script = (dir_ / "lost.lua").string();
  // The pause lets the test set the relay up once the upload has named the log port.
  std::ofstream(script, std::ios::binary)
      << "sys.msleep(1500)\nfor i = 1, 15 do nLog('tick ' .. i) sys.msleep(100) end\n";
  const std::string runLog = (dir_ / "run.log").string();
  testsupport::ChildProcess& run = net.Start(
      pc, {ZORULUA_RUN_EXE, "--device", "10.82.0.2", "--local-ip", "10.82.0.1", script}, runLog);
  int port = 0;
  static const std::regex named("\\('10\\.82\\.0\\.1',([0-9]+)\\)end\\)");
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::smatch m;
    const std::string upload = testsupport::ReadAll((dir_ / "phone" / "Zoru_test.lua").string());
    if (std::regex_search(upload, m, named))
      port = std::stoi(m[1]);
    else
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(port, 0) << testsupport::ReadAll(runLog);
  SwallowingRelay relay({.upstreamPort = port,
                         .upstreamIp = "10.81.0.1",
                         .listenIp = "10.82.0.1",
                         .listenPort = port,
                         .ns = router},
                        {"tick 3", "tick 9"});
  ASSERT_EQ(relay.Port(), port);

  EXPECT_EQ(run.Wait(40000), 0) << testsupport::ReadAll(runLog);
  const std::string out = testsupport::ReadAll(runLog);
  EXPECT_EQ(relay.Swallowed(), 2);
  EXPECT_GE(relay.Requests("tick 3"), 2) << out;  // the phone did post it again
  EXPECT_GE(relay.Requests("tick 9"), 2) << out;
  // Each once, in order. None need be late: the next call tries again at once, and the
  // line whose reply was lost showed when it first came.
  testsupport::CheckTicks(out, 15, "\n");
  EXPECT_EQ(testsupport::CountOf(out, "脚本运行结束"), 1) << out;
}

}  // namespace
}  // namespace zorulua
