// The composition root's end: every thread it started is joined, with a listener, a group of
// phones and their monitors running.
#include "app/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/settings.h"
#include "support/fake_phone.h"
#include "support/quick_channel.h"
#include "support/recording_front_end.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace zorulua {
namespace {

using namespace std::chrono_literals;
using testsupport::FakePhone;
using testsupport::PhoneReply;
using testsupport::PhoneRequest;

// A phone whose script runs until the test ends.
PhoneReply Running(const PhoneRequest& r) {
  if (r.command == "is_running") return {200, "{\"code\":2}"};
  return {200, "{\"code\":0,\"message\":\"成功\"}"};
}

// Two phones whose scripts run, and an application that follows both: the start-up poll
// adopts each run and a monitor loop per phone polls on a worker of its own.
class ApplicationEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Listening());
    ASSERT_TRUE(b_.Listening());
    channel_ = testsupport::QuickChannel(a_.Port());
  }
  void Follow(Application& app) {
    const std::string ini = dir_.Path() + "/" + kSettingsFileName;
    ASSERT_TRUE(
        WriteIniString(ini, kSettingsSection, SettingName(SettingKey::kDevice), "127.0.0.2"));
    ASSERT_TRUE(
        WriteIniString(ini, kSettingsSection, SettingName(SettingKey::kDeviceGroup), "127.0.0.3"));
    app.State().localIp.Set("127.0.0.1");
    EXPECT_EQ(app.LoadSettings(dir_.Path()), "");
    EXPECT_EQ(app.Group().Addresses(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    ASSERT_NE(app.StartListener(), 0);
    ASSERT_TRUE(app.StartStartupPoll(channel_));
    for (int i = 0; i < 500 && (a_.Count("is_running") < 3 || b_.Count("is_running") < 3); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app.Lead().Following());
    ASSERT_NE(app.Group().SessionOf("127.0.0.3"), nullptr);
    ASSERT_TRUE(app.Group().SessionOf("127.0.0.3")->Following());
  }

  testsupport::TempDir dir_;
  FakePhone a_{Running, 0, "127.0.0.2"};
  FakePhone b_{Running, a_.Port(), "127.0.0.3"};
  DeviceChannel channel_;
  testsupport::RecordingFrontEnd out_;
  // After the phones' own threads, before the application's.
  const std::size_t before_ = testsupport::ProcessThreadCount();
};

TEST_F(ApplicationEnd, ShutdownJoinsEveryThreadItStarted) {
  {
    Application app(out_);
    Follow(app);
    EXPECT_GE(testsupport::ProcessThreadCount(), before_ + 3) << "listener and two monitors";
    app.EndFollowing();
    EXPECT_TRUE(app.WaitForMonitors(10s));
    app.Shutdown();
    // Closed: a command started after the end never runs on a thread nobody joins.
    EXPECT_FALSE(app.Threads().StartWorker([] {}));
    EXPECT_EQ(testsupport::ProcessThreadCountSettled(before_, 1s), before_);
  }
  EXPECT_EQ(testsupport::ProcessThreadCountSettled(before_, 1s), before_);
}

// Without a call of Shutdown the application's end does it: the workers still polling the
// phones are joined before the group and its sessions go, and the buttons stay as they were.
TEST_F(ApplicationEnd, DestructionAloneJoinsTheMonitors) {
  {
    Application app(out_);
    Follow(app);
  }
  EXPECT_EQ(testsupport::ProcessThreadCountSettled(before_, 1s), before_);
  EXPECT_EQ(out_.Buttons().back(), "1:disabled");
}

}  // namespace
}  // namespace zorulua
