/*
 * Checks that media times on different timescales add and compare by their value in seconds, and
 * that an invalid operand gives an invalid sum and compares below zero.
 */
#include <gtest/gtest.h>

#include "platform/MediaTime.hpp"

using vorlet::MediaTime;

TEST(MediaTime, AddsAcrossTimescalesAndCompares) {
  MediaTime a = MediaTime::make(1, 60);
  MediaTime b = MediaTime::make(500, 1000);
  MediaTime sum = a + b;
  EXPECT_NEAR(sum.seconds(), 1.0 / 60 + 0.5, 1e-12);
  EXPECT_LT(vorlet::compare(a, b), 0);
  EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(500, 1000));
}

TEST(MediaTime, InvalidOperandsGiveInvalidResults) {
  EXPECT_FALSE((MediaTime::invalid() + MediaTime::zero()).isValid());
  EXPECT_LT(vorlet::compare(MediaTime::invalid(), MediaTime::zero()), 0);
}
