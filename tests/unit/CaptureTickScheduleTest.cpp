/*
 * Checks CaptureTickSchedule, which serves ticks on a fixed grid given by a first due time and a
 * period. serve(at) reports how many due ticks were passed over and moves next() to the following
 * grid point, and restartAt puts the grid on a new origin.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/CaptureTickSchedule.hpp"

using namespace vorlet;

namespace {

struct Case {
  const char* what;
  std::vector<int64_t> servedAt;     // when each tick was served
  std::vector<uint32_t> passedOver;  // what serve() returned for each
  int64_t next;                      // when the tick after them is due
};

}  // namespace

// A grid of 10 from 1000.
TEST(CaptureTickSchedule, TicksStayOnTheirGrid) {
  // In the busy case, 1010 is due when serving at 1035: 1010 and 1020 are passed over and the 1030
  // slot is served, so serve returns 2 and next is 1040. Serving exactly at 1030 gives the same
  // result.
  const std::vector<Case> cases = {
      {"on time", {1000, 1010, 1020}, {0, 0, 0}, 1030},
      {"a late tick does not move the next", {1000, 1017, 1020}, {0, 0, 0}, 1030},
      {"ticks that passed while busy are passed over", {1000, 1035}, {0, 2}, 1040},
      {"exactly on a later tick", {1000, 1030}, {0, 2}, 1040},
  };
  for (const Case& c : cases) {
    // A fresh schedule for each case, since serve changes its state.
    CaptureTickSchedule schedule(1000, 10);
    std::vector<uint32_t> passed;
    for (int64_t at : c.servedAt) passed.push_back(schedule.serve(at));
    EXPECT_EQ(passed, c.passedOver) << c.what;
    EXPECT_EQ(schedule.next(), c.next) << c.what;
  }
}

TEST(CaptureTickSchedule, ATickOutsideTheGridStartsItAgain) {
  CaptureTickSchedule schedule(1000, 10);
  EXPECT_EQ(schedule.serve(1000), 0u);
  // After the restart, the grid is 1004, 1014, 1024. Serving at 1015 counts as the 1014 tick with
  // nothing passed over, and next becomes 1024.
  schedule.restartAt(1004);
  EXPECT_EQ(schedule.next(), 1014);
  EXPECT_EQ(schedule.serve(1015), 0u);
  EXPECT_EQ(schedule.next(), 1024);
}
