/*
 * Checks the exact bytes FileWriter puts on disk after each call, both for a single JSON value and
 * for an array that is opened, filled item by item and closed. Each test works in a fresh
 * TempFolder, building file names with path and reading them back with contents. The cases cover
 * array layout, key sorting, truncation of an existing file, and non-finite numbers reported on
 * stderr. They also cover doubles read back, failure to open, calls after close, and a write
 * refused by a lowered file size limit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "TempFolder.hpp"
#include "io/FileWriter.hpp"
#include "io/StderrLine.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

class FileWriterTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string contents(const std::string& file) { return fileContents(file); }

  // Must stay declared before dir_: members are initialized in declaration order, so dir_ reads
  // the path of an already built folder.
  TempFolder folder_{"vorlet-filewriter"};
  const std::string dir_ = folder_.path();
};

}  // namespace

// Items go on their own lines after "[" with a two-space indent, joined by ",\n", and "]\n"
// follows the last item on the same line; no items gives "[]\n".
TEST_F(FileWriterTest, ArrayFileLayout) {
  const json first = {{"y", 40.5}, {"x", 100.25}, {"type", "leftMouseDown"}, {"timestamp", 12.125}};
  const json second = {{"type", "leftMouseUp"}, {"timestamp", 12.25}, {"x", 100.25}, {"y", 40.5}};
  struct Case {
    std::vector<json> items;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{}, "[]\n"},
      {{first}, "[\n  {\"timestamp\":12.125,\"type\":\"leftMouseDown\",\"x\":100.25,\"y\":40.5}]\n"},
      {{first, second},
       "[\n  {\"timestamp\":12.125,\"type\":\"leftMouseDown\",\"x\":100.25,\"y\":40.5},\n"
       "  {\"timestamp\":12.25,\"type\":\"leftMouseUp\",\"x\":100.25,\"y\":40.5}]\n"},
  };
  for (const auto& c : cases) {
    FileWriter writer(path("log.json"));
    writer.openArray();
    // The "[" is on disk right after openArray, before any item or close.
    EXPECT_EQ(contents(path("log.json")), "[");
    for (const auto& item : c.items) writer.writeItemJson(item);
    writer.closeArray();
    writer.close();
    EXPECT_EQ(contents(path("log.json")), c.bytes);
    EXPECT_NO_THROW(json::parse(c.bytes));
  }
}

// The separator before an item is written together with that item, so after each call the file
// ends with the last item and no trailing comma.
TEST_F(FileWriterTest, EveryPieceReachesTheFileAtOnce) {
  FileWriter writer(path("log.json"));
  writer.openArray();
  writer.writeItemJson({{"a", 1}});
  EXPECT_EQ(contents(path("log.json")), "[\n  {\"a\":1}");
  writer.writeItemJson({{"a", 2}});
  EXPECT_EQ(contents(path("log.json")), "[\n  {\"a\":1},\n  {\"a\":2}");
}

// The file is emptied when the writer is built, not at its first write; pretty output indents by
// two spaces and ends with one line feed.
TEST_F(FileWriterTest, TruncatesALongerExistingFile) {
  { std::ofstream(path("metadata.json")) << std::string(10000, 'z'); }
  FileWriter writer(path("metadata.json"), OutputFormatting::prettyPrinted);
  EXPECT_EQ(contents(path("metadata.json")), "");
  writer.writeJson({{"k", 1}});
  writer.close();
  EXPECT_EQ(contents(path("metadata.json")), "{\n  \"k\": 1\n}\n");
}

// ordered_json keeps insertion order (zeta before alpha, d before c), so these checks show the
// writer sorting keys itself, in nested objects and in objects inside arrays, in both formats.
TEST_F(FileWriterTest, SortsKeysAtEveryLevelAlsoWhenPretty) {
  nlohmann::ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = {{"yy", true}, {"bb", nlohmann::ordered_json::array({nlohmann::ordered_json{{"d", 1}, {"c", 2}}})}};
  for (auto formatting : {OutputFormatting::compact, OutputFormatting::prettyPrinted}) {
    FileWriter writer(path("v.json"), formatting);
    writer.writeJson(value);
    writer.close();
    const std::string text = contents(path("v.json"));
    EXPECT_LT(text.find("alpha"), text.find("zeta"));
    EXPECT_LT(text.find("bb"), text.find("yy"));
    EXPECT_LT(text.find("\"c\""), text.find("\"d\""));
    // One final line feed, nothing after it.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
  }
  // The loop's last pass was prettyPrinted, so this checks that layout.
  EXPECT_EQ(contents(path("v.json")).find("{\n  \"alpha\": {\n    \"bb\": ["), 0u);
}

// Infinity and NaN have no JSON form, so the whole value is refused. One stderr line names the key
// path nested.endUptime, no bytes reach the file, and a later write still succeeds.
TEST_F(FileWriterTest, NonFiniteNumberIsReportedAndWritesNothing) {
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    FileWriter writer(path("metadata.json"), OutputFormatting::prettyPrinted);
    testing::internal::CaptureStderr();
    writer.writeJson({{"ok", 1}, {"nested", {{"endUptime", bad}}}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to write to file: ", 0), 0u) << err;
    EXPECT_NE(err.find("nested.endUptime"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(contents(path("metadata.json")), "");
    // The writer stays usable.
    writer.writeJson({{"ok", 2}});
    writer.close();
    EXPECT_EQ(json::parse(contents(path("metadata.json"))), json({{"ok", 2}}));
  }
}

// The refused item leaves no separator behind, so the next item is written as if it were the
// first.
TEST_F(FileWriterTest, UnencodableItemLeavesTheArrayWellFormed) {
  FileWriter writer(path("log.json"));
  writer.openArray();
  testing::internal::CaptureStderr();
  writer.writeItemJson({{"x", std::numeric_limits<double>::infinity()}});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to write to file: "), std::string::npos);
  writer.writeItemJson({{"x", 1}});
  writer.closeArray();
  writer.close();
  EXPECT_EQ(contents(path("log.json")), "[\n  {\"x\":1}]\n");
}

TEST_F(FileWriterTest, NumbersReadBackToTheSameDouble) {
  const std::vector<double> values = {0.1, 1.0 / 3, 12.125, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456789.987654321};
  FileWriter writer(path("n.json"));
  writer.writeJson(values);
  writer.close();
  const auto back = json::parse(contents(path("n.json"))).get<std::vector<double>>();
  ASSERT_EQ(back.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i], values[i]) << i;
}

TEST_F(FileWriterTest, ConstructionFailsWhenTheFileCannotBeOpened) {
  // Both a missing parent directory and a path that is a directory throw from the constructor, and
  // the message contains the path.
  EXPECT_THROW(FileWriter{path("missing/x.json")}, std::system_error);
  EXPECT_THROW(FileWriter{dir_}, std::system_error);
  try {
    FileWriter writer(path("missing/x.json"));
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(path("missing/x.json")), std::string::npos);
  }
}

TEST_F(FileWriterTest, WritesAfterCloseAreDropped) {
  FileWriter writer(path("log.json"));
  writer.openArray();
  writer.close();
  // If the writer kept using its old descriptor number after close, closeArray would put "]\n"
  // into this file.
  int other = ::open(path("other").c_str(), O_WRONLY | O_CREAT, 0600);  // may reuse the descriptor
  writer.closeArray();
  writer.close();
  ::close(other);
  EXPECT_EQ(contents(path("log.json")), "[");
  EXPECT_EQ(contents(path("other")), "");
}

// Files of this process may not grow past `bytes` while it lives: writes
// beyond are refused (EFBIG), as a full disk refuses them.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
  // process; only the soft limit changes, and the hard limit stays as saved.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// The limit is set after the file is opened. "[" plus the first item makes 14 bytes, so 14 items
// end at 196 and the 15th would reach 210. It is cut back to 196, and "]\n" then ends the file at
// 198, within 200. The whole run prints exactly one error line.
TEST_F(FileWriterTest, RefusedWriteIsCutBackAndTheArrayStillCloses) {
  std::string err;
  {
    FileWriter writer(path("log.json"));
    // Each item takes 14 bytes with its separator: 14 fit in 200, the 15th
    // is cut short by the limit.
    FileSizeLimit limit(200);
    writer.openArray();
    testing::internal::CaptureStderr();
    for (int n = 1000; n < 1020; ++n) writer.writeItemJson({{"n", n}});
    writer.closeArray();
    writer.close();
    err = testing::internal::GetCapturedStderr();
  }
  const json items = json::parse(contents(path("log.json")));
  ASSERT_EQ(items.size(), 14u);
  EXPECT_EQ(items.back(), json({{"n", 1013}}));
  EXPECT_EQ(err, "Failed to write to file: " + path("log.json") + ": " + std::strerror(EFBIG) + "\n");
}

// writeStderrLine adds exactly one line feed after the text.
TEST(StderrLine, WritesTheTextAndOneLineFeed) {
  testing::internal::CaptureStderr();
  writeStderrLine("x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "x\n");
}
