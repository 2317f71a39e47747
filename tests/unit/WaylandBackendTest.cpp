// The Wayland backend's own logic: pixels, geometry and stored grants. The
// portal and PipeWire themselves are tested end to end (test_wayland.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TempFolder.hpp"
#include "platform/linux/wayland/BgrxPicture.hpp"
#include "platform/linux/wayland/ScreenCastTokenStore.hpp"
#include "platform/linux/wayland/WaylandOutputs.hpp"
#include "platform/linux/wayland/WaylandScreens.hpp"

namespace vorlet {
namespace {

// The source bytes hold blue 0x10, green 0x20 and red 0x30 in the named order, with 0xff as the
// filler byte.
struct OrderCase {
  const char* name;
  SourcePixelOrder order;
  uint8_t source[4];  // one pixel as it lies in memory
};

class BgrxOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BgrxOrderTest, EveryByteOrderBecomesBgrx) {
  // Blue 0x10, green 0x20, red 0x30 in the source's own order.
  const auto& c = GetParam();
  // Two copies of the pixel make one row of 8 bytes, given as the stride with width 2 and height
  // 1.
  const uint8_t image[8] = {c.source[0], c.source[1], c.source[2], c.source[3],
                            c.source[0], c.source[1], c.source[2], c.source[3]};
  BgrxPicture picture;
  ASSERT_TRUE(picture.assign(image, 8, 2, 1, c.order));
  ASSERT_EQ(picture.width, 2);
  EXPECT_EQ(picture.pixels[0], 0x10);
  EXPECT_EQ(picture.pixels[1], 0x20);
  EXPECT_EQ(picture.pixels[2], 0x30);
  // Byte 6 is the red of the second output pixel, which shows the reorder runs over every pixel
  // and not only the first.
  EXPECT_EQ(picture.pixels[4 + 2], 0x30);
}

// Each instance is named after its byte order, so a failure reports which order broke.
INSTANTIATE_TEST_SUITE_P(Orders, BgrxOrderTest,
                         ::testing::Values(OrderCase{"BGRX", SourcePixelOrder::BGRX, {0x10, 0x20, 0x30, 0xff}},
                                           OrderCase{"RGBX", SourcePixelOrder::RGBX, {0x30, 0x20, 0x10, 0xff}},
                                           OrderCase{"XRGB", SourcePixelOrder::XRGB, {0xff, 0x30, 0x20, 0x10}},
                                           OrderCase{"XBGR", SourcePixelOrder::XBGR, {0xff, 0x10, 0x20, 0x30}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The region {2, 1, 10, 10} overruns the 4x3 source and is cut down to 2x2 starting at (2, 1).
TEST(BgrxPictureTest, RegionIsClippedToTheSourceAndRowsArePacked) {
  // 4x3 pixels, 20-byte rows (4 bytes of padding); pixel (x, y) holds x + 10y in blue.
  std::vector<uint8_t> image(20 * 3, 0xee);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image[y * 20 + x * 4] = static_cast<uint8_t>(x + 10 * y);
  BgrxPicture picture;
  ASSERT_TRUE(picture.assign(image.data(), 20, 4, 3, SourcePixelOrder::BGRX, PixelRect{2, 1, 10, 10}));
  EXPECT_EQ(picture.width, 2);
  EXPECT_EQ(picture.height, 2);
  // The first output pixel is source (2, 1), holding 2 + 10 = 12. Output rows are packed at 2
  // pixels × 4 bytes, so byte 8 starts the second row, which is source (2, 2), holding 22; the
  // source's 4 padding bytes are not copied.
  EXPECT_EQ(picture.pixels[0], 12);
  EXPECT_EQ(picture.pixels[4], 13);
  EXPECT_EQ(picture.pixels[8], 22);
  // A region starting at x 4 lies wholly right of a 4-pixel-wide source, so nothing is left after
  // clipping.
  EXPECT_FALSE(picture.assign(image.data(), 20, 4, 3, SourcePixelOrder::BGRX, PixelRect{4, 0, 2, 2}));
  // Four pixels need 16 bytes a row, more than the stride of 8.
  EXPECT_FALSE(picture.assign(image.data(), 8, 4, 3, SourcePixelOrder::BGRX));  // stride too short
}

TEST(BgrxPictureTest, AnAreaPastTheEdgesKeepsItsSizeAndIsBlackThere) {
  BgrxPicture source;
  ASSERT_TRUE(source.assign(std::vector<uint8_t>(4 * 4 * 3, 0x80).data(), 16, 4, 3, SourcePixelOrder::BGRX));
  // With frame and source sizes equal, the area comes back unclipped, still starting at x -1 and 4
  // rows tall on a 3-row source.
  const PixelRect whole = scaledArea({-1, 1, 3, 4}, 4, 3, 4, 3);
  EXPECT_EQ(whole.x, -1);
  EXPECT_EQ(whole.height, 4);
  BgrxPicture framed;
  // The framed picture keeps the area's 3x4 size. Output (x, y) reads source (x - 1, y + 1), and
  // anything read outside the source is zero.
  ASSERT_TRUE(framed.assignFramed(source, whole));
  ASSERT_EQ(framed.width, 3);
  ASSERT_EQ(framed.height, 4);
  // Reads the blue byte of a pixel in the packed 3-wide output.
  const auto at = [&](int x, int y) { return framed.pixels[(y * 3 + x) * 4]; };
  EXPECT_EQ(at(0, 0), 0);     // left of the picture
  EXPECT_EQ(at(1, 0), 0x80);
  EXPECT_EQ(at(2, 1), 0x80);
  // Output row 2 reads source row 3, one past the last row.
  EXPECT_EQ(at(1, 2), 0);     // below it
  // An area with zero width is refused.
  EXPECT_FALSE(framed.assignFramed(source, PixelRect{0, 0, 0, 5}));
}

TEST(AreaInFrameTest, TheAreaKeepsItsPlaceWhateverTheFrameSize) {
  struct Case {
    const char* name;
    Rect area;
    int frameWidth, frameHeight;
    PixelRect expected;
  };
  // The area is given in a 1920x1080 screen and scaled to the frame. At 3840 wide the factor is 2,
  // so 100 becomes 200. At 1280 wide it is 2/3, so 960 becomes 640. An area running to 2200 × 1400
  // is cut to 120 × 80 at the frame's edge. An area wholly outside, or an empty frame, gives all
  // zeros.
  const Case cases[] = {
      {"same size", {100, 50, 640, 480}, 1920, 1080, {100, 50, 640, 480}},
      {"scale 2", {100, 50, 640, 480}, 3840, 2160, {200, 100, 1280, 960}},
      {"mode changed smaller", {960, 540, 960, 540}, 1280, 720, {640, 360, 640, 360}},
      {"clipped at the edge", {1800, 1000, 400, 400}, 1920, 1080, {1800, 1000, 120, 80}},
      {"outside", {2000, 0, 10, 10}, 1920, 1080, {0, 0, 0, 0}},
      {"empty frame", {0, 0, 10, 10}, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const PixelRect r = areaInFrame(c.area, 1920, 1080, c.frameWidth, c.frameHeight);
    EXPECT_EQ(r.x, c.expected.x) << c.name;
    EXPECT_EQ(r.y, c.expected.y) << c.name;
    EXPECT_EQ(r.width, c.expected.width) << c.name;
    EXPECT_EQ(r.height, c.expected.height) << c.name;
  }
}

// Builds an output at the given layout position and size, with scale 1 unless told otherwise.
WaylandOutput output(int64_t id, int x, int y, int w, int h, int scale = 1) {
  WaylandOutput o;
  o.id = id;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.scale = scale;
  return o;
}

// Position and size together pick output 2. Size alone also picks it, because only output 2 is
// 1280x1024. A stream matching neither output gives nothing. Two outputs of equal size with no
// position given are ambiguous, so nothing is picked. A lone output is picked whatever the
// stream's size.
TEST(WaylandOutputsTest, StreamIsMatchedByPositionThenUniqueSizeThenTheOnlyOutput) {
  const std::vector<WaylandOutput> two = {output(1, 0, 0, 1920, 1080), output(2, 1920, 0, 1280, 1024)};
  EXPECT_EQ(outputShownByStream(two, 1920, 0, 1280, 1024)->id, 2);
  EXPECT_EQ(outputShownByStream(two, std::nullopt, std::nullopt, 1280, 1024)->id, 2);
  EXPECT_FALSE(outputShownByStream(two, 5, 5, 800, 600));
  const std::vector<WaylandOutput> same = {output(1, 0, 0, 1920, 1080), output(2, 1920, 0, 1920, 1080)};
  EXPECT_FALSE(outputShownByStream(same, std::nullopt, std::nullopt, 1920, 1080));
  EXPECT_EQ(outputShownByStream({output(7, 0, 0, 1920, 1080)}, std::nullopt, std::nullopt, 800, 600)->id, 7);
}

TEST(WaylandOutputsTest, IdsAreStableAndNeverZero) {
  // The second argument does not change the id of a named output, but the name does. An empty name
  // gives back the second argument itself.
  EXPECT_EQ(waylandOutputId("DP-1", 40), waylandOutputId("DP-1", 41));
  EXPECT_NE(waylandOutputId("DP-1", 40), waylandOutputId("DP-2", 40));
  EXPECT_GT(waylandOutputId("Meta-0", 3), 0);
  EXPECT_LE(waylandOutputId("Meta-0", 3), 0x7fffffff);
  EXPECT_EQ(waylandOutputId("", 3), 3);
}

TEST(WaylandScreensTest, ScreensAreFlippedAgainstTheMainOutput) {
  // Main 1920x1080 at the origin, a second one to its right, 200 points lower.
  const auto screens = screensOfOutputs({output(1, 0, 0, 1920, 1080), output(2, 1920, 200, 1280, 720, 2)});
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].number, 1);
  EXPECT_DOUBLE_EQ(screens[0].frame.y, 0);
  EXPECT_DOUBLE_EQ(screens[1].frame.x, 1920);
  // Frames measure y upward from the main output's bottom edge. The second output spans 200..920
  // downward, so its frame starts at 1080 - 920 = 160.
  EXPECT_DOUBLE_EQ(screens[1].frame.y, 1080 - (200 + 720));
  // Width stays 1280 with scale 2, and the scale shows up as backingScaleFactor.
  EXPECT_DOUBLE_EQ(screens[1].frame.width, 1280);
  EXPECT_DOUBLE_EQ(screens[1].backingScaleFactor, 2);
}

TEST(ScreenCastTokenStoreTest, TokensAreKeptPerDisplayInAPrivateFile) {
  TempFolder folder("vorlet-token-test");
  // The nested folders do not exist yet, and storing creates them.
  const std::string path = (std::filesystem::path(folder.path()) / "state" / "vorlet-agent" / "screencast-token").string();
  ScreenCastTokenStore store(path);
  EXPECT_FALSE(store.any());
  store.store(3, "first-token");
  store.store(7, "other-token");
  // A later token for the same number replaces the earlier one, while number 7 keeps its own.
  store.store(3, "new-token");  // each session's token replaces the last
  EXPECT_EQ(store.token(3), "new-token");
  EXPECT_EQ(store.token(7), "other-token");
  EXPECT_FALSE(store.token(4));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The token file is readable and writable by its owner only, and its folder is owner-only too.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((std::filesystem::path(folder.path()) / "state" / "vorlet-agent").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(store.any());
}

TEST(ScreenCastTokenStoreTest, ForeignLinesAreIgnored) {
  TempFolder folder("vorlet-token-test");
  const std::string path = (std::filesystem::path(folder.path()) / "screencast-token").string();
  // Each line is read as a number, a space and a token. Lines without a number, with an empty
  // token, or with a control byte in the token are skipped, so only 5 is loaded.
  std::ofstream(path) << "garbage\n5 good-token\nnot-a-number token\n6 \n8 bad\x01token\n";
  ScreenCastTokenStore store(path);
  EXPECT_EQ(store.token(5), "good-token");
  EXPECT_FALSE(store.token(6));
  EXPECT_FALSE(store.token(8));
  // A token with a space is refused at store time as well as at load time.
  store.store(9, "with space");  // not a token the desktop gives: not stored
  EXPECT_FALSE(store.token(9));
}

TEST(ScreenCastTokenStoreTest, DefaultPathFollowsTheStateFolder) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  // The old value is kept so the variable can be restored for later tests.
  const std::string saved = savedState ? savedState : "";
  setenv("XDG_STATE_HOME", "/somewhere/state", 1);
  EXPECT_EQ(ScreenCastTokenStore::defaultPath(), "/somewhere/state/vorlet-agent/screencast-token");
  setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the base directory rules say
  const char* home = std::getenv("HOME");
  // The fallback to HOME is checked only when HOME is absolute.
  if (home && home[0] == '/') {
    EXPECT_EQ(ScreenCastTokenStore::defaultPath(), std::string(home) + "/.local/state/vorlet-agent/screencast-token");
  }
  // Restores or removes the variable exactly as it was found.
  if (savedState) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace vorlet
