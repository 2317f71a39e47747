/*
 * Checks writeFileAtomically. It creates or wholly replaces a file, leaves the file with mode
 * 0644, and leaves no other names in the folder. On failure it throws runtime_error reading
 * "Cannot write <path>: <system reason>" and leaves the folder as it was arranged. FileSizeLimit
 * lowers the process's file size limit so that one failure can be caused on purpose.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "TempFolder.hpp"
#include "io/WriteFully.hpp"

using namespace vorlet;

namespace {

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  // Lists every name in the folder, so a leftover temporary file shows up as an extra entry.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }
  static std::string contents(const std::string& file) { return fileContents(file); }
  static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

  TempFolder folder_{"vorlet-atomic"};
  // Members are initialised in declaration order, so folder_ exists before dir_ reads its path;
  // declaring dir_ first would read an unbuilt folder.
  const std::string dir_ = folder_.path();
};

// Files may grow no further than `limit` bytes while it lives; writes past it
// fail with EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so a write past the limit fails with EFBIG
  // instead of killing the test. Only the soft limit changes.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Puts back the limit and the earlier signal handler taken in the constructor.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

}  // namespace

TEST_F(WriteFileAtomicallyTest, CreatesAndReplacesTheFileWhole) {
  const std::string target = dir_ + "/shot.png";
  writeFileAtomically(target, bytes("a longer first version"));
  EXPECT_EQ(contents(target), "a longer first version");
  // A shorter second write leaves no tail of the first version behind.
  writeFileAtomically(target, bytes("second"));
  EXPECT_EQ(contents(target), "second");
  writeFileAtomically(target, {});
  EXPECT_EQ(contents(target), "");

  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(names(), std::set<std::string>{"shot.png"});
}

TEST_F(WriteFileAtomicallyTest, FailureNamesThePathAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    std::string target;
    std::function<void()> arrange;
    std::string reason;
    std::set<std::string> left;  // what the folder holds afterwards
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
  };
  // The third case limits files to 4 bytes, while the payload is longer, so the write fails
  // partway through.
  const std::vector<Case> cases = {
      {"folder missing", dir_ + "/missing/shot.png", [] {}, "No such file or directory", {}},
      {"target is a folder", dir_ + "/shot.png",
       [&] { std::filesystem::create_directory(dir_ + "/shot.png"); }, "Is a directory", {"shot.png"}},
      {"no room while writing", dir_ + "/shot.png", [] {}, "File too large", {}, 4},
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly emptied folder, so earlier cases leave nothing behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    c.arrange();
    std::string error;
    {
      // The limit is lifted when this block ends, before the checks and their output.
      std::optional<FileSizeLimit> limit;
      if (c.fileSizeLimit) limit.emplace(*c.fileSizeLimit);
      try {
        writeFileAtomically(c.target, bytes("more than four bytes"));
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    }
    // If nothing is thrown, error stays empty and the comparison fails.
    EXPECT_EQ(error, "Cannot write " + c.target + ": " + c.reason) << c.name;
    EXPECT_EQ(names(), c.left) << c.name;
  }
}
