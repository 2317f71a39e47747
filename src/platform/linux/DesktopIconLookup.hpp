#pragma once
#include <optional>
#include <string>
#include <vector>

namespace vorlet {

// Where freedesktop.org data lives for this user: XDG_DATA_HOME (default
// ~/.local/share) first, then XDG_DATA_DIRS (default /usr/local/share and
// /usr/share); and the icon theme the user chose.
struct XdgPlaces {
  std::vector<std::string> dataDirs;
  std::string home;                // for ~/.icons; empty when unknown
  std::optional<std::string> iconTheme;

  // From the environment (HOME, XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME);
  // the theme is gtk-icon-theme-name of gtk-3.0/settings.ini, when set.
  static XdgPlaces fromEnvironment();
};

// What identifies a running application to its desktop entry.
struct ApplicationIdentity {
  std::vector<std::string> wmClasses;  // WM_CLASS instance and class names of its windows
  std::string executable;              // the program's file name, without directories
};

// The Icon value of the application's desktop entry (applications/*.desktop
// under the data dirs, earlier dirs first): the entry whose StartupWMClass is
// one of the WM_CLASS names, else the one whose file name is one of them
// (ignoring case), else the one whose Exec or TryExec program is the
// executable. Absent when no entry matches or it names no icon.
std::optional<std::string> desktopEntryIcon(const XdgPlaces& places, const ApplicationIdentity& app);

// The PNG file of an icon by name, as a taskbar finds it: the largest PNG of
// the user's theme, the themes it inherits, then hicolor; else a PNG of that
// name in a pixmaps dir. A theme's folders are those its first index.theme
// (~/.icons, then the data dirs' icons) lists, searched in every base dir,
// so the user's own folders need no index; hicolor without any index has
// its known layout of size folders. An absolute path is taken as it is when
// it is a PNG. SVG and XPM files are not used.
std::optional<std::string> findIconPng(const XdgPlaces& places, const std::string& icon);

}  // namespace vorlet
