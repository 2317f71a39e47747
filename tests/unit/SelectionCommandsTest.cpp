/*
 * Tests the screen and window pickers against fake Screens and WindowList services. It covers
 * which screen or window a pointer move selects, and what JSON line each command prints and when.
 * It also covers unreadable window lists, invalid titles, a stdout nobody reads and a desktop that
 * refuses pointer monitoring. printedFor feeds moves through mouseMoved and captures stdout, and
 * WindowFixture wires one 200x100 main screen. Window bounds are given in window-server
 * coordinates and moves in screen coordinates, with at() flipping y on that 100-high screen.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/SelectScreenCommand.hpp"
#include "commands/SelectWindowCommand.hpp"

namespace vorlet {
namespace {

// mainScreen is the first entry of `list`, so tests pick the main display by ordering.
// mouseLocation is always the origin.
class FakeScreens : public Screens {
 public:
  std::vector<Screen> list;
  std::vector<Screen> screens() override { return list; }
  std::optional<Screen> mainScreen() override {
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  std::optional<Point> mouseLocation() override { return Point{}; }
};

class FakeWindowList : public WindowList {
 public:
  // Defaults to an empty, readable list; setting nullopt stands for a list that cannot be read.
  // lastOptions keeps the options of the latest request.
  std::optional<std::vector<WindowInfo>> list = std::vector<WindowInfo>{};
  uint32_t lastOptions = 0;
  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, int64_t) override {
    lastOptions = options;
    return list;
  }
};

// Runs `moves` through a command and returns what it printed.
template <typename Command>
std::string printedFor(Command& command, const std::vector<Point>& moves) {
  testing::internal::CaptureStdout();
  for (Point p : moves) command.mouseMoved(p);
  // Flushes so anything mouseMoved left in the stdio buffer lands in the capture before it is
  // read.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(SelectScreenCommand, PointInRectDecidesAndPrintsOnChange) {
  auto screens = std::make_shared<FakeScreens>();
  // Screen 1 spans x 0..100, screen 2 spans x 100..200, and a third screen without an id sits
  // below them at y 50..100.
  screens->list = {Screen{1, Rect{0, 0, 100, 50}}, Screen{2, Rect{100, 0, 100, 50}}, Screen{std::nullopt, Rect{0, 50, 100, 50}}};
  Platform platform;
  platform.screens = screens;
  SelectScreenCommand command(platform);
  // (99.9, 49.9) is still inside screen 1, whose rect stops just short of 100 and 50. The second
  // move on the same screen prints nothing.
  EXPECT_EQ(printedFor(command, {{0, 0}, {99.9, 49.9}}), "{\"id\": 1}\n");
  EXPECT_EQ(printedFor(command, {{100, 10}}), "{\"id\": 2}\n");   // left edge belongs to screen 2
  // (150, 100) lies on the bottom edge y = 100, which no screen includes because the ranges are
  // half-open.
  EXPECT_EQ(printedFor(command, {{200, 10}, {150, 100}}), "");  // on no screen: selection stays
  EXPECT_EQ(printedFor(command, {{50, 60}}), "");               // a screen without a number
  EXPECT_EQ(command.selectedScreenId(), 2);
  // The repeated (100, 0) prints nothing the second time, since the selection did not change.
  EXPECT_EQ(printedFor(command, {{99, 0}, {100, 0}, {100, 0}}), "{\"id\": 1}\n{\"id\": 2}\n");
  screens->list.clear();
  // With no screens at all, a move prints nothing.
  EXPECT_EQ(printedFor(command, {{10, 10}}), "");
}

// Builds a window named "w<number>" owned by "app", at layer 0 unless told otherwise.
WindowInfo window(int64_t number, int64_t pid, Rect bounds, int64_t layer = 0) {
  WindowInfo info;
  info.number = number;
  info.ownerPid = pid;
  info.bounds = bounds;
  info.layer = layer;
  info.name = "w" + std::to_string(number);
  info.ownerName = "app";
  return info;
}

struct WindowFixture {
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  std::shared_ptr<FakeWindowList> windows = std::make_shared<FakeWindowList>();
  Platform platform;
  WindowFixture() {
    screens->list = {Screen{1, Rect{0, 0, 200, 100}}};
    platform.screens = screens;
    platform.windowList = windows;
  }
};

// Screen point of a window-server point on the 100-point-high main display.
Point at(double x, double wsY) { return Point{x, 100 - wsY}; }

// Window 7 (10..30) lies over window 8 (0..60), and windows earlier in the list win. Unlike
// screens, window edges count as inside, so at(30, 30) picks 7 and at(60, 60) picks 8. at(55, 55)
// picks 8 even though window 9 covers it, because window 9 is dropped.
TEST(SelectWindowCommand, FrontWindowWithAllEdgesInside) {
  WindowFixture f;
  f.windows->list = std::vector<WindowInfo>{window(7, 70, {10, 10, 20, 20}), window(8, 80, {0, 0, 60, 60}),
                                            window(9, 90, {50, 50, 10, 10}, 25)};
  SelectWindowCommand command(f.platform, std::nullopt);
  command.refreshWindows();
  // Pins the options value the command passes to copyWindowInfo.
  EXPECT_EQ(f.windows->lastOptions, 17u);
  ASSERT_EQ(command.windows().size(), 2u);  // layer 25 dropped

  struct Case {
    Point point;
    std::optional<int64_t> selected;
  };
  const Case cases[] = {
      {at(10, 10), 7}, {at(30, 30), 7},  // top-left and bottom-right edges of 7
      {at(30.5, 30), 8}, {at(60, 60), 8}, {at(60.5, 60), std::nullopt}, {at(55, 55), 8},
  };
  for (const Case& c : cases) {
    // Output is discarded here; only the resulting selection is checked.
    printedFor(command, {c.point});
    EXPECT_EQ(command.selectedWindowId(), c.selected) << c.point.x << "," << c.point.y;
  }
}

TEST(SelectWindowCommand, LinesNullOnceAndIgnoredProcess) {
  WindowFixture f;
  WindowInfo unnamed = window(8, 80, {0, 0, 60, 60});
  unnamed.name.reset();
  unnamed.ownerName.reset();
  f.windows->list = std::vector<WindowInfo>{window(7, 70, {10, 10, 20.5, 20}), unnamed};
  // Window 7 belongs to the ignored pid 70, so moves inside it fall through to window 8 behind it.
  SelectWindowCommand command(f.platform, int64_t{70});
  command.refreshWindows();

  // Two moves give a single line, and the missing name and owner print as empty strings.
  auto line = nlohmann::json::parse(printedFor(command, {at(15, 15), at(16, 16)}));
  EXPECT_EQ(line, nlohmann::json::parse(
                      R"({"name":"","owner":"","number":8,"pid":80,"bounds":{"x":0,"y":0,"width":60,"height":60}})"));
  // at(100, 90) is outside both windows, so "null" is printed. The next miss at(150, 90) prints no
  // second null.
  EXPECT_EQ(printedFor(command, {at(100, 90), at(150, 90)}), "null\n");
  EXPECT_EQ(printedFor(command, {at(150, 95)}), "");

  SelectWindowCommand plain(f.platform, std::nullopt);
  plain.refreshWindows();
  auto first = printedFor(plain, {at(15, 15)});
  // Keys come out sorted and compact, and the non-integer width 20.5 is kept as is.
  EXPECT_EQ(first, "{\"bounds\":{\"height\":20,\"width\":20.5,\"x\":10,\"y\":10},\"name\":\"w7\",\"number\":7,"
                   "\"owner\":\"app\",\"pid\":70}\n");
  // Moving straight from window 7 into window 8 prints only 8.
  EXPECT_EQ(nlohmann::json::parse(printedFor(plain, {at(40, 40)}))["number"], 8);  // no null between windows
}

TEST(SelectWindowCommand, UnreadableListAndInvalidTitleKeepRunning) {
  WindowFixture f;
  SelectWindowCommand command(f.platform, std::nullopt);
  // An unreadable list leaves the command with no windows instead of failing.
  f.windows->list = std::nullopt;
  command.refreshWindows();
  EXPECT_TRUE(command.windows().empty());

  WindowInfo bad = window(5, 1, {0, 0, 10, 10});
  bad.name = std::string("bad \xff title");
  f.windows->list = std::vector<WindowInfo>{bad};
  // Window 5 is selectable afterwards, so a space change re-reads the window list.
  command.spaceDidChange();
  auto line = nlohmann::json::parse(printedFor(command, {at(5, 5)}));
  EXPECT_EQ(line["number"], 5);
  // The invalid 0xFF byte comes out as the UTF-8 replacement character, and the rest of the title
  // is kept.
  EXPECT_EQ(line["name"], "bad \xEF\xBF\xBD title");

  f.screens->list.clear();
  EXPECT_EQ(printedFor(command, {at(100, 90)}), "");  // no screens: nothing, selection kept
  EXPECT_EQ(command.selectedWindowId(), 5);
}

// Standard output on a pipe whose reader has closed it, for the life of
// the object; SIGPIPE is ignored as in the agent.
class StdoutWithoutReader {
 public:
  // Flushes first so earlier output still reaches the real stdout, and keeps a duplicate of fd 1
  // to restore later. Both pipe ends are then closed except the copy on fd 1, so the pipe has no
  // reader. With SIGPIPE ignored, writes fail with an error instead of ending the process.
  StdoutWithoutReader() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fds[2];
    if (saved_ < 0 || pipe(fds) != 0) throw std::runtime_error("pipe");
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);
    oldPipe_ = signal(SIGPIPE, SIG_IGN);
  }
  // clearerr resets the error flag left on stdout by the failed writes, so output after the
  // original fd is back is not treated as failed.
  ~StdoutWithoutReader() {
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    signal(SIGPIPE, oldPipe_);
  }

 private:
  int saved_ = -1;
  sighandler_t oldPipe_ = SIG_DFL;
};

TEST(SelectionCommands, EndWithCodeZeroAtTheFirstMoveOnceNobodyReadsTheirOutput) {
  WindowFixture f;
  f.windows->list = std::vector<WindowInfo>{window(7, 70, {0, 0, 50, 50})};
  // Screen 2 at x 200..300 makes the move to (250, 50) a change that must be printed.
  f.screens->list.push_back(Screen{2, Rect{200, 0, 100, 100}});
  std::vector<int> ends;
  auto record = [&](int code) { ends.push_back(code); };
  SelectScreenCommand screen(f.platform, record);
  SelectWindowCommand windows(f.platform, std::nullopt, record);
  windows.refreshWindows();
  EXPECT_TRUE(printedFor(screen, {{10, 10}}) != "");
  EXPECT_TRUE(printedFor(windows, {at(10, 10)}) != "");
  EXPECT_TRUE(ends.empty());
  {
    StdoutWithoutReader gone;
    screen.mouseMoved({250, 50});
    // at(100, 90) is outside window 7 (0..50), so the window picker would have to print null.
    windows.mouseMoved(at(100, 90));
  }
  EXPECT_EQ(ends, (std::vector<int>{0, 0}));
  // Nothing was decided: the move was not handled.
  EXPECT_EQ(screen.selectedScreenId(), 1);
  EXPECT_EQ(windows.selectedWindowId(), 7);
}

// Every attempt to monitor input throws, and the exception text is what the pickers append to
// their stderr line.
class ForbiddenInput : public InputMonitor {
 public:
  uint64_t addGlobalMonitorForEvents(uint64_t, std::function<void(const InputEvent&)>) override {
    throw InputNotObservable("the desktop keeps the pointer to itself");
  }
  void removeMonitor(uint64_t) override {}
  uint64_t modifierFlags() override { return 0; }
};

class NoSpaces : public Workspace {
 public:
  // Accepts the callback but never calls it.
  void observeActiveSpaceChange(std::function<void()>) override {}
};

// Where the desktop forbids following the pointer, the pickers print
// nothing (not even the launch line of the pointer's place) and say why
// once; they keep running until the parent ends them.
TEST(SelectionCommands, ForbiddenPointerIsToldOnceAndNothingIsPrinted) {
  WindowFixture f;
  f.windows->list = std::vector<WindowInfo>{window(7, 70, {0, 0, 200, 100})};
  f.platform.inputMonitor = std::make_shared<ForbiddenInput>();
  f.platform.workspace = std::make_shared<NoSpaces>();
  std::vector<int> ends;
  auto record = [&](int code) { ends.push_back(code); };
  SelectScreenCommand screen(f.platform, record);
  SelectWindowCommand windows(f.platform, std::nullopt, record);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Window 7 covers the whole screen, so any line printed at launch would show up in the captured
  // stdout.
  screen.applicationDidFinishLaunching();
  windows.applicationDidFinishLaunching();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No display can be selected: the desktop keeps the pointer to itself\n"
            "No window can be selected: the desktop keeps the pointer to itself\n");
  // No output and no end code, with the selection still empty: the pickers stay alive without
  // deciding anything.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(screen.selectedScreenId());
  EXPECT_FALSE(windows.selectedWindowId());
}

}  // namespace
}  // namespace vorlet
