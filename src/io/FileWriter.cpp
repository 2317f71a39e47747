#include "io/FileWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include "io/OutputFolder.hpp"
#include "io/StderrLine.hpp"
#include "io/WriteFully.hpp"

namespace vorlet {
namespace {

// "]" and a line feed.
constexpr off_t kClosingBytes = 2;
// The allocation grows by this much at a time: one system call every few
// hundred items, not one per item.
constexpr off_t kReserveStep = 64 * 1024;

// nlohmann writes a non-finite number as null, which would read back as a
// different value; refuse it as an encoding failure instead.
std::optional<std::string> findNonFinite(const nlohmann::json& value, const std::string& path) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return "Cannot encode the non-finite number " + std::to_string(value.get<double>()) +
           (path.empty() ? std::string() : " at '" + path + "'");
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto found = findNonFinite(member, path.empty() ? key : path + "." + key)) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = findNonFinite(value[i], path + "[" + std::to_string(i) + "]")) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

FileWriter::FileWriter(std::string path, OutputFormatting formatting)
    : path_(std::move(path)), formatting_(formatting) {
  handle_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (handle_ < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot open " + path_);
  }
}

FileWriter::FileWriter(OutputFolder& folder, const std::string& name, OutputFormatting formatting)
    : path_(folder.pathOf(name)), formatting_(formatting) {
  handle_ = folder.openEmptied(name, 0666);
}

FileWriter::~FileWriter() {
  if (handle_ >= 0) ::close(handle_);
}

std::optional<std::string> FileWriter::encode(const nlohmann::json& value, OutputFormatting formatting) {
  std::optional<std::string> failure = findNonFinite(value, "");
  if (!failure) {
    try {
      const int indent = formatting == OutputFormatting::prettyPrinted ? 2 : -1;
      return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  writeStderrLine("Failed to write to file: " + *failure);
  return std::nullopt;
}

void FileWriter::writeJson(const nlohmann::json& value) {
  auto text = encode(value, formatting_);
  if (!text) return;
  writeAll(*text + "\n");
}

std::string FileWriter::valueFileText(const nlohmann::json& value, OutputFormatting formatting) {
  auto text = encode(value, formatting);
  return text ? *text + "\n" : std::string();
}

void FileWriter::openArray() { writeAll("["); }

void FileWriter::writeItemJson(const nlohmann::json& item) {
  // Encoded before the separator goes out, so an item that cannot be
  // encoded leaves the array well formed.
  auto text = encode(item, formatting_);
  if (!text) return;
  writeAll((firstItem_ ? "\n  " : ",\n  ") + *text);
  firstItem_ = false;
}

void FileWriter::closeArray() { writeAll("]\n", /*closing=*/true); }

void FileWriter::close() {
  if (handle_ < 0) return;
  const int handle = handle_;
  handle_ = -1;
  if (reservedEnd_ > length_) {
    // Give back the room kept past the end; truncating to the same size frees
    // it on some file systems, punching the range on others.
    (void)!::ftruncate(handle, length_);
    (void)!::fallocate(handle, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, length_, reservedEnd_ - length_);
  }
  if (::close(handle) != 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "Cannot close " + path_);
  }
}

bool FileWriter::reserveUpTo(off_t end) {
  if (!reserving_ || end <= reservedEnd_) return true;
  for (off_t target : {end + kReserveStep, end}) {
    int r;
    do {
      r = ::fallocate(handle_, FALLOC_FL_KEEP_SIZE, reservedEnd_, target - reservedEnd_);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      reservedEnd_ = target;
      return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      reserving_ = false;  // plain writes, cut back on failure
      return true;
    }
  }
  return false;
}

void FileWriter::writeAll(const std::string& bytes, bool closing) {
  if (handle_ < 0 || (writeFailed_ && !closing)) return;
  const off_t size = static_cast<off_t>(bytes.size());
  bool written = (closing || reserveUpTo(length_ + size + kClosingBytes)) && writeFully(handle_, bytes.data(), bytes.size());
  if (written) {
    length_ += size;
    return;
  }
  const int error = errno;
  // Part of the text may have gone out: cut the file back to the last whole
  // piece, so it still reads as JSON once the array is closed.
  if (::ftruncate(handle_, length_) == 0) (void)::lseek(handle_, length_, SEEK_SET);
  // Callers look at no result; say it once rather than at every event.
  if (!writeFailed_) writeStderrLine("Failed to write to file: " + path_ + ": " + std::strerror(error));
  writeFailed_ = true;
}

}  // namespace vorlet
