// perms and get-app-icon against fake platform services.
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/GetAppIcon.hpp"
#include "commands/Perms.hpp"

using namespace vorlet;

// The exact bytes matter: one space after each colon and comma, and a trailing newline.
TEST(Perms, PermissionLineIsBuiltByHand) {
  EXPECT_EQ(permissionLine(true, true), "{\"capture\": true, \"a11y\": true}\n");
  EXPECT_EQ(permissionLine(true, false), "{\"capture\": true, \"a11y\": false}\n");
  EXPECT_EQ(permissionLine(false, true), "{\"capture\": false, \"a11y\": true}\n");
  EXPECT_EQ(permissionLine(false, false), "{\"capture\": false, \"a11y\": false}\n");
}

namespace {
class FakeAppIcons : public AppIcons {
 public:
  // Records every pid the command asked for, and only pid 42 has an icon.
  std::vector<int32_t> asked;
  std::optional<std::vector<uint8_t>> iconPng(int32_t pid) override {
    asked.push_back(pid);
    if (pid == 42) return std::vector<uint8_t>{0x89, 'P', 'N', 'G'};
    return std::nullopt;
  }
};

// Closing the write end before reading lets read() hit end-of-file after the written bytes instead
// of blocking. Marking it -1 keeps the destructor from closing it twice.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string drain() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    return bytes;
  }
};
}  // namespace

TEST(GetAppIcon, WritesThePngUnframedOrFailsWithExitCode1) {
  Platform platform;
  auto icons = std::make_shared<FakeAppIcons>();
  platform.appIcons = icons;
  struct Case {
    int64_t pid;
    int exitCode;
    std::string output;
  };
  // Pids inside the 32-bit signed range are passed on, and the fake has no icon for them, so they
  // fail with 1. Pids outside that range fail with 1 before any lookup.
  for (const Case& c : std::vector<Case>{{42, 0, "\x89PNG"},
                                         {7, 1, ""},
                                         {2147483647, 1, ""},
                                         {-2147483648LL, 1, ""},
                                         {2147483648LL, 1, ""},
                                         {-2147483649LL, 1, ""},
                                         {4294967296LL + 42, 1, ""}}) {
    Pipe pipe;
    EXPECT_EQ(runGetAppIcon(platform, c.pid, pipe.fds[1]), c.exitCode) << c.pid;
    EXPECT_EQ(pipe.drain(), c.output) << c.pid;
  }
  // Out-of-range pids never reach the platform (4294967338 must not wrap to 42).
  EXPECT_EQ(icons->asked, (std::vector<int32_t>{42, 7, 2147483647, -2147483647 - 1}));
}

// A Platform without an appIcons service fails with exit code 1 and writes nothing.
TEST(GetAppIcon, NoIconServiceMeansNoIcon) {
  Platform platform;
  Pipe pipe;
  EXPECT_EQ(runGetAppIcon(platform, 42, pipe.fds[1]), 1);
  EXPECT_EQ(pipe.drain(), "");
}
