/*
 * Keeps one restore token per display id in a text file of "id token" lines. Each lookup rereads
 * the file, and store() rewrites the whole map through a temporary file that is renamed over the
 * old one.
 */
#include "platform/linux/wayland/ScreenCastTokenStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlet {

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;  // a few tokens; anything larger is not ours

// Tokens are opaque words from the desktop; anything else is not stored.
bool plausibleToken(const std::string& token) {
  // A token must be 1 to 512 printable ASCII characters without spaces, so it survives the
  // whitespace-split line format.
  if (token.empty() || token.size() > 512) return false;
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void makeFolders(const std::string& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return;
  const auto slash = folder.find_last_of('/');
  // Parents are made first, from the top down; a path without a slash, or a leading slash alone,
  // stops the recursion.
  if (slash != std::string::npos && slash > 0) makeFolders(folder.substr(0, slash));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create " + folder + ": " + std::strerror(errno));
  }
}

}  // namespace

std::string ScreenCastTokenStore::defaultPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored in favour of HOME; a HOME that is unset or not absolute
  // gives an empty path, which read() treats as no tokens and write() as an error.
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  return base + "/vorlet-agent/screencast-token";
}

std::map<int64_t, std::string> ScreenCastTokenStore::read() const {
  std::map<int64_t, std::string> tokens;
  if (path_.empty()) return tokens;
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tokens;
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof(chunk))) > 0 && text.size() < kMaxFileSize) text.append(chunk, n);
  close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int64_t id = 0;
    std::string token;
    // Lines that fail to parse or carry an implausible token are skipped; for a repeated id the
    // last line wins.
    if (fields >> id >> token && plausibleToken(token)) tokens[id] = token;
  }
  return tokens;
}

void ScreenCastTokenStore::write(const std::map<int64_t, std::string>& tokens) {
  if (path_.empty()) throw std::runtime_error("No folder for the screen sharing grant: HOME is not set");
  const auto slash = path_.find_last_of('/');
  makeFolders(slash == std::string::npos ? std::string() : path_.substr(0, slash));
  std::string text;
  for (const auto& [id, token] : tokens) text += std::to_string(id) + " " + token + "\n";
  // The pid suffix keeps two processes from sharing a temporary file; fsync before rename means
  // the new file is complete on disk before it replaces the old.
  const std::string temporary = path_ + ".new" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + temporary + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + path_ + ": " + reason);
  }
}

std::optional<std::string> ScreenCastTokenStore::token(int64_t displayId) const {
  const auto tokens = read();
  const auto it = tokens.find(displayId);
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

bool ScreenCastTokenStore::any() const { return !read().empty(); }

void ScreenCastTokenStore::store(int64_t displayId, const std::string& token) {
  if (!plausibleToken(token)) return;
  auto tokens = read();
  // An unchanged token causes no write.
  if (tokens[displayId] == token) return;
  tokens[displayId] = token;
  write(tokens);
}

}  // namespace vorlet
