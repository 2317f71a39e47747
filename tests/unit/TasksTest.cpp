/*
 * Tests thread naming: how threadNameFor shortens labels into names of at most 15 characters (the
 * pthread limit once the terminating NUL is counted), that SerialQueue names its thread, and that
 * ScopedThreadName is inherited by threads started while it is active. currentThreadName reads the
 * name back into a 16-byte buffer.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <string>
#include <thread>

#include "base/Tasks.hpp"

using namespace vorlet;

namespace {

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(ThreadNames, LongLabelsKeepTheirInitialsAndLastWordSoTheyStayApart) {
  struct Case {
    const char* label;
    const char* name;
  };
  // A long hyphenated label keeps the initials of every word but the last, plus "-" and the whole
  // last word. For example, "desktop-system-audio-output" becomes "dsa-output". A label with no
  // hyphen, or whose result is still too long, is cut to its first 15 characters.
  const Case cases[] = {
      {"desktop-output", "desktop-output"},
      {"desktop-system-audio-output", "dsa-output"},
      {"desktop-screen-recorder-audio-output", "dsra-output"},
      {"desktop-screen-recorder-video-output", "dsrv-output"},
      {"device-recorder-probe-dimensions", "drp-dimensions"},
      {"device-recorder-video-output", "drv-output"},
      {"averyveryverylonglabel", "averyveryverylo"},
      {"a-averyveryverylonglastword", "a-averyveryvery"},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    EXPECT_EQ(threadNameFor(c.label), c.name) << c.label;
    EXPECT_LE(threadNameFor(c.label).size(), 15u) << c.label;
    names.insert(threadNameFor(c.label));
  }
  // Equal counts mean no two labels produced the same name.
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST(ThreadNames, QueueThreadCarriesItsName) {
  SerialQueue queue("desktop-screen-recorder-video-output");
  std::string name;
  queue.sync([&] { name = currentThreadName(); });
  EXPECT_EQ(name, "dsrv-output");
}

TEST(ThreadNames, ScopedNameIsInheritedByThreadsStartedMeanwhileThenRestored) {
  std::string inherited, own;
  // Runs in a fresh thread so renaming never touches the test runner's own thread.
  std::thread([&] {
    nameCurrentThread("owner");
    {
      ScopedThreadName scoped("video-venc-lib");
      // This thread starts while the scoped name is in force and picks it up.
      std::thread([&] { inherited = currentThreadName(); }).join();
    }
    own = currentThreadName();
  }).join();
  EXPECT_EQ(inherited, "video-venc-lib");
  EXPECT_EQ(own, "owner");
}
