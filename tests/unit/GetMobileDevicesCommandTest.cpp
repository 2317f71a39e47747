/*
 * Checks how GetMobileDevicesCommand picks mobile devices, external ones carrying muxed media, and
 * how its polling waits for the list to settle. getMobileDevices takes a MobileDevicePolling built
 * from a clock function and a sleep function. Harness fakes both on a virtual time line, records
 * every sleep and calls world to replace the device list for each moment. In these cases polls
 * come every 200 ms and end when a non-empty poll has the same ids as the poll before, or at the
 * first check at 5 s. getMobileDevicesInteractive takes a single pass.
 */
#include "commands/GetMobileDevicesCommand.hpp"

#include <gtest/gtest.h>

#include "SyntheticCaptureDevices.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// An external device offering video and muxed media, the kind listed as mobile.
std::shared_ptr<SyntheticCaptureDevice> phone(std::string id, std::string name = "Phone") {
  return std::make_shared<SyntheticCaptureDevice>(
      CaptureDeviceInfo{kDeviceTypeExternal, std::move(name), std::move(id), true,
                        {CaptureMediaType::video, CaptureMediaType::muxed}},
      std::nullopt, std::nullopt);
}

// A fake wall clock that only the polling's sleeps move; `world` sets the
// attached devices for the time a poll happens at.
struct Harness {
  std::shared_ptr<SyntheticCaptureDevices> devices = std::make_shared<SyntheticCaptureDevices>();
  Platform platform;
  Clock::time_point start = Clock::time_point(1'000'000s);
  // Time since start; only the sleep function advances it.
  std::chrono::milliseconds elapsed{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::chrono::milliseconds now, SyntheticCaptureDevices&)> world;

  Harness() { platform.captureDevices = devices; }

  // world runs once for time 0 before the first poll and again after each sleep, so every poll
  // sees the devices for its own moment; the clock reads start plus elapsed.
  std::vector<Device> settle() {
    world(elapsed, *devices);
    MobileDevicePolling polling{[this] { return start + elapsed; },
                                [this](std::chrono::milliseconds d) {
                                  sleeps.push_back(d);
                                  elapsed += d;
                                  world(elapsed, *devices);
                                }};
    return GetMobileDevicesCommand::getMobileDevices(platform, polling);
  }
  std::vector<std::string> ids(const std::vector<Device>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
  }
};

// The same ids in another order count as unchanged: after one 200 ms sleep the list from the 0 ms
// poll is returned, so its name is "first".
TEST(GetMobileDevicesCommand, SameIdentifiersInAnotherOrderSettleWithTheEarlierPoll) {
  Harness h;
  h.world = [](auto now, SyntheticCaptureDevices& d) {
    d.clear();
    if (now == 0ms) {
      d.add(phone("a", "first"));
      d.add(phone("b"));
    } else {
      d.add(phone("b"));
      d.add(phone("a", "second"));
    }
  };
  auto list = h.settle();
  EXPECT_EQ(h.ids(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[0].name, "first");
  EXPECT_EQ(list[0].type, DeviceType::mobile);
  EXPECT_FALSE(list[0].isDefault);
  EXPECT_EQ(h.elapsed, 200ms);
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::milliseconds>{200ms});
}

// With a poll every 200 ms, the check at 5000 ms follows 25 sleeps, and that poll's list, p5000,
// is returned.
TEST(GetMobileDevicesCommand, ListChangingAtEveryPollIsReturnedAtTheFirstCheckAfterFiveSeconds) {
  Harness h;
  h.world = [](auto now, SyntheticCaptureDevices& d) {
    d.clear();
    d.add(phone("p" + std::to_string(now.count())));
  };
  auto list = h.settle();
  EXPECT_EQ(h.elapsed, 5000ms);  // exactly 5.0 s ends the loop
  EXPECT_EQ(h.ids(list), std::vector<std::string>{"p5000"});
}

// Polls up to 2800 ms see nothing; the phone appears at 3000 ms and is confirmed at 3200 ms, and
// the entry from the earlier poll is returned.
TEST(GetMobileDevicesCommand, DeviceAttachedAtThreeSecondsIsReturnedOnePollAfterItIsSeen) {
  Harness h;
  h.world = [](auto now, SyntheticCaptureDevices& d) {
    d.clear();
    if (now >= 3000ms) d.add(phone("phone", now == 3000ms ? "seen first" : "seen later"));
  };
  auto list = h.settle();
  EXPECT_EQ(h.elapsed, 3200ms);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "seen first");
}

// Empty polls never settle, so this runs all 25 sleeps to 5000 ms.
TEST(GetMobileDevicesCommand, NothingAttachedGivesAnEmptyListAfterFiveSeconds) {
  Harness h;
  h.world = [](auto, SyntheticCaptureDevices& d) {
    d.clear();
    // Cameras and microphones are not external devices carrying sound and picture.
    d.add(makeSyntheticCaptureDevice("camera"));
    d.add(makeSyntheticCaptureDevice("mic"));
  };
  auto list = h.settle();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(h.elapsed, 5000ms);
  EXPECT_EQ(h.sleeps.size(), 25u);
}

// One pass with no polling or sleeps; the video-only external webcam and the camera are left out.
TEST(GetMobileDevicesCommand, OnePassListsOnlyExternalMuxedDevices) {
  Harness h;
  h.devices->add(makeSyntheticCaptureDevice("camera"));
  h.devices->add(makeSyntheticCaptureDevice("phone"));
  h.devices->add(std::make_shared<SyntheticCaptureDevice>(
      CaptureDeviceInfo{kDeviceTypeExternal, "Webcam", "webcam", true, {CaptureMediaType::video}}, std::nullopt,
      std::nullopt));
  h.devices->add(makeSyntheticCaptureDevice("phone-odd"));
  auto list = GetMobileDevicesCommand::getMobileDevicesInteractive(h.platform);
  EXPECT_EQ(h.ids(list), (std::vector<std::string>{"vorlet-test-phone", "vorlet-test-phone-odd"}));
}

}  // namespace
}  // namespace vorlet
