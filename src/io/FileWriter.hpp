#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlet {

enum class OutputFormatting { compact, prettyPrinted };

// Writes JSON into one file: a value file (one value and a line feed) or an
// array file that grows item by item. Keys come out sorted at every level
// (nlohmann::json keeps objects sorted). Nothing is buffered: every piece
// reaches the file in one write(2) as soon as it exists, so an array file is
// complete up to its last item at every moment. Not for use by two threads
// at once.
class FileWriter {
 public:
  // Creates the file, or empties an existing one. Throws std::system_error
  // ("Cannot open <path>: <reason>") when it can be neither.
  explicit FileWriter(std::string path, OutputFormatting formatting = OutputFormatting::compact);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The value's text, then a line feed. A value that cannot be encoded (a
  // non-finite number) writes nothing and reports
  // "Failed to write to file: ..." on standard error.
  void writeJson(const nlohmann::json& value);
  void openArray();
  // The separator the item's place calls for, then the item.
  void writeItemJson(const nlohmann::json& item);
  void closeArray();
  // Throws std::system_error when the system reports a failure. Writes
  // after close() are dropped.
  void close();

 private:
  // The text, or nothing after reporting why it cannot be encoded.
  std::optional<std::string> encode(const nlohmann::json& value);
  void writeAll(const std::string& bytes);

  std::string path_;
  int handle_ = -1;
  OutputFormatting formatting_;
  bool firstItem_ = true;
  bool writeFailureReported_ = false;
};

}  // namespace vorlet
