// The composition root's end: every thread it started is joined, with a listener, a group of
// phones and their monitors running.
#include "app/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/settings.h"
#include "support/fake_phone.h"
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

TEST(Application, ShutdownJoinsEveryThreadItStarted) {
  testsupport::TempDir dir;
  // Two phones, so that the start-up poll follows each on a worker of its own.
  FakePhone a(Running, 0, "127.0.0.2");
  ASSERT_TRUE(a.Listening());
  FakePhone b(Running, a.Port(), "127.0.0.3");
  ASSERT_TRUE(b.Listening());
  DeviceChannel channel;
  channel.port = a.Port();
  channel.pollIntervalMs = 20;

  testsupport::RecordingFrontEnd out;
  const std::size_t before = testsupport::ProcessThreadCount();
  {
    Application app(out);
    app.State().localIp.Set("127.0.0.1");
    ASSERT_TRUE(WriteIniString(dir.Path() + "/" + kSettingsFileName, kSettingsSection,
                               SettingName(SettingKey::kDeviceGroup), "127.0.0.3"));
    ASSERT_TRUE(WriteIniString(dir.Path() + "/" + kSettingsFileName, kSettingsSection,
                               SettingName(SettingKey::kDevice), "127.0.0.2"));
    EXPECT_EQ(app.LoadSettings(dir.Path()), "");
    EXPECT_EQ(app.Group().Addresses(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    ASSERT_NE(app.StartListener(), 0);
    ASSERT_TRUE(app.StartStartupPoll(channel));
    // Both runs are followed: a monitor loop per phone, each polling.
    for (int i = 0; i < 500 && (a.Count("is_running") < 3 || b.Count("is_running") < 3); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app.Lead().Following());
    ASSERT_NE(app.Group().SessionOf("127.0.0.3"), nullptr);
    ASSERT_TRUE(app.Group().SessionOf("127.0.0.3")->Following());
    EXPECT_GE(testsupport::ProcessThreadCount(), before + 3) << "listener and two monitors";

    app.EndFollowing();
    EXPECT_TRUE(app.WaitForMonitors(10s));
    app.Shutdown();
    // Closed: a command started after the end never runs on a thread nobody joins.
    EXPECT_FALSE(app.Threads().Start([] {}));
    EXPECT_EQ(testsupport::ProcessThreadCountSettled(before, 1s), before);
  }
  EXPECT_EQ(testsupport::ProcessThreadCountSettled(before, 1s), before);
}

// Without a call of Shutdown the application's end does it: a worker still polling a phone
// is joined before the group and its sessions go.
TEST(Application, DestructionAloneJoinsTheMonitors) {
  testsupport::TempDir dir;
  FakePhone phone(Running, 0, "127.0.0.2");
  ASSERT_TRUE(phone.Listening());
  DeviceChannel channel;
  channel.port = phone.Port();
  channel.pollIntervalMs = 20;
  testsupport::RecordingFrontEnd out;
  const std::size_t before = testsupport::ProcessThreadCount();
  {
    Application app(out);
    app.LoadSettings(dir.Path());
    app.State().settings.deviceIp.Set("127.0.0.2");
    ASSERT_NE(app.StartListener(), 0);
    ASSERT_TRUE(app.StartStartupPoll(channel));
    for (int i = 0; i < 500 && phone.Count("is_running") < 3; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(app.Lead().Following());
  }
  EXPECT_EQ(testsupport::ProcessThreadCountSettled(before, 1s), before);
  EXPECT_EQ(out.Buttons().back(), "1:disabled") << "following ended without touching the buttons";
}

}  // namespace
}  // namespace zorulua
