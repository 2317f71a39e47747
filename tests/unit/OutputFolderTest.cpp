#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "io/FileWriter.hpp"
#include "io/OutputFolder.hpp"

using namespace vorlet;
namespace fs = std::filesystem;

namespace {

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlet-folder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    dir_ = base_ + "/rec";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

  std::string base_;
  std::string dir_;
};

// What may already stand under a name of the recording.
struct TakenName {
  const char* what;
  std::function<void(const std::string& entry, const std::string& outside)> make;
};

class TakenNameTest : public OutputFolderTest, public ::testing::WithParamInterface<TakenName> {};

// No way of making a file writes through the entry: the file outside stays
// as it was (or does not come into being), the entry stays, and the refusal
// names the file.
TEST_P(TakenNameTest, EveryWayOfMakingAFileRefusesTheName) {
  const std::string outside = base_ + "/outside.json";
  const std::string entry = dir_ + "/mousemoves.json";
  GetParam().make(entry, outside);
  const bool outsideExisted = fs::exists(outside);
  const std::string expected = "Cannot create " + entry + ": File exists";
  OutputFolder folder(dir_);

  EXPECT_EQ(folder.createFile("mousemoves.json", 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  try {
    FileWriter writer(folder, "mousemoves.json");
    FAIL() << "FileWriter opened a taken name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  try {
    folder.writeNewFile("mousemoves.json", bytes("[]\n"), 0644);
    FAIL() << "writeNewFile() replaced a taken name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write " + entry + ": File exists");
  }
  try {
    folder.refuseExisting({"video.mov", "mousemoves.json"});
    FAIL() << "refuseExisting() let a taken name pass";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  folder.removeCreated();

  if (outsideExisted) {
    EXPECT_EQ(contents(outside), "the user's own file");
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
  EXPECT_EQ(names(), std::set<std::string>{"mousemoves.json"});
}

INSTANTIATE_TEST_SUITE_P(
    OutputFolder, TakenNameTest,
    ::testing::Values(
        TakenName{"link to a file outside",
                  [](const std::string& entry, const std::string& outside) {
                    std::ofstream(outside) << "the user's own file";
                    fs::create_symlink(outside, entry);
                  }},
        TakenName{"dangling link", [](const std::string& entry,
                                      const std::string& outside) { fs::create_symlink(outside, entry); }},
        TakenName{"file of an earlier recording",
                  [](const std::string& entry, const std::string&) { std::ofstream(entry) << "old"; }},
        TakenName{"folder", [](const std::string& entry, const std::string&) { fs::create_directory(entry); }}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(OutputFolderTest, WritesNewFilesWholeAndLeavesNoTemporaryFile) {
  OutputFolder folder(dir_);
  folder.writeNewFile("shot.png", bytes("picture"), 0644);
  EXPECT_EQ(contents(dir_ + "/shot.png"), "picture");
  EXPECT_EQ(fs::status(dir_ + "/shot.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names(), std::set<std::string>{"shot.png"});
}

TEST_F(OutputFolderTest, NamesThatWouldLeaveTheFolderAreRefused) {
  OutputFolder folder(dir_);
  for (const char* name : {"../escape.json", "", ".", ".."}) {
    EXPECT_EQ(folder.createFile(name, 0644), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  EXPECT_FALSE(fs::exists(base_ + "/escape.json"));
}

// A failed recording takes back what it made, and only that: a file that
// someone put in place of one of its own stays.
TEST_F(OutputFolderTest, RemovesOnlyTheFilesItCreated) {
  std::ofstream(dir_ + "/notes.txt") << "the user's";
  OutputFolder folder(dir_);
  ::close(folder.createFile("video.mov", 0644));
  ::close(folder.createFile("keystrokes.json", 0644));
  folder.writeNewFile("metadata.json", bytes("{}\n"), 0644);
  std::ofstream(base_ + "/other.json") << "someone else's";
  fs::rename(base_ + "/other.json", dir_ + "/keystrokes.json");
  folder.removeCreated();
  EXPECT_EQ(names(), (std::set<std::string>{"keystrokes.json", "notes.txt"}));
  EXPECT_EQ(contents(dir_ + "/keystrokes.json"), "someone else's");
}

TEST_F(OutputFolderTest, KeepsWritingIntoTheFolderItOpenedWhenThePathIsReplaced) {
  OutputFolder folder(dir_);
  ASSERT_TRUE(folder.open());
  fs::rename(dir_, base_ + "/moved");
  fs::create_directory(dir_);
  ::close(folder.createFile("video.mov", 0644));
  EXPECT_TRUE(fs::exists(base_ + "/moved/video.mov"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

struct FolderChange {
  const char* what;
  std::function<void(const std::string& base, const std::string& dir)> change;
  const char* error;  // empty when the folder is still in place
};

class FolderChangeTest : public OutputFolderTest, public ::testing::WithParamInterface<FolderChange> {};

TEST_P(FolderChangeTest, TellsWhetherTheFolderIsStillInPlace) {
  OutputFolder folder(dir_);
  ASSERT_TRUE(folder.open());
  GetParam().change(base_, dir_);
  const std::string expected = GetParam().error;
  if (expected.empty()) {
    EXPECT_NO_THROW(folder.checkStillInPlace());
    return;
  }
  try {
    folder.checkStillInPlace();
    FAIL() << "a changed folder passed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The output folder " + dir_ + " was " + expected + " during the recording");
  }
}

INSTANTIATE_TEST_SUITE_P(
    OutputFolder, FolderChangeTest,
    ::testing::Values(
        FolderChange{"unchanged", [](const std::string&, const std::string&) {}, ""},
        FolderChange{"removed", [](const std::string&, const std::string& dir) { fs::remove_all(dir); }, "removed"},
        FolderChange{"removed_and_recreated",
                     [](const std::string&, const std::string& dir) {
                       fs::remove_all(dir);
                       fs::create_directory(dir);
                     },
                     "removed"},
        FolderChange{"moved_away", [](const std::string& base, const std::string& dir) {
                       fs::rename(dir, base + "/moved");
                     },
                     "removed"},
        FolderChange{"moved_away_and_recreated",
                     [](const std::string& base, const std::string& dir) {
                       fs::rename(dir, base + "/moved");
                       fs::create_directory(dir);
                     },
                     "replaced"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
