#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vorlet {

// The restore tokens of the desktop's screen-cast grants, one per display,
// in one file of the user's state folder. The grant itself lives in the
// desktop's permission store; a token only names it. The file is private to
// the user (0600) and replaced whole, never half written.
class ScreenCastTokenStore {
 public:
  // `path`: the file; its folder is made (0700) at the first write.
  explicit ScreenCastTokenStore(std::string path) : path_(std::move(path)) {}

  // $XDG_STATE_HOME/vorlet-agent/screencast-token, or
  // ~/.local/state/vorlet-agent/screencast-token; empty without a home.
  static std::string defaultPath();

  std::optional<std::string> token(int64_t displayId) const;
  bool any() const;
  // Throws std::runtime_error when the file cannot be written.
  void store(int64_t displayId, const std::string& token);

 private:
  std::map<int64_t, std::string> read() const;
  void write(const std::map<int64_t, std::string>& tokens);

  const std::string path_;
};

}  // namespace vorlet
