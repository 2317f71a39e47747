/*
 * Tests ScreenCaptureKitScreenRecorder against fakes wired into a Platform: a content snapshot,
 * screens, a stream factory, a window list, a window-image source and a PNG encoder. Building a
 * recorder is enough to create its stream, so most tests read the ContentFilter and
 * StreamConfiguration the fake factory logged: the flipped and scaled source rectangle, pixel
 * size, frame interval, queue depth, audio setting, and the outputs with their queue labels. Other
 * tests check the errors for unknown displays or windows, the arguments screenshot passes to the
 * image source, and the files or error lines it leaves. The last tests drive SystemAudioDelegate
 * directly: when it appends audio, and which early buffers lead the track.
 */
#include "recorder/ScreenCaptureKitScreenRecorder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TempFolder.hpp"
#include "base/Tasks.hpp"
#include "recorder/DomainError.hpp"
#include "recorder/SystemAudioDelegate.hpp"

namespace vorlet {
namespace {

class FakeContent : public ShareableContent {
 public:
  ShareableContentSnapshot snapshot;
  // Returns whatever snapshot the test last assigned, on every call.
  ShareableContentSnapshot current() override { return snapshot; }
};

class FakeScreens : public Screens {
 public:
  std::vector<Screen> list;
  std::optional<Screen> main;
  std::vector<Screen> screens() override { return list; }
  std::optional<Screen> mainScreen() override { return main; }
  // Always empty, so no test depends on the pointer position.
  std::optional<Point> mouseLocation() override { return std::nullopt; }
};

// Shared record of what the recorder asked for: how many streams were created, the last filter and
// configuration, each output's type and queue label, and an error text that makes startCapture
// throw when it is not empty.
struct StreamLog {
  int created = 0;
  ContentFilter filter;
  StreamConfiguration config;
  std::vector<std::pair<StreamOutputType, std::string>> outputs;
  std::string startError;
};

class FakeStream : public CaptureStream {
 public:
  // Keeps a reference to a log owned by FakeStreams, which the fixture holds for the whole test,
  // so the log outlives the stream.
  explicit FakeStream(StreamLog& log) : log_(log) {}
  void addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType type, std::shared_ptr<SerialQueue> queue) override {
    // Only the queue's label is kept, which is what the tests compare.
    log_.outputs.emplace_back(type, queue->label());
  }
  void startCapture() override {
    if (!log_.startError.empty()) throw std::runtime_error(log_.startError);
  }
  void stopCapture() override {}
  void captureFrameNow() override {}

 private:
  StreamLog& log_;
};

class FakeStreams : public CaptureStreams {
 public:
  StreamLog log;
  std::shared_ptr<CaptureStream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::shared_ptr<StreamDelegate>) override {
    // Filter and configuration are overwritten on each call, so they show only the latest
    // recorder; tests reset the whole log between cases so the count and the outputs do not build
    // up.
    ++log.created;
    log.filter = filter;
    log.config = config;
    return std::make_shared<FakeStream>(log);
  }
};

class FakeWindowList : public WindowList {
 public:
  // Defaults to an empty list rather than nullopt, so the window list is available but holds no
  // on-screen window.
  std::optional<std::vector<WindowInfo>> list = std::vector<WindowInfo>{};
  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t, int64_t) override { return list; }
};

struct ImageCall {
  std::optional<Rect> rect;
  uint32_t listOption;
  int64_t windowID;
  uint32_t imageOptions;
};

class FakeImages : public WindowImages {
 public:
  std::vector<ImageCall> calls;
  bool fail = false;
  std::optional<Image> createImage(std::optional<Rect> rect, uint32_t listOption, int64_t windowID,
                                   uint32_t imageOptions) override {
    // Every call is recorded, failed ones included, so tests can check the arguments even when no
    // image results.
    calls.push_back({rect, listOption, windowID, imageOptions});
    if (fail) return std::nullopt;
    // A 1x1 image with four channel bytes; its contents do not matter, only that an image exists.
    return Image{1, 1, {1, 2, 3, 255}};
  }
};

class FakeEncoder : public ImageEncoder {
 public:
  bool fail = false;
  std::optional<std::vector<uint8_t>> png(const Image&) override {
    if (fail) return std::nullopt;
    // The three bytes "PNG" are what the screenshot tests expect to find in each written file.
    return std::vector<uint8_t>{'P', 'N', 'G'};
  }
};

class FakeInput : public MovieWriterInput {
 public:
  bool ready = true;
  int appended = 0;
  std::vector<double> times;  // of what was appended
  bool isReadyForMoreMediaData() const override { return ready; }
  bool append(const SampleBuffer& buffer) override {
    ++appended;
    // Keeps each appended buffer's presentation time in seconds, so order and timing of appends
    // can be checked.
    times.push_back(buffer.presentationTimeStamp.seconds());
    return true;
  }
  void markAsFinished() override {}
};

// A StreamOutput that is not a SystemAudioDelegate; it shows that asking for audio does not by
// itself attach an audio output.
class NotAudioDelegate : public StreamOutput {
 public:
  void streamDidOutputSampleBuffer(const SampleBuffer&, StreamOutputType) override {}
};

// Used both as Screen numbers and as display IDs in the content snapshot, so the two lists line
// up.
constexpr int64_t kMain = 238;
constexpr int64_t kSecond = 239;

Screen screen(int64_t number, Rect frame, double scale) {
  Screen s;
  s.number = number;
  s.frame = frame;
  s.backingScaleFactor = scale;
  return s;
}

ShareableWindow window(int64_t id, Rect frame) {
  ShareableWindow w;
  w.windowID = id;
  w.frame = frame;
  return w;
}

class RecorderTest : public ::testing::Test {
 protected:
  // Builds a fresh set of fakes and a fresh Platform on each call; one test calls it again per
  // case to undo changes, while the temporary folder stays the same.
  void SetUp() override {
    platform = std::make_shared<Platform>();
    content = std::make_shared<FakeContent>();
    screens = std::make_shared<FakeScreens>();
    streams = std::make_shared<FakeStreams>();
    windowList = std::make_shared<FakeWindowList>();
    images = std::make_shared<FakeImages>();
    encoder = std::make_shared<FakeEncoder>();
    platform->shareableContent = content;
    platform->screens = screens;
    platform->captureStreams = streams;
    platform->windowList = windowList;
    platform->windowImages = images;
    platform->imageEncoder = encoder;
    // Main display 800 x 600 points at 1.5; a second one to its right, lower.
    screens->list = {screen(kMain, {0, 0, 800, 600}, 1.5), screen(kSecond, {800, 100, 640, 400}, 2.0)};
    screens->main = screens->list.front();
    // The shareable displays mirror the two screens; a test that removes a screen leaves the
    // display still listed here.
    content->snapshot.displays = {{kMain, {0, 0, 800, 600}, 800, 600}, {kSecond, {800, 100, 640, 400}, 640, 400}};
    // Window 5 lies inside the main display, window 7 (x 900 to 1900) only meets the second
    // display (x 800 to 1440), and window 9 meets neither.
    content->snapshot.windows = {window(5, {10, 10, 100, 100}), window(7, {900, 50, 1000, 700}),
                                 window(9, {5000, 5000, 10, 10})};
  }

  // Builds a recorder that writes into the temporary folder. Construction alone creates the
  // stream, so tests read streams->log straight after this call.
  std::unique_ptr<ScreenCaptureKitScreenRecorder> make(int64_t displayId, Rect area, std::vector<int64_t> exclude = {},
                                                       std::optional<int64_t> target = std::nullopt,
                                                       std::shared_ptr<StreamOutput> audio = nullptr) {
    return std::make_unique<ScreenCaptureKitScreenRecorder>(platform, folder.string(), displayId, area, nullptr,
                                                            exclude, target, audio);
  }

  std::shared_ptr<Platform> platform;
  std::shared_ptr<FakeContent> content;
  std::shared_ptr<FakeScreens> screens;
  std::shared_ptr<FakeStreams> streams;
  std::shared_ptr<FakeWindowList> windowList;
  std::shared_ptr<FakeImages> images;
  std::shared_ptr<FakeEncoder> encoder;
  TempFolder tempFolder_{"vorlet-recorder-test"};
  // Initialised from tempFolder_, which is declared just before it and so is built first.
  std::filesystem::path folder = tempFolder_.path();
};

TEST_F(RecorderTest, DisplayAreaIsFlippedWithItsOwnDisplayAndScaledToWholePixels) {
  struct Case {
    int64_t display;
    Rect area;
    Rect sourceRect;
    int64_t width, height;
  };
  // Worked numbers for the first case: y is flipped within the display's own height, 600 - 20 - 50
  // = 530, and the pixel size is 101 x 1.5 = 151.5 cut to 151 and 50 x 1.5 = 75. In the third
  // case, 50.4 x 2 = 100.8 becomes 100. In the last case a negative width and height keep the
  // origin x of 300, flip y with the positive height (600 - 200 - 50 = 350) and turn into 100 and
  // 50.
  const Case cases[] = {
      {kMain, {101, 20, 101, 50}, {101, 600 - 20 - 50, 101, 50}, 151, 75},      // 151.5 cut to 151
      {kSecond, {0, 0, 640, 400}, {0, 0, 640, 400}, 1280, 800},                   // own height, not the main's
      {kSecond, {10, 300, 200, 50.4}, {10, 400 - 300 - 50.4, 200, 50.4}, 400, 100},
      {kMain, {300, 200, -100, -50}, {300, 600 - 200 - 50, 100, 50}, 150, 75},   // sizes never negative
  };
  for (const auto& c : cases) {
    auto recorder = make(c.display, c.area);
    const auto& config = streams->log.config;
    ASSERT_TRUE(config.sourceRect);
    EXPECT_DOUBLE_EQ(config.sourceRect->x, c.sourceRect.x);
    EXPECT_DOUBLE_EQ(config.sourceRect->y, c.sourceRect.y);
    EXPECT_DOUBLE_EQ(config.sourceRect->width, c.sourceRect.width);
    EXPECT_DOUBLE_EQ(config.sourceRect->height, c.sourceRect.height);
    EXPECT_EQ(config.width, c.width);
    EXPECT_EQ(config.height, c.height);
    // A display recording uses the Display form of the filter, naming the display that was asked
    // for.
    EXPECT_EQ(std::get<ContentFilter::Display>(streams->log.filter.content).display.displayID, c.display);
  }
}

TEST_F(RecorderTest, StreamSettingsAndOutputs) {
  struct Case {
    std::shared_ptr<StreamOutput> audio;
    bool capturesAudio;
    std::vector<std::pair<StreamOutputType, std::string>> outputs;
  };
  auto systemAudio = std::make_shared<SystemAudioDelegate>(std::make_shared<FakeInput>(),
                                                           std::make_shared<RecordingSessionState>());
  // Expected for every case: a frame interval of 1/60 s and a queue depth of 6. capturesAudio
  // follows whether an audio output was passed, but an audio output is added only for a
  // SystemAudioDelegate, on its own labelled queue.
  const Case cases[] = {
      {nullptr, false, {{StreamOutputType::screen, "desktop-output"}}},
      {systemAudio,
       true,
       {{StreamOutputType::screen, "desktop-output"}, {StreamOutputType::audio, "desktop-system-audio-output"}}},
      // Audio asked for, but only a SystemAudioDelegate is attached as its output.
      {std::make_shared<NotAudioDelegate>(), true, {{StreamOutputType::screen, "desktop-output"}}},
  };
  for (const auto& c : cases) {
    // Cleared so that outputs from the previous recorder do not carry over into this case's
    // comparison.
    streams->log = {};
    auto recorder = make(kMain, {0, 0, 100, 100}, {}, std::nullopt, c.audio);
    const auto& config = streams->log.config;
    EXPECT_EQ(config.minimumFrameInterval.value, 1);
    EXPECT_EQ(config.minimumFrameInterval.timescale, 60);
    EXPECT_EQ(config.queueDepth, 6);
    EXPECT_EQ(config.capturesAudio, c.capturesAudio);
    EXPECT_EQ(streams->log.outputs, c.outputs);
  }
}

TEST_F(RecorderTest, ExcludedWindowsAreLookedUpInOrderAndMissingOnesSkipped) {
  // 4711 and -1 are not in the snapshot and are skipped without error; the rest keep the order
  // they were given in (7, then 5), not the snapshot's order (5, then 7).
  auto recorder = make(kMain, {0, 0, 10, 10}, {7, 4711, -1, 5});
  const auto& excluded = std::get<ContentFilter::Display>(streams->log.filter.content).excludingWindows;
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0].windowID, 7);
  EXPECT_EQ(excluded[1].windowID, 5);
}

TEST_F(RecorderTest, UnlistedDisplayOrWindowFailsWithItsNumber) {
  struct Case {
    int64_t display;
    std::optional<int64_t> window;
    std::string text;
  };
  // kSecond stays in the shareable displays but loses its screen, so a display must appear in both
  // lists to be usable.
  screens->list.pop_back();  // 239 is shareable but has no screen
  // Both lookups fail with a DomainError in the "ScreenRecorder" domain with code 1; the number is
  // printed unchanged, including -1 and a value above the 32-bit range.
  const Case cases[] = {
      {42, std::nullopt, "Display not found: 42"},
      {kSecond, std::nullopt, "Display not found: 239"},
      {kMain, 4711, "Target window not found: 4711"},
      {kMain, -1, "Target window not found: -1"},
      {kMain, 4294967296LL, "Target window not found: 4294967296"},
  };
  for (const auto& c : cases) {
    streams->log = {};
    try {
      make(c.display, {0, 0, 10, 10}, {}, c.window);
      ADD_FAILURE() << c.text;
    } catch (const DomainError& error) {
      EXPECT_EQ(error.what(), c.text);
      EXPECT_EQ(error.domain(), "ScreenRecorder");
      EXPECT_EQ(error.code(), 1);
    }
    // A failed lookup must come before any stream is created.
    EXPECT_EQ(streams->log.created, 0);
  }
}

TEST_F(RecorderTest, WindowsThePlatformCannotSeeFailWithItsReasonAndTheOthersStillRecord) {
  // Window 5 is one the platform can still show (an X client's on XWayland).
  content->snapshot.windows = {window(5, {10, 10, 100, 100})};
  // With windows unavailable, the reason is appended to each message below.
  content->snapshot.windowsUnavailable = "Wayland: no windows here";
  struct Case {
    std::vector<int64_t> exclude;
    std::optional<int64_t> window;
    std::string text;
  };
  // Target 7 is not listed, so window recording fails. Leaving out window 5 fails even though 5 is
  // listed: any exclusion is refused once windows are unavailable.
  const Case cases[] = {
      {{}, 7, "Window recording is not available on Wayland: no windows here"},
      {{5}, std::nullopt, "Windows cannot be left out of a recording on Wayland: no windows here"},
  };
  for (const auto& c : cases) {
    streams->log = {};
    try {
      make(kMain, {0, 0, 10, 10}, c.exclude, c.window);
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.text);
    }
    EXPECT_EQ(streams->log.created, 0);
  }
  // Display recording without exclusions still creates a stream, and so does a target window that
  // the snapshot lists.
  auto display = make(kMain, {0, 0, 10, 10});
  EXPECT_EQ(streams->log.created, 1);
  auto shown = make(kMain, {0, 0, 10, 10}, {}, 5);
  EXPECT_EQ(streams->log.created, 2);
}

TEST_F(RecorderTest, WindowSizeUsesTheScaleOfTheFirstScreenItMeets) {
  struct Case {
    int64_t window;
    bool withMain;
    int64_t width, height;
  };
  // The window's point size is multiplied by a scale factor: window 7 is 1000 x 700 on the second
  // screen, so 2000 x 1400; window 5 is 100 x 100 at 1.5, so 150 x 150; window 9 meets no screen
  // and takes the main screen's 1.5, or 1.0 when there is no main screen.
  const Case cases[] = {
      {7, true, 2000, 1400},   // meets the second screen only (factor 2)
      {5, true, 150, 150},     // meets the main screen (1.5)
      {9, true, 15, 15},       // meets none: the main screen's factor
      {9, false, 10, 10},      // meets none and no main screen: 1.0
  };
  for (const auto& c : cases) {
    screens->main = c.withMain ? std::optional<Screen>(screens->list.front()) : std::nullopt;
    // With a target window, the area and the excluded windows do not change the result: the filter
    // is the Window form and no source rectangle is set.
    auto recorder = make(kMain, {1, 2, 3, 4}, {5}, c.window);
    const auto& config = streams->log.config;
    EXPECT_FALSE(config.sourceRect);
    EXPECT_EQ(config.width, c.width) << c.window;
    EXPECT_EQ(config.height, c.height) << c.window;
    EXPECT_EQ(std::get<ContentFilter::Window>(streams->log.filter.content).window.windowID, c.window);
  }
}

TEST_F(RecorderTest, StartFailureIsThePlatformsError) {
  auto recorder = make(kMain, {0, 0, 10, 10});
  // Set after construction, since only start() calls startCapture.
  streams->log.startError = "Cannot open the X display";
  EXPECT_THROW(
      {
        try {
          recorder->start();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Cannot open the X display");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(RecorderTest, DisplayScreenshotRectangleAndWindowChoice) {
  struct Case {
    std::vector<int64_t> exclude;
    uint32_t option;
    int64_t relativeTo;
  };
  WindowInfo onScreen;
  onScreen.number = 7;
  // Only window 7 is reported on screen.
  windowList->list = std::vector<WindowInfo>{onScreen};
  // When the first excluded id is a window that is on screen, the shot takes only what lies below
  // that window; otherwise, or when that id is 5 or -1, it takes everything on screen relative to
  // no window. Later ids are never looked at.
  const Case cases[] = {
      {{}, kWindowListOptionOnScreenOnly, kNullWindowID},
      {{7, 5}, kWindowListOptionOnScreenBelowWindow, 7},
      {{5, 7}, kWindowListOptionOnScreenOnly, kNullWindowID},  // only the first id counts
      {{-1, 7}, kWindowListOptionOnScreenOnly, kNullWindowID},
  };
  // Gives each case its own file name.
  int shot = 0;
  for (const auto& c : cases) {
    images->calls.clear();
    auto recorder = make(kSecond, {10, 20, 30, 40}, c.exclude);
    recorder->screenshot("shot-" + std::to_string(shot++));
    ASSERT_EQ(images->calls.size(), 1u);
    const auto& call = images->calls[0];
    ASSERT_TRUE(call.rect);
    // Offset by the display's origin, flipped with the first screen's height.
    EXPECT_DOUBLE_EQ(call.rect->x, 810);
    // Area {10, 20, 30, 40} on the second display at (800, 100): x = 800 + 10 = 810, and y = 600 -
    // (100 + 20) - 40 = 440, flipped with the first screen's height of 600.
    EXPECT_DOUBLE_EQ(call.rect->y, 600 - 100 - 20 - 40);
    EXPECT_DOUBLE_EQ(call.rect->width, 30);
    EXPECT_DOUBLE_EQ(call.rect->height, 40);
    EXPECT_EQ(call.listOption, c.option);
    EXPECT_EQ(call.windowID, c.relativeTo);
    EXPECT_EQ(call.imageOptions, uint32_t{kWindowImageBestResolution});
  }
}

TEST_F(RecorderTest, WindowScreenshotTakesTheWindowWithoutFrame) {
  auto recorder = make(kMain, {1, 2, 3, 4}, {5}, 7);
  recorder->screenshot("shot");
  ASSERT_EQ(images->calls.size(), 1u);
  // A window shot passes no rectangle, includes just that window and asks for it without its
  // frame.
  EXPECT_FALSE(images->calls[0].rect);
  EXPECT_EQ(images->calls[0].listOption, uint32_t{kWindowListOptionIncludingWindow});
  EXPECT_EQ(images->calls[0].windowID, 7);
  EXPECT_EQ(images->calls[0].imageOptions, uint32_t{kWindowImageBoundsIgnoreFraming | kWindowImageBestResolution});
}

// A screenshot replaces an earlier file of its name, and a link in its
// place is replaced itself, never written through; only a folder under the
// name refuses it, with a line on standard error.
TEST_F(RecorderTest, ScreenshotReplacesAnExistingFileOrTheLinkItself) {
  auto recorder = make(kMain, {0, 0, 10, 10});
  // Created beside the temporary folder rather than in it, so it does not count among the folder's
  // entries and has to be removed by hand below.
  const auto outside = folder.parent_path() / (folder.filename().string() + "-outside.png");
  // 10000 bytes, far more than the three written, so a write that did not truncate would leave
  // trailing x's.
  std::ofstream(outside) << std::string(10000, 'x');
  std::filesystem::create_symlink(outside, folder / "linked.png");
  std::ofstream(folder / "shot.png") << std::string(10000, 'x');
  std::filesystem::create_directory(folder / "taken.png");
  auto contentsOf = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const char* name : {"shot", "linked", "new"}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(recorder->screenshot(name)) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    const auto path = folder / (std::string(name) + ".png");
    // symlink_status looks at the path itself, so a link left in place would fail this check.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << name;
    EXPECT_EQ(contentsOf(path), "PNG") << name;
  }
  // The link's target is untouched, so the write replaced the link and did not follow it.
  EXPECT_EQ(contentsOf(outside), std::string(10000, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder->screenshot("taken"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write screenshot: Cannot write " + (folder / "taken.png").string() + ": it is a folder\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "taken.png"));
  std::filesystem::remove(outside);
  // shot.png, linked.png, new.png and the taken.png folder make four; a leftover temporary file
  // would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 4)
      << "no temporary file is left";
}

TEST_F(RecorderTest, ScreenshotFailuresAreLinesOnStandardError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<int64_t> window;
    std::string line;
  };
  // "no screens" gives the same message as "display gone", since the display is searched for among
  // the screens at screenshot time. A failed window image has its own message.
  const Case cases[] = {
      {"display gone", [&] { screens->list.pop_back(); }, std::nullopt, "Display not found for screenshot: 239\n"},
      {"no screens", [&] { screens->list.clear(); }, std::nullopt, "Display not found for screenshot: 239\n"},
      {"no image", [&] { images->fail = true; }, std::nullopt, "Failed to create CGImage\n"},
      {"no window image", [&] { images->fail = true; }, 7, "Failed to create CGImage for window capture\n"},
      {"no png", [&] { encoder->fail = true; }, std::nullopt, "Failed to convert bitmap to PNG\n"},
  };
  for (const auto& c : cases) {
    // Resets the fakes the previous case changed; the temporary folder is kept, so the check below
    // also shows that earlier cases wrote nothing.
    SetUp();
    // Built before arrange so construction succeeds and only the screenshot meets the failure.
    auto recorder = make(kSecond, {0, 0, 10, 10}, {}, c.window);
    c.arrange();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(recorder->screenshot("shot")) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "shot.png")) << c.name;
  }
}

TEST_F(RecorderTest, UnwritableScreenshotNamesTheReason) {
  // The "missing" folder is never created; construction does not need it, and only writing the
  // shot fails, naming the system's reason.
  auto recorder = std::make_unique<ScreenCaptureKitScreenRecorder>(platform, (folder / "missing").string(), kMain,
                                                                   Rect{0, 0, 10, 10}, nullptr,
                                                                   std::vector<int64_t>{}, std::nullopt, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder->screenshot("shot"));
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "Failed to write screenshot: Cannot write " + (folder / "missing").string() +
                      "/shot.png: No such file or directory\n");
}

TEST(SystemAudioDelegateTest, AppendsOnlyWhenAllFiveConditionsHold) {
  struct Case {
    std::string name;
    StreamOutputType type = StreamOutputType::audio;
    bool started = true;  // start() called
    bool valid = true;
    bool sessionStarted = true;
    bool ready = true;
    bool stoppedAgain = false;
    int appended = 1;
  };
  // Each case after the first breaks one condition: audio type, start called, a valid buffer, a
  // started session, a ready input. The last case calls stop after start.
  const Case cases[] = {
      {"all hold"},
      {"screen output", StreamOutputType::screen, true, true, true, true, false, 0},
      {"held back", StreamOutputType::audio, false, true, true, true, false, 0},
      {"invalid buffer", StreamOutputType::audio, true, false, true, true, false, 0},
      {"timeline not started", StreamOutputType::audio, true, true, false, true, false, 0},
      {"track not ready", StreamOutputType::audio, true, true, true, false, false, 0},
      {"stopped", StreamOutputType::audio, true, true, true, true, true, 0},
  };
  for (const auto& c : cases) {
    auto input = std::make_shared<FakeInput>();
    input->ready = c.ready;
    auto state = std::make_shared<RecordingSessionState>();
    // The session timeline is started before the delegate is made, so it is already running.
    if (c.sessionStarted) state->markSessionStarted();
    SystemAudioDelegate delegate(input, state);
    if (c.started) delegate.start();
    if (c.stoppedAgain) delegate.stop();
    SampleBuffer buffer;
    buffer.valid = c.valid;
    delegate.streamDidOutputSampleBuffer(buffer, c.type);
    EXPECT_EQ(input->appended, c.appended) << c.name;
  }
}

// The buffer holding the timeline's first moment often came before the
// timeline started: the latest 100 ms that came then reach the track first.
TEST(SystemAudioDelegateTest, WhatCameJustBeforeTheTimelineStartedLeadsTheTrack) {
  auto input = std::make_shared<FakeInput>();
  auto state = std::make_shared<RecordingSessionState>();
  SystemAudioDelegate delegate(input, state);
  delegate.start();
  auto buffer = [](int ms) {
    SampleBuffer b;
    b.presentationTimeStamp = MediaTime::make(ms, 1000);
    b.duration = MediaTime::make(20, 1000);
    return b;
  };
  // Seven 20 ms buffers from 0 to 120 ms arrive before the timeline starts; none is appended yet.
  for (int ms = 0; ms < 140; ms += 20) delegate.streamDidOutputSampleBuffer(buffer(ms), StreamOutputType::audio);
  EXPECT_EQ(input->appended, 0);
  state->markSessionStarted();
  delegate.streamDidOutputSampleBuffer(buffer(140), StreamOutputType::audio);
  delegate.streamDidOutputSampleBuffer(buffer(160), StreamOutputType::audio);
  // Once buffer 140 arrives after the start, the latest 100 ms held back, buffers 40 to 120, are
  // appended first, in order. Buffers 0 and 20 are dropped, and later buffers follow directly.
  EXPECT_EQ(input->times, (std::vector<double>{0.04, 0.06, 0.08, 0.1, 0.12, 0.14, 0.16}));
}

}  // namespace
}  // namespace vorlet
