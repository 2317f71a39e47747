/*
 * Checks two things about ScreenshotWriter: posted pictures reach their callbacks in posting
 * order, and drain() returns only once every callback has finished. It also checks that post()
 * blocks while the writer bound is exceeded, yet accepts a single picture larger than the bound
 * without refusing it. pictureOf varies a picture's size through its rgba length alone, and it
 * tags each picture by the byte value.
 */
#include "recorder/ScreenshotWriter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorlet {
namespace {

// Width and height stay 1 whatever the byte count, so the rgba length is the only size that
// changes. Every byte is `value`, so rgba[0] tells the pictures apart.
Image pictureOf(size_t bytes, uint8_t value) {
  Image image;
  image.width = 1;
  image.height = 1;
  image.rgba.assign(bytes, value);
  return image;
}

TEST(ScreenshotWriter, WritesInClickOrderAndDrainWaitsForEveryWrite) {
  ScreenshotWriter writer;
  std::vector<int> written;  // only the writer's queue touches it until drain()
  for (int i = 0; i < 50; i++) {
    writer.post(pictureOf(4, static_cast<uint8_t>(i)), [&written](const Image& image) {
      // The delay makes each write slow, so later posts pile up behind it. Getting 0..49 back in
      // order then shows the writes run one at a time rather than racing.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      written.push_back(image.rgba[0]);
    });
  }
  writer.drain();
  ASSERT_EQ(written.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(written[i], i);
}

TEST(ScreenshotWriter, PostWaitsForRoomPastTheBoundAndTakesAnOversizedPicture) {
  ScreenshotWriter writer(100);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  auto slow = [&](const Image&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.fetch_add(1);
  };
  // Larger than the bound on its own: taken at once, never refused.
  writer.post(pictureOf(300, 1), slow);
  // Set only after the second post returns, so it reveals whether that post blocked.
  std::atomic<bool> secondPosted{false};
  std::thread second([&] {
    writer.post(pictureOf(10, 2), slow);
    secondPosted = true;
  });
  // Gives the second thread time to reach post(). The first picture (300 bytes against a bound of
  // 100) is still held by `slow`, so the second must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondPosted.load());  // no room while the first waits
  // Letting the first write finish frees room, which should unblock the second post.
  release = true;
  second.join();
  writer.drain();
  EXPECT_TRUE(secondPosted.load());
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace vorlet
