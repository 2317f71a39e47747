/*
 * Table-driven checks of two helpers: one widens a 32-bit server millisecond timestamp to seconds
 * using our 64-bit clock, and one turns the last valid Xft.dpi resource into a scale relative to
 * 96 dpi.
 */
#include <gtest/gtest.h>

#include "platform/linux/x11/X11InputMonitor.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"

namespace vorlet {

TEST(X11InputMonitor, WidensServerTimeAcrossTheWrap) {
  struct Case {
    uint32_t server;
    int64_t nowMs;
    double seconds;
  };
  // A server time just before the wrap, read just after it, belongs to the earlier cycle:
  // 0xFFFFFFF0 is wrap - 16, 21 ms before wrap + 5.
  const int64_t wrap = int64_t(1) << 32;
  const Case cases[] = {
      {1000, 1002, 1.0},                               // a little in the past
      {1003, 1002, 1.003},                             // a tick ahead of our clock
      {0xFFFFFFF0u, wrap + 5, double(wrap - 16) / 1e3},  // before the wrap, read after it
      {3, wrap + 5, double(wrap + 3) / 1e3},            // after the wrap
      {500, 3 * wrap + 700, double(3 * wrap + 500) / 1e3},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(X11InputMonitor::widenServerTime(c.server, c.nowMs), c.seconds) << c.server << " " << c.nowMs;
}

TEST(X11ScreenLayout, ScaleFromXftDpi) {
  struct Case {
    const char* resources;
    double scale;
  };
  // 144 / 96 gives 1.5; null, empty, non-numeric, negative or misnamed entries give 1.0.
  const Case cases[] = {
      {nullptr, 1.0},
      {"", 1.0},
      {"Xft.dpi:\t144\n", 1.5},
      {"*customization:\t-color\nXft.dpi: 192\nXft.antialias:\t1\n", 2.0},
      {"Xft.dpi:\t96\nXft.dpi:\t120\n", 1.25},  // the last entry wins
      {"Xft.dpi:\tlarge\n", 1.0},
      {"Xft.dpi:\t-5\n", 1.0},
      {"Xft.dpiX:\t144\n", 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(X11ScreenLayout::scaleFromResources(c.resources), c.scale) << (c.resources ? c.resources : "null");
}

}  // namespace vorlet
