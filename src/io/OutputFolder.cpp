/*
 * Keeps one output folder open by descriptor and creates, opens and removes files relative to it,
 * so a later change to the path cannot redirect them. Files are created exclusively, emptied only
 * when they are regular and singly linked, or replaced whole through a temporary and a rename.
 * Each file written is recorded by device and inode in written_, and remove() and removeCreated()
 * delete a name only while it still holds that same file. Every public method opens the folder on
 * first need. A mutex guards the descriptor, the record and the temporary counter, and the methods
 * named Locked expect it held.
 */
#include "io/OutputFolder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "io/WriteFully.hpp"

namespace vorlet {

namespace {

// Only plain names: a name with a slash could leave the folder.
bool isPlainName(const std::string& name) {
  // The empty name, dot entries and slashes are refused, so openat cannot leave fd_: "a.json"
  // passes, "../a.json" and "sub/a" fail.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string describe(int error) { return std::generic_category().message(error); }

// What stands in place of a regular file, for messages.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Why a file found under a name must not be emptied, or nothing. A second
// hard link may lie outside the folder: emptying would reach it.
std::optional<std::string> unfitForEmptying(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is " + kindOf(st.st_mode) + ", not a regular file";
  if (st.st_nlink > 1) return "it has other hard links";
  return std::nullopt;
}

}  // namespace

OutputFolder::OutputFolder(std::string path) : path_(std::move(path)) {}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFolder::open() {
  MutexLock lock(folderMutex_);
  return openLocked();
}

bool OutputFolder::openLocked() {
  if (fd_ >= 0) return true;
  // The path itself may be a link to the folder; what it names now is the
  // folder for the whole recording.
  const int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may change it, so callers still see the fstat error.
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  // The folder's identity is kept for checkStillInPlace(), which compares it with whatever the
  // path names later.
  folderId_ = FileId{st.st_dev, st.st_ino};
  return true;
}

void OutputFolder::rememberLocked(const std::string& name, int fd) {
  struct stat st {};
  // If fstat fails, the name stays unrecorded, so remove() will never delete it.
  if (::fstat(fd, &st) == 0) written_[name] = FileId{st.st_dev, st.st_ino};
}

int OutputFolder::createFile(const std::string& name, mode_t mode) {
  MutexLock lock(folderMutex_);
  if (!isPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  if (!openLocked()) return -1;
  // O_EXCL fails with EEXIST when anything, even a dangling link, already holds the name.
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) rememberLocked(name, fd);
  return fd;
}

std::optional<std::string> OutputFolder::unfitForEmptyingLocked(const std::string& name) {
  struct stat st {};
  // A name that cannot be looked at, such as a missing one, counts as fit; the later open reports
  // or creates it.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return unfitForEmptying(st);
}

int OutputFolder::openEmptied(const std::string& name, mode_t mode) {
  auto fail = [&](const std::string& reason) { return std::runtime_error("Cannot open " + pathOf(name) + ": " + reason); };
  MutexLock lock(folderMutex_);
  if (!isPlainName(name)) throw fail(describe(EINVAL));
  if (!openLocked()) throw fail(describe(errno));
  // Not truncated by the open: what it opened is looked at first. A pipe
  // must not block the open, nor a link be followed.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  // The first open omits O_CREAT so an existing file can be examined. Only a missing name is
  // created, with O_EXCL, so a name that appears in between makes the call fail instead.
  int fd = ::openat(fd_, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(fd_, name.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
  }
  if (fd < 0) {
    const int error = errno;
    // An unfit entry gives a clearer reason than the raw errno; a symbolic link, for example,
    // fails the open with ELOOP.
    if (auto reason = unfitForEmptyingLocked(name)) throw fail(*reason);
    throw fail(describe(error));
  }
  struct stat st {};
  std::optional<std::string> reason;
  if (::fstat(fd, &st) != 0) {
    reason = describe(errno);
  } else {
    reason = unfitForEmptying(st);
  }
  // Truncation comes only after the checks, so a hard-linked or non-regular file is never emptied.
  if (!reason && ::ftruncate(fd, 0) != 0) reason = describe(errno);
  const int flags = reason ? 0 : ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only for the open; it is cleared so later writes block instead of
  // failing with EAGAIN.
  if (!reason && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) reason = describe(errno);
  if (reason) {
    ::close(fd);
    // Only a file this call created is unlinked on failure; an existing one is left as found.
    if (created) ::unlinkat(fd_, name.c_str(), 0);
    throw fail(*reason);
  }
  written_[name] = FileId{st.st_dev, st.st_ino};
  return fd;
}

void OutputFolder::checkCanEmpty(const std::vector<std::string>& names) {
  MutexLock lock(folderMutex_);
  if (!openLocked()) return;  // left for the opening to report
  for (const std::string& name : names) {
    if (auto reason = unfitForEmptyingLocked(name)) throw std::runtime_error("Cannot open " + pathOf(name) + ": " + *reason);
  }
}

void OutputFolder::checkCanReplace(const std::string& name) {
  MutexLock lock(folderMutex_);
  if (!openLocked()) return;
  struct stat st {};
  // Only a folder is refused here, since replaceFile() renames over any other entry.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    throw std::runtime_error("Cannot write " + pathOf(name) + ": it is a folder");
  }
}

void OutputFolder::replaceFile(const std::string& name, std::span<const uint8_t> bytes, mode_t mode) {
  auto fail = [&](const std::string& reason) { return std::runtime_error("Cannot write " + pathOf(name) + ": " + reason); };
  std::string temp;
  int fd = -1;
  {
    MutexLock lock(folderMutex_);
    if (!isPlainName(name)) throw fail(describe(EINVAL));
    if (!openLocked()) throw fail(describe(errno));
    // Refused before any work: a rename never replaces a folder.
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) throw fail("it is a folder");
    // The temporary name joins pid and counter, e.g. ".m.4242-0.tmp" for name "m". A clash moves
    // to the next counter, up to 100 tries, and any other error stops at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(tempCounter_++) + ".tmp";
      fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw fail(describe(errno));
  }
  // The mode asked for, whatever the process's umask.
  (void)::fchmod(fd, mode);
  // The lock is not held during the write and close; it is taken again only for the rename.
  bool written = writeFully(fd, bytes.data(), bytes.size());
  int error = errno;
  // A close failure replaces the error only when the write succeeded, so the first failure is the
  // one reported.
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  MutexLock lock(folderMutex_);
  // rename(2) replaces the entry itself: a link under the name goes, what it
  // pointed to stays untouched.
  if (written && ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0) {
    struct stat st {};
    // The entry now under the name is recorded, so remove() can later delete exactly this file.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) written_[name] = FileId{st.st_dev, st.st_ino};
    return;
  }
  // After a failed write, error already holds that errno; otherwise it is the rename's.
  if (written) error = errno;
  ::unlinkat(fd_, temp.c_str(), 0);
  throw fail(error == EISDIR ? std::string("it is a folder") : describe(error));
}

void OutputFolder::refuseExisting(const std::vector<std::string>& names) {
  MutexLock lock(folderMutex_);
  if (!openLocked()) return;
  for (const std::string& name : names) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats the link itself, so even a dangling link counts as existing.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      throw std::system_error(EEXIST, std::generic_category(), "Cannot create " + pathOf(name));
    }
  }
}

void OutputFolder::remove(const std::string& name) {
  MutexLock lock(folderMutex_);
  removeLocked(name);
}

void OutputFolder::removeLocked(std::string name) {
  auto found = written_.find(name);
  // A name never recorded, or a folder never opened, removes nothing. The record is erased before
  // the check, so each name is tried once.
  if (found == written_.end() || fd_ < 0) return;
  const FileId id = found->second;
  written_.erase(found);
  // Someone else's file under the same name stays.
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // A different device or inode means the name now holds another file, which is kept.
  if (st.st_dev != id.device || st.st_ino != id.inode) return;
  ::unlinkat(fd_, name.c_str(), 0);
}

void OutputFolder::removeCreated() {
  // Each removeLocked erases its entry, so repeatedly taking the first name empties the record.
  MutexLock lock(folderMutex_);
  while (!written_.empty()) removeLocked(written_.begin()->first);
}

void OutputFolder::checkStillInPlace() const {
  MutexLock lock(folderMutex_);
  if (fd_ < 0 || !folderId_) return;
  struct stat opened {};
  struct stat named {};
  // A link count of zero on the open descriptor means the folder was deleted, even if a new one
  // now has the path.
  const bool gone = ::fstat(fd_, &opened) == 0 && opened.st_nlink == 0;
  if (gone || ::stat(path_.c_str(), &named) != 0) {
    throw std::runtime_error("The output folder " + path_ + " was removed during the recording");
  }
  // The path still resolves but to another device or inode, so a different folder now sits at that
  // path.
  if (named.st_dev != folderId_->device || named.st_ino != folderId_->inode) {
    throw std::runtime_error("The output folder " + path_ + " was replaced during the recording");
  }
}

}  // namespace vorlet
