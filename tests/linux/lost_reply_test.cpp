// A drop that takes a reply and leaves the request: the PC has taken a log post, the phone
// never hears so and posts the line again. The real code after the prelude runs in the phone
// simulator's Lua and posts through a relay in the test that swallows the PC's reply to
// chosen posts; the listener and the group show what the toolbar and zorulua-run show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "device/phone_group.h"
#include "logchannel/log_listener.h"
#include "support/loopback_tcp.h"
#include "support/phone_rack.h"
#include "support/recording_front_end.h"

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
  SwallowingRelay(int upstreamPort, Strings swallow)
      : upstream_(upstreamPort), swallow_(std::move(swallow)) {
    listen_ = testsupport::NewTcpSocket();
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = testsupport::Loopback(0);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0)
      return;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~SwallowingRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : links_) t.join();
    close(listen_);
  }
  int Port() const { return port_; }
  int Swallowed() const { return swallowed_; }

 private:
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
    sockaddr_in a = testsupport::Loopback(upstream_);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(server);
      close(client);
      return;
    }
    std::string request;
    bool swallowing = false;
    bool clientOpen = true;
    // Bounded: a link lives at most 10 s, and ends when the phone closes.
    for (int turn = 0; turn < 200 && clientOpen && !stop_; ++turn) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      char buf[16384];
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
          clientOpen = false;
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
        send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (!swallowing) swallowing = Claim(request);
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) {
          if (!swallowing) break;
          fds[1].fd = -1;
          std::this_thread::sleep_for(50ms);
          continue;
        }
        if (!swallowing) send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
    close(server);
    close(client);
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

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  Strings swallow_;
  std::atomic<int> swallowed_{0};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> links_;  // the accepter's alone until it has ended
};

class LostReply : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zorulua_lost_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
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
    RunSession lead(state.settings.deviceIp);
    PhoneGroup group(out, lead);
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
    DeviceChannel channel;
    channel.port = rack.Port();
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
      EXPECT_EQ(takenTwice, 4);  // each of the two went twice: the fault was there to see
    }
    const Strings logs = out.Logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "脚本运行结束"), 1);
    listener.Stop();
  }
}

}  // namespace
}  // namespace zorulua
