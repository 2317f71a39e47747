#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ThreadSafety.hpp"

namespace vorlet {

// The folder a recording writes into, opened once: every file is opened
// relative to that one directory and never through a link, so nothing
// outside the folder is written or truncated, even when the folder holds
// links or is moved away meanwhile. A movie is made new, never over an
// existing entry; a log is emptied in place (a regular file only) or
// created; a whole file (a screenshot, the metadata) replaces its name by a
// rename within the folder. The folder remembers the files it wrote, so a
// recording that fails can take back its own files and only those.
// Thread-safe.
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
  // `name` open for writing and empty: an existing regular file with no
  // other link is emptied, a missing one created. Anything else in its place
  // (a link, a folder, a pipe, a device) is refused and left as it is.
  // Throws std::runtime_error "Cannot open <path>: <reason>".
  int openEmptied(const std::string& name, mode_t mode);
  // Throws what openEmptied() would for the first of `names`, changing
  // nothing: several files can be checked before any is emptied.
  void checkCanEmpty(const std::vector<std::string>& names);
  // Writes a whole file under `name`: written beside it and renamed over it,
  // so it appears complete or not at all, and an entry in its place (an
  // earlier file, a link) is replaced, never written through. A folder under
  // the name is refused. Throws std::runtime_error
  // "Cannot write <path>: <reason>".
  void replaceFile(const std::string& name, std::span<const uint8_t> bytes, mode_t mode);
  // Throws std::runtime_error "Cannot write <path>: it is a folder" when a
  // folder stands under `name`, which replaceFile() could never replace.
  void checkCanReplace(const std::string& name);
  // Throws std::system_error "Cannot create <path>: File exists" for the
  // first of `names` that is already in the folder. A folder that cannot be
  // opened is left for the first file's creation to report.
  void refuseExisting(const std::vector<std::string>& names);
  // Removes `name` when it is still the file this folder wrote.
  void remove(const std::string& name);
  // Removes every file this folder wrote that is still there.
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
  // Why `name` cannot be emptied in place, or nothing when it can.
  std::optional<std::string> unfitForEmptyingLocked(const std::string& name) REQUIRES(folderMutex_);
  void rememberLocked(const std::string& name, int fd) REQUIRES(folderMutex_);
  // By value: the name may be the key it erases.
  void removeLocked(std::string name) REQUIRES(folderMutex_);

  const std::string path_;
  mutable Mutex folderMutex_;
  int fd_ GUARDED_BY(folderMutex_) = -1;
  std::optional<FileId> folderId_ GUARDED_BY(folderMutex_);
  // The files it made, emptied or replaced: the recording's own.
  std::map<std::string, FileId> written_ GUARDED_BY(folderMutex_);
  uint64_t tempCounter_ GUARDED_BY(folderMutex_) = 0;
};

// Takes back every file the folder wrote, unless told to keep them: a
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
