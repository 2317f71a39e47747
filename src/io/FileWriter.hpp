#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlet {

class OutputFolder;

enum class OutputFormatting { compact, prettyPrinted };

// Writes JSON into one file: a value file (one value and a line feed) or an
// array file that grows item by item. Keys come out sorted at every level
// (nlohmann::json keeps objects sorted). Nothing is buffered: every piece
// reaches the file in one write(2) as soon as it exists, so an array file is
// complete up to its last item at every moment. Not for use by two threads
// at once.
//
// A write the system refuses (a full disk) never leaves broken JSON: what it
// wrote in part is cut off, later items are dropped, and room for the
// array's closing bytes is kept allocated past the data all along, so
// closeArray() still ends the array well.
class FileWriter {
 public:
  // Creates the file, or empties an existing one. Throws std::system_error
  // ("Cannot open <path>: <reason>") when it can be neither.
  explicit FileWriter(std::string path, OutputFormatting formatting = OutputFormatting::compact);
  // Creates `name` in the folder, or empties the regular file there, never
  // through a link (OutputFolder::openEmptied()). Throws std::runtime_error
  // ("Cannot open <path>: <reason>") when it can be neither.
  FileWriter(OutputFolder& folder, const std::string& name, OutputFormatting formatting = OutputFormatting::compact);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The value's text, then a line feed. A value that cannot be encoded (a
  // non-finite number) writes nothing and reports
  // "Failed to write to file: ..." on standard error.
  void writeJson(const nlohmann::json& value);
  // The bytes writeJson() puts into an empty value file: the value's text
  // and a line feed, or nothing after the same report. For a file written
  // whole (OutputFolder::replaceFile()).
  static std::string valueFileText(const nlohmann::json& value, OutputFormatting formatting);
  void openArray();
  // The separator the item's place calls for, then the item.
  void writeItemJson(const nlohmann::json& item);
  void closeArray();
  // Throws std::system_error when the system reports a failure. Writes
  // after close() are dropped.
  void close();

 private:
  // The text, or nothing after reporting why it cannot be encoded.
  static std::optional<std::string> encode(const nlohmann::json& value, OutputFormatting formatting);
  // `closing` bytes are written also after a failure, into the room kept.
  void writeAll(const std::string& bytes, bool closing = false);
  // Keeps the file's blocks allocated up to `end`; false when the disk has
  // no room (errno set).
  bool reserveUpTo(off_t end);

  std::string path_;
  int handle_ = -1;
  OutputFormatting formatting_;
  bool firstItem_ = true;
  bool writeFailed_ = false;
  off_t length_ = 0;       // bytes written whole
  off_t reservedEnd_ = 0;  // blocks allocated up to here
  bool reserving_ = true;  // false where the file system cannot preallocate
};

}  // namespace vorlet
