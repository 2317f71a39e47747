#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ThreadSafety.hpp"

namespace vorlet {

// The folder a recording writes into, opened once: every file is made
// relative to that one directory, created new (never over an existing file)
// and never through a link, so nothing outside the folder is written or
// truncated, even when the folder holds links or is moved away meanwhile.
// The folder remembers what it created, so a recording that fails can take
// back its own files and only those. Thread-safe.
class OutputFolder {
 public:
  // Opens nothing yet: the folder is opened at its first use.
  explicit OutputFolder(std::string path);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file in the folder, for messages.
  std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

  // Opens the folder unless it is open; false (errno set) when it cannot be.
  bool open();
  // A new file, open for writing; -1 with errno set when the name exists (as
  // a file, a folder or a link) or the file cannot be made.
  int createFile(const std::string& name, mode_t mode);
  // Writes a whole new file under `name`: it appears complete or not at all,
  // and never replaces an existing entry. Throws std::system_error
  // "Cannot write <path>: <reason>".
  void writeNewFile(const std::string& name, std::span<const uint8_t> bytes, mode_t mode);
  // Throws std::system_error "Cannot create <path>: File exists" for the
  // first of `names` that is already in the folder. A folder that cannot be
  // opened is left for the first file's creation to report.
  void refuseExisting(const std::vector<std::string>& names);
  // Removes `name` when it is still the file this folder created.
  void remove(const std::string& name);
  // Removes every file this folder created that is still there.
  void removeCreated();
  // Throws std::runtime_error when the folder opened is no longer the one at
  // its path: removed, or replaced by another.
  void checkStillInPlace() const;

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };

  bool openLocked() REQUIRES(folderMutex_);
  void rememberLocked(const std::string& name, int fd) REQUIRES(folderMutex_);
  // By value: the name may be the key it erases.
  void removeLocked(std::string name) REQUIRES(folderMutex_);

  const std::string path_;
  mutable Mutex folderMutex_;
  int fd_ GUARDED_BY(folderMutex_) = -1;
  std::optional<FileId> folderId_ GUARDED_BY(folderMutex_);
  std::map<std::string, FileId> created_ GUARDED_BY(folderMutex_);
  uint64_t tempCounter_ GUARDED_BY(folderMutex_) = 0;
};

// Takes back every file the folder created, unless told to keep them: a
// recording that fails before it records leaves nothing behind.
class CreatedFilesGuard {
 public:
  explicit CreatedFilesGuard(OutputFolder& folder) : folder_(folder) {}
  ~CreatedFilesGuard() {
    if (!kept_) folder_.removeCreated();
  }
  CreatedFilesGuard(const CreatedFilesGuard&) = delete;
  CreatedFilesGuard& operator=(const CreatedFilesGuard&) = delete;

  void keep() { kept_ = true; }

 private:
  OutputFolder& folder_;
  bool kept_ = false;
};

}  // namespace vorlet
