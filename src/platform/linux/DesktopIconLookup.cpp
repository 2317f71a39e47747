#include "platform/linux/DesktopIconLookup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vorlet {

namespace fs = std::filesystem;

namespace {

// Desktop entries and theme indexes are small; a larger file is not one.
constexpr std::uintmax_t kMaxKeyFileBytes = 1 << 20;
constexpr int kMaxEntryDepth = 3;      // applications/vendor/sub/x.desktop
constexpr int kMaxInheritDepth = 8;

using Group = std::map<std::string, std::string>;
using KeyFile = std::map<std::string, Group>;

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The groups of a freedesktop key file ("[Group]" then "Key=Value" lines);
// localized keys ("Name[de]") are kept under their full name and unused.
std::optional<KeyFile> readKeyFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxKeyFileBytes || error)
    return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeyFile file;
  std::string line, group;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || group.empty()) continue;
    file[group].emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
  return file;
}

std::vector<std::string> splitList(const std::string& value, char separator) {
  std::vector<std::string> items;
  std::stringstream stream(value);
  std::string item;
  while (std::getline(stream, item, separator))
    if (!(item = trim(item)).empty()) items.push_back(item);
  return items;
}

// The program an Exec line runs: its first word, unquoted, without directories.
std::string programOf(const std::string& exec) {
  std::string word;
  bool quoted = false;
  for (char c : exec) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (!word.empty()) break;
      continue;
    }
    word += c;
  }
  // "env VAR=x prog" is common enough not to match "env".
  return fs::path(word).filename().string();
}

bool isPng(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  static const char kPng[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  return in.read(signature, 8) && std::equal(signature, signature + 8, kPng);
}

// The entries of one data dir's applications folder, by desktop-file id.
void collectEntries(const fs::path& applications, std::map<std::string, fs::path>& byId) {
  std::error_code error;
  fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (it.depth() >= kMaxEntryDepth) it.disable_recursion_pending();
    const fs::path& path = it->path();
    if (path.extension() != ".desktop") continue;
    // The id is the path below applications with '/' as '-'; the first dir wins.
    std::string id = fs::relative(path, applications, error).string();
    if (error) continue;
    std::replace(id.begin(), id.end(), '/', '-');
    byId.emplace(id, path);
  }
}

// A folder of an icon theme and the size of its icons in pixels (scale included).
struct ThemeDir {
  std::string path;
  int size = 0;
};

// The folders of a theme, from the first of its index.theme files under
// the base dirs (freedesktop.org's icon theme rules); absent without one.
std::optional<std::vector<ThemeDir>> themeDirs(const std::vector<fs::path>& bases, const std::string& theme) {
  for (const fs::path& base : bases) {
    auto index = readKeyFile(base / theme / "index.theme");
    if (!index) continue;
    auto group = index->find("Icon Theme");
    if (group == index->end()) continue;
    std::vector<std::string> names = splitList(group->second["Directories"], ',');
    for (const std::string& dir : splitList(group->second["ScaledDirectories"], ',')) names.push_back(dir);
    std::vector<ThemeDir> dirs;
    for (const std::string& dir : names) {
      auto section = index->find(dir);
      if (section == index->end() || dir.find("..") != std::string::npos) continue;
      int size = std::atoi(section->second["Size"].c_str());
      int scale = section->second.count("Scale") ? std::atoi(section->second["Scale"].c_str()) : 1;
      dirs.push_back({dir, size * std::max(scale, 1)});
    }
    return dirs;
  }
  return std::nullopt;
}

std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) found.push_back(it->path());
  }
  return found;
}

// The size folders of a hicolor theme dir ("64x64", "32x32@2") with their
// size in pixels.
std::vector<std::pair<fs::path, int>> hicolorSizeDirs(const fs::path& theme) {
  std::vector<std::pair<fs::path, int>> found;
  for (const fs::path& dir : subdirectories(theme)) {
    const std::string name = dir.filename().string();
    int width = 0, height = 0, scale = 1;
    char extra = 0;
    const int matched = std::sscanf(name.c_str(), "%dx%d@%d%c", &width, &height, &scale, &extra);
    if (matched < 2 || matched == 4 || width <= 0 || width != height || scale <= 0) continue;
    if (name != std::to_string(width) + "x" + std::to_string(height) +
                    (matched == 3 ? "@" + std::to_string(scale) : "")) {
      continue;
    }
    found.emplace_back(dir, width * scale);
  }
  return found;
}

}  // namespace

XdgPlaces XdgPlaces::fromEnvironment() {
  XdgPlaces places;
  const char* home = std::getenv("HOME");
  places.home = home ? home : "";
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) places.dataDirs.push_back(dataHome);
  else if (!places.home.empty()) places.dataDirs.push_back(places.home + "/.local/share");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  for (const std::string& dir : splitList(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share", ':'))
    places.dataDirs.push_back(dir);

  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::string config = configHome && *configHome ? configHome : places.home.empty() ? "" : places.home + "/.config";
  if (!config.empty()) {
    if (auto settings = readKeyFile(fs::path(config) / "gtk-3.0" / "settings.ini")) {
      auto group = settings->find("Settings");
      if (group != settings->end()) {
        auto theme = group->second.find("gtk-icon-theme-name");
        if (theme != group->second.end() && !theme->second.empty()) places.iconTheme = theme->second;
      }
    }
  }
  return places;
}

std::optional<std::string> desktopEntryIcon(const XdgPlaces& places, const ApplicationIdentity& app) {
  std::map<std::string, fs::path> byId;
  for (const std::string& dir : places.dataDirs) collectEntries(fs::path(dir) / "applications", byId);

  std::set<std::string> lowerClasses;
  for (const std::string& name : app.wmClasses) lowerClasses.insert(lower(name));
  // Best match so far: 0 StartupWMClass, 1 file name, 2 program.
  std::optional<std::string> best;
  int bestRank = 3;
  for (const auto& [id, path] : byId) {
    auto file = readKeyFile(path);
    if (!file) continue;
    auto found = file->find("Desktop Entry");
    if (found == file->end()) continue;
    const Group& entry = found->second;
    auto value = [&](const char* key) {
      auto it = entry.find(key);
      return it == entry.end() ? std::string() : it->second;
    };
    if (value("Hidden") == "true" || value("Icon").empty()) continue;
    int rank = 3;
    const std::string wmClass = value("StartupWMClass");
    if (!wmClass.empty() &&
        std::find(app.wmClasses.begin(), app.wmClasses.end(), wmClass) != app.wmClasses.end()) {
      rank = 0;
    } else {
      std::string stem = lower(fs::path(id).stem().string());
      // Reverse-DNS ids (org.example.App) name the application last.
      std::string last = stem.substr(stem.rfind('.') == std::string::npos ? 0 : stem.rfind('.') + 1);
      if (lowerClasses.count(stem) || lowerClasses.count(last)) rank = 1;
      else if (!app.executable.empty() &&
               (programOf(value("Exec")) == app.executable || programOf(value("TryExec")) == app.executable))
        rank = 2;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = value("Icon");
    }
  }
  return best;
}

std::optional<std::string> findIconPng(const XdgPlaces& places, const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    std::error_code error;
    if (fs::is_regular_file(icon, error) && isPng(icon)) return icon;
    return std::nullopt;
  }
  if (icon.find('/') != std::string::npos) return std::nullopt;
  std::string name = icon;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) name.resize(name.size() - 4);

  // Theme base dirs in the order freedesktop.org icon themes use.
  std::vector<fs::path> bases;
  if (!places.home.empty()) bases.push_back(fs::path(places.home) / ".icons");
  for (const std::string& dir : places.dataDirs) bases.push_back(fs::path(dir) / "icons");

  std::vector<std::string> themes;
  std::set<std::string> seen;
  // A theme, then what it inherits, breadth first; hicolor always last.
  std::vector<std::string> pending;
  if (places.iconTheme) pending.push_back(*places.iconTheme);
  for (int depth = 0; depth < kMaxInheritDepth && !pending.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& theme : pending) {
      if (theme == "hicolor" || theme.find('/') != std::string::npos || !seen.insert(theme).second) continue;
      themes.push_back(theme);
      for (const fs::path& base : bases)
        if (auto index = readKeyFile(base / theme / "index.theme")) {
          auto group = index->find("Icon Theme");
          if (group != index->end() && group->second.count("Inherits"))
            for (const std::string& parent : splitList(group->second.at("Inherits"), ',')) next.push_back(parent);
          break;
        }
    }
    pending = std::move(next);
  }
  themes.push_back("hicolor");

  for (const std::string& theme : themes) {
    std::optional<fs::path> largest;
    int largestSize = 0;
    const auto consider = [&](const fs::path& candidate, int size) {
      std::error_code error;
      if (!fs::is_regular_file(candidate, error) || !isPng(candidate)) return;
      if (!largest || size > largestSize) {
        largest = candidate;
        largestSize = size;
      }
    };
    // The theme's folders as the first index.theme found describes them,
    // looked for under every base dir: a user's folder of a theme needs no
    // index of its own.
    if (const std::optional<std::vector<ThemeDir>> dirs = themeDirs(bases, theme)) {
      for (const ThemeDir& dir : *dirs)
        for (const fs::path& base : bases) consider(base / theme / dir.path / (name + ".png"), dir.size);
    } else if (theme == "hicolor") {
      // No hicolor index anywhere: its layout is known, size folders such
      // as 64x64 or 32x32@2 with a folder per context (apps, ...).
      for (const fs::path& base : bases)
        for (const auto& [dir, size] : hicolorSizeDirs(base / theme))
          for (const fs::path& context : subdirectories(dir)) consider(context / (name + ".png"), size);
    }
    if (largest) return largest->string();
  }
  for (const std::string& dir : places.dataDirs) {
    const fs::path candidate = fs::path(dir) / "pixmaps" / (name + ".png");
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && isPng(candidate)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace vorlet
