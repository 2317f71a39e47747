/*
 * Builds a throwaway XDG data directory for each test and checks the icon lookup against it.
 * findIconPng resolves an icon name to a PNG path through themes, their Inherits chains, hicolor
 * and pixmaps. desktopEntryIcon returns the Icon value of the desktop entry that matches an
 * application. The fixture's helpers write theme indexes, PNG-signed files and entries under the
 * data dir, and path() gives the absolute path the lookup is expected to return.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/linux/DesktopIconLookup.hpp"

namespace vorlet {

namespace {

namespace fs = std::filesystem;

// A data dir of its own for each test, removed afterwards.
class DesktopIconLookupTest : public testing::Test {
 protected:
  // The folder name joins the process id and the test name, so parallel test processes and
  // different tests do not share a directory. Anything left from an earlier run is removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorlet-icons-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "share");
    // The lookup is pointed at this directory alone; a test can replace the list.
    places_.dataDirs = {(root_ / "share").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) {
    const fs::path path = root_ / "share" / relative;
    fs::create_directories(path.parent_path());
    // Binary mode writes the bytes exactly as given, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Enough of a PNG for the lookup, which checks only the signature.
  void png(const fs::path& relative) { write(relative, std::string("\x89PNG\r\n\x1a\n", 8) + "rest"); }
  // Writes a minimal index.theme with one directory, size/apps, whose Size is the part before the
  // 'x'. For example, "24x24" gives Directories=24x24/apps and Size=24, plus an Inherits line only
  // when inherits is non-empty.
  void theme(const std::string& name, const std::string& size, const std::string& inherits = "") {
    write("icons/" + name + "/index.theme", "[Icon Theme]\nName=" + name + "\nDirectories=" + size +
                                                "/apps\n" + (inherits.empty() ? "" : "Inherits=" + inherits + "\n") +
                                                "\n[" + size + "/apps]\nSize=" + size.substr(0, size.find('x')) +
                                                "\n");
  }
  std::string path(const fs::path& relative) { return (root_ / "share" / relative).string(); }

  fs::path root_;
  XdgPlaces places_;
};

}  // namespace

// A and B inherit each other, so the lookup must stop following the loop and fall back to hicolor.
// Once B holds the icon, the chain from A finds it there instead.
TEST_F(DesktopIconLookupTest, ThemesThatInheritEachOtherEndInHicolor) {
  theme("A", "16x16", "B");
  theme("B", "24x24", "A");
  theme("hicolor", "48x48");
  png("icons/hicolor/48x48/apps/app.png");
  places_.iconTheme = "A";
  EXPECT_EQ(findIconPng(places_, "app"), path("icons/hicolor/48x48/apps/app.png"));
  png("icons/B/24x24/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("icons/B/24x24/apps/app.png"));
}

// The user's data dir first, a system one after it: the user's icon folders
// hold icons without an index.theme of their own.
TEST_F(DesktopIconLookupTest, UserFoldersWithoutAnIndexUseTheFirstIndexFound) {
  // The user dir is listed first. Its hicolor folder has no index.theme, yet its 64x64 icon is
  // found through the system index and returned instead of the system's 48x48 copy.
  places_.dataDirs = {path("user"), path("system")};
  write("system/icons/hicolor/index.theme",
        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,64x64/apps\n\n[48x48/apps]\nSize=48\n\n"
        "[64x64/apps]\nSize=64\n");
  png("system/icons/hicolor/48x48/apps/app.png");
  png("user/icons/hicolor/64x64/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("user/icons/hicolor/64x64/apps/app.png"));
  // A chosen theme's user folder likewise.
  places_.iconTheme = "A";
  write("system/icons/A/index.theme", "[Icon Theme]\nName=A\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\n");
  png("user/icons/A/16x16/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("user/icons/A/16x16/apps/app.png"));
}

// With no index anywhere, hicolor's size folders are recognised by their names alone.
TEST_F(DesktopIconLookupTest, HicolorWithoutAnyIndexHasItsKnownSizeFolders) {
  png("icons/hicolor/32x32/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("icons/hicolor/32x32/apps/app.png"));
  // 48x48@2 is the 48 size at scale 2, and it is returned in preference to the 64x64 copy.
  png("icons/hicolor/48x48@2/apps/app.png");  // 96 pixels
  png("icons/hicolor/64x64/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("icons/hicolor/48x48@2/apps/app.png"));
  // Folders that are no size folder of the layout are not searched.
  png("icons/hicolor/128x64/apps/other.png");
  png("icons/hicolor/256x256x/apps/other.png");
  png("icons/hicolor/other.png");
  EXPECT_FALSE(findIconPng(places_, "other"));
  // Another theme without an index is no theme.
  places_.iconTheme = "B";
  png("icons/B/256x256/apps/app.png");
  EXPECT_EQ(findIconPng(places_, "app"), path("icons/hicolor/48x48@2/apps/app.png"));
}

// A file counts as an icon by its PNG signature, not by its extension. A name that climbs out with
// ../ and an empty name find nothing. pixmaps is searched by the exact file name, extension
// included.
TEST_F(DesktopIconLookupTest, OnlyPngFilesAreIcons) {
  theme("hicolor", "48x48");
  write("icons/hicolor/48x48/apps/vector.svg", "<svg/>");
  write("icons/hicolor/48x48/apps/fake.png", "<svg/>");
  EXPECT_FALSE(findIconPng(places_, "vector"));
  EXPECT_FALSE(findIconPng(places_, "fake"));
  EXPECT_FALSE(findIconPng(places_, "../../etc/passwd"));
  EXPECT_FALSE(findIconPng(places_, ""));
  png("pixmaps/old.png");
  EXPECT_EQ(findIconPng(places_, "old.png"), path("pixmaps/old.png"));
}

// The order checked is a StartupWMClass equal to a window class, then an entry named after one
// (org.example.Demo in a vendor subfolder for Demo), then the program named in Exec. The Hidden
// entry is ignored even though its class matches.
TEST_F(DesktopIconLookupTest, EntriesMatchByWindowClassThenFileNameThenProgram) {
  write("applications/by-exec.desktop", "[Desktop Entry]\nExec=\"/opt/demo/bin/demo\" --x %U\nIcon=exec-icon\n");
  write("applications/vendor/org.example.Demo.desktop", "[Desktop Entry]\nExec=other\nIcon=name-icon\n");
  write("applications/hidden.desktop", "[Desktop Entry]\nStartupWMClass=Demo\nIcon=hidden-icon\nHidden=true\n");
  // The Exec line quotes a full path and carries arguments and a field code; "demo" still matches
  // it.
  ApplicationIdentity app{{"demo-instance"}, "demo"};
  EXPECT_EQ(desktopEntryIcon(places_, app), "exec-icon");
  app.wmClasses.push_back("Demo");
  EXPECT_EQ(desktopEntryIcon(places_, app), "name-icon");
  write("applications/wm.desktop", "[Desktop Entry]\nStartupWMClass=Demo\nIcon=wm-icon\n");
  EXPECT_EQ(desktopEntryIcon(places_, app), "wm-icon");
  // No matching entry gives an empty result.
  EXPECT_FALSE(desktopEntryIcon(places_, ApplicationIdentity{{"Nothing"}, "nothing"}));
}

}  // namespace vorlet
