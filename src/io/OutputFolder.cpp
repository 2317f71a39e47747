#include "io/OutputFolder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "io/WriteFully.hpp"

namespace vorlet {

namespace {

// Only plain names: a name with a slash could leave the folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Moves `from` to `to` in one folder unless `to` exists. Hard links stand in
// where the file system cannot rename without replacing.
bool renameNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  ::unlinkat(folder, from.c_str(), 0);
  return true;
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
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  folderId_ = FileId{st.st_dev, st.st_ino};
  return true;
}

void OutputFolder::rememberLocked(const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) created_[name] = FileId{st.st_dev, st.st_ino};
}

int OutputFolder::createFile(const std::string& name, mode_t mode) {
  MutexLock lock(folderMutex_);
  if (!isPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  if (!openLocked()) return -1;
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) rememberLocked(name, fd);
  return fd;
}

void OutputFolder::writeNewFile(const std::string& name, std::span<const uint8_t> bytes, mode_t mode) {
  auto fail = [&](int error) {
    return std::system_error(error, std::generic_category(), "Cannot write " + pathOf(name));
  };
  std::string temp;
  int fd = -1;
  {
    MutexLock lock(folderMutex_);
    if (!isPlainName(name)) throw fail(EINVAL);
    if (!openLocked()) throw fail(errno);
    // Refused before any work when the name is taken.
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw fail(EEXIST);
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(tempCounter_++) + ".tmp";
      fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw fail(errno);
  }
  // The mode asked for, whatever the process's umask.
  (void)::fchmod(fd, mode);
  bool written = writeFully(fd, bytes.data(), bytes.size());
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  MutexLock lock(folderMutex_);
  if (written && renameNoReplace(fd_, temp, name)) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) created_[name] = FileId{st.st_dev, st.st_ino};
    return;
  }
  if (written) error = errno;
  ::unlinkat(fd_, temp.c_str(), 0);
  throw fail(error);
}

void OutputFolder::refuseExisting(const std::vector<std::string>& names) {
  MutexLock lock(folderMutex_);
  if (!openLocked()) return;
  for (const std::string& name : names) {
    struct stat st {};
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
  auto found = created_.find(name);
  if (found == created_.end() || fd_ < 0) return;
  const FileId id = found->second;
  created_.erase(found);
  // Someone else's file under the same name stays.
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != id.device || st.st_ino != id.inode) return;
  ::unlinkat(fd_, name.c_str(), 0);
}

void OutputFolder::removeCreated() {
  MutexLock lock(folderMutex_);
  while (!created_.empty()) removeLocked(created_.begin()->first);
}

void OutputFolder::checkStillInPlace() const {
  MutexLock lock(folderMutex_);
  if (fd_ < 0 || !folderId_) return;
  struct stat opened {};
  struct stat named {};
  const bool gone = ::fstat(fd_, &opened) == 0 && opened.st_nlink == 0;
  if (gone || ::stat(path_.c_str(), &named) != 0) {
    throw std::runtime_error("The output folder " + path_ + " was removed during the recording");
  }
  if (named.st_dev != folderId_->device || named.st_ino != folderId_->inode) {
    throw std::runtime_error("The output folder " + path_ + " was replaced during the recording");
  }
}

}  // namespace vorlet
