/*
 * Checks OutputFolder, which writes a recording's files into one directory by name. It creates a
 * file only where nothing stands, empties an existing log in place, and replaces a whole file
 * without leaving a temporary file behind. It also takes back only the files it wrote, and reports
 * when the directory it opened is no longer at its path. Each test gets a fresh base directory
 * holding the recording folder "rec", and files beside "rec" serve as the outside that must stay
 * untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// The fixture gives each test a unique base_ directory with dir_ = base_/rec as the recording
// folder, and TearDown removes the whole base.
class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/vorlet-folder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    dir_ = base_ + "/rec";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Lists only the entries directly inside the recording folder, so stray temporary files show up
  // in the set.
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

// What may already stand under a name of the recording, with what the
// folder does with it: a log is emptied in place only when it is a regular
// file of this folder alone; a whole file replaces any entry but a folder.
struct TakenName {
  // Also used, with its non-alphanumeric characters replaced, as the test's name.
  const char* what;
  // Builds what stands at the log's name, and may create a file at the outside path beside the
  // folder.
  std::function<void(const std::string& entry, const std::string& outside)> make;
  const char* emptyingRefused;  // the reason, or empty when it is emptied
  // Whether replaceFile is expected to succeed over this entry.
  bool replaced;
};

// Each parameter is set up at mousemoves.json, and the outside file's contents are saved before
// the folder is used.
class TakenNameTest : public OutputFolderTest, public ::testing::WithParamInterface<TakenName> {
 protected:
  void SetUp() override {
    OutputFolderTest::SetUp();
    entry_ = dir_ + "/mousemoves.json";
    outside_ = base_ + "/outside.json";
    GetParam().make(entry_, outside_);
    // symlink_status does not follow links, so only an entry at the outside path counts. Nothing
    // is saved when the path is absent, as in the dangling-link case.
    outsideBefore_ = fs::exists(fs::symlink_status(outside_)) ? std::optional(contents(outside_)) : std::nullopt;
  }
  // Nothing outside the folder is written, made or removed.
  void expectOutsideUntouched() const {
    // In the dangling-link case, any write through the link would create the outside file, so it
    // must still be missing.
    if (outsideBefore_) {
      EXPECT_EQ(contents(outside_), *outsideBefore_);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside_)));
    }
  }

  std::string entry_;
  std::string outside_;
  std::optional<std::string> outsideBefore_;
};

TEST_P(TakenNameTest, ALogIsEmptiedOnlyWhenItIsARegularFileOfTheFolderAlone) {
  // Taken without following links, so a link is compared as a link and not as its target.
  const fs::file_type typeBefore = fs::symlink_status(entry_).type();
  OutputFolder folder(dir_);
  const std::string refused = GetParam().emptyingRefused;
  if (refused.empty()) {
    // The inode is compared before and after to prove the log was truncated, not swapped for a new
    // file.
    struct stat before {};
    ASSERT_EQ(::stat(entry_.c_str(), &before), 0);
    // keystrokes.json is absent here and still passes, since a missing log is simply created.
    EXPECT_NO_THROW(folder.checkCanEmpty({"keystrokes.json", "mousemoves.json"}));
    const int fd = folder.openEmptied("mousemoves.json", 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "[", 1), 1);
    ::close(fd);
    EXPECT_EQ(contents(entry_), "[");
    struct stat after {};
    ASSERT_EQ(::stat(entry_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "emptied in place";
  } else {
    // The message format is "Cannot open <full path>: <reason>", and it is the same for the
    // upfront check and for the open itself.
    const std::string expected = "Cannot open " + entry_ + ": " + refused;
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { folder.checkCanEmpty({"keystrokes.json", "mousemoves.json"}); },
             [&] { ::close(folder.openEmptied("mousemoves.json", 0644)); }}) {
      try {
        attempt();
        ADD_FAILURE() << "a log was opened through " << GetParam().what;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
    // A refusal must leave the entry as it was, for example a link still a link.
    EXPECT_EQ(fs::symlink_status(entry_).type(), typeBefore);
  }
  // A movie is never made over anything.
  EXPECT_EQ(folder.createFile("mousemoves.json", 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  // Any existing name in the list makes refuseExisting throw, here as a system_error.
  EXPECT_THROW(folder.refuseExisting({"video.mov", "mousemoves.json"}), std::system_error);
  expectOutsideUntouched();
}

// Every entry but a folder is replaced by a regular file. A link is replaced as itself, so its
// target keeps its contents.
TEST_P(TakenNameTest, AWholeFileReplacesTheEntryItselfButNeverAFolder) {
  OutputFolder folder(dir_);
  if (GetParam().replaced) {
    EXPECT_NO_THROW(folder.checkCanReplace("mousemoves.json"));
    folder.replaceFile("mousemoves.json", bytes("new"), 0644);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry_)));
    EXPECT_EQ(contents(entry_), "new");
  } else {
    // This message differs from the emptying one: it ends at "it is a folder".
    const std::string expected = "Cannot write " + entry_ + ": it is a folder";
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { folder.checkCanReplace("mousemoves.json"); },
             [&] { folder.replaceFile("mousemoves.json", bytes("new"), 0644); }}) {
      try {
        attempt();
        ADD_FAILURE() << "a folder was replaced";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
    EXPECT_TRUE(fs::is_directory(entry_));
  }
  // Holds after a refusal as well: nothing but the entry is left in the folder.
  EXPECT_EQ(names(), std::set<std::string>{"mousemoves.json"}) << "no temporary file is left";
  expectOutsideUntouched();
}

// A hard link is a regular file, but emptying it would change the outside file. Replacing it only
// unlinks this name, which is why it is refused for emptying yet allowed for replacement.
INSTANTIATE_TEST_SUITE_P(
    OutputFolder, TakenNameTest,
    ::testing::Values(
        TakenName{"file of an earlier recording",
                  [](const std::string& entry, const std::string&) { std::ofstream(entry) << "old contents"; }, "",
                  true},
        TakenName{"link to a file outside",
                  [](const std::string& entry, const std::string& outside) {
                    std::ofstream(outside) << "the user's own file";
                    fs::create_symlink(outside, entry);
                  },
                  "it is a symbolic link, not a regular file", true},
        TakenName{"dangling link", [](const std::string& entry,
                                      const std::string& outside) { fs::create_symlink(outside, entry); },
                  "it is a symbolic link, not a regular file", true},
        TakenName{"hard link to a file outside",
                  [](const std::string& entry, const std::string& outside) {
                    std::ofstream(outside) << "the user's own file";
                    fs::create_hard_link(outside, entry);
                  },
                  "it has other hard links", true},
        TakenName{"named pipe", [](const std::string& entry, const std::string&) { ::mkfifo(entry.c_str(), 0644); },
                  "it is a named pipe, not a regular file", true},
        TakenName{"folder", [](const std::string& entry, const std::string&) { fs::create_directory(entry); },
                  "it is a folder, not a regular file", false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character of
      // `what` becomes an underscore.
      std::string name = info.param.what;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A log is made when missing, and the writer built on it starts empty.
TEST_F(OutputFolderTest, CreatesAMissingLogAndEmptiesALongerOne) {
  // The 500 bytes are far longer than the "[]\n" written later, so any leftover tail would show if
  // the file were not truncated.
  std::ofstream(dir_ + "/mouseclicks.json") << std::string(500, 'x');
  OutputFolder folder(dir_);
  for (const char* name : {"keystrokes.json", "mouseclicks.json"}) {
    FileWriter writer(folder, name);
    writer.openArray();
    writer.closeArray();
    writer.close();
    EXPECT_EQ(contents(dir_ + "/" + name), "[]\n") << name;
  }
}

// Two screenshots of one millisecond share a name: the second replaces the
// first, whole.
TEST_F(OutputFolderTest, ReplacesWholeFilesAndLeavesNoTemporaryFile) {
  OutputFolder folder(dir_);
  // The second picture is shorter than the first, so the replacement must not leave the old file's
  // tail behind.
  folder.replaceFile("shot.png", bytes("first picture"), 0644);
  folder.replaceFile("shot.png", bytes("second"), 0644);
  EXPECT_EQ(contents(dir_ + "/shot.png"), "second");
  // Masking with perms::all drops the file-type bits, leaving only the mode given to replaceFile
  // for comparison.
  EXPECT_EQ(fs::status(dir_ + "/shot.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(names(), std::set<std::string>{"shot.png"});
}

TEST_F(OutputFolderTest, NamesThatWouldLeaveTheFolderAreRefused) {
  OutputFolder folder(dir_);
  // Each name would point outside the folder or at the folder itself. createFile answers with -1
  // and EINVAL, and the other two calls throw.
  for (const char* name : {"../escape.json", "", ".", ".."}) {
    EXPECT_EQ(folder.createFile(name, 0644), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
    EXPECT_THROW(folder.openEmptied(name, 0644), std::runtime_error) << name;
    EXPECT_THROW(folder.replaceFile(name, bytes("x"), 0644), std::runtime_error) << name;
  }
  EXPECT_FALSE(fs::exists(base_ + "/escape.json"));
}

// A failed recording takes back what it wrote, and only that: a file that
// someone put in place of one of its own stays.
TEST_F(OutputFolderTest, RemovesOnlyTheFilesItWrote) {
  // notes.txt is the user's and must stay. mouseclicks.json belongs to an earlier recording, and
  // once this folder empties it, it counts as written and is removed.
  std::ofstream(dir_ + "/notes.txt") << "the user's";
  std::ofstream(dir_ + "/mouseclicks.json") << "an earlier recording's";
  OutputFolder folder(dir_);
  ::close(folder.createFile("video.mov", 0644));
  ::close(folder.openEmptied("keystrokes.json", 0644));
  ::close(folder.openEmptied("mouseclicks.json", 0644));
  folder.replaceFile("metadata.json", bytes("{}\n"), 0644);
  std::ofstream(base_ + "/other.json") << "someone else's";
  // The rename puts a different file under the same name, which removeCreated must leave in place.
  fs::rename(base_ + "/other.json", dir_ + "/keystrokes.json");
  folder.removeCreated();
  EXPECT_EQ(names(), (std::set<std::string>{"keystrokes.json", "notes.txt"}));
  EXPECT_EQ(contents(dir_ + "/keystrokes.json"), "someone else's");
}

// After open(), files are made in the directory that was opened, not in whatever the path later
// names.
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
  // The word that completes "was ... during the recording" in the message.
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
    // The message format is "The output folder <path> was <word> during the recording".
    EXPECT_EQ(std::string(e.what()), "The output folder " + dir_ + " was " + expected + " during the recording");
  }
}

// Going by these cases, "removed" means the path is gone or the opened directory was deleted, even
// if a new one stands at the path. "replaced" means the opened directory still exists elsewhere
// while a different one stands at the path.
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
