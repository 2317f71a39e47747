#include "platform/linux/x11/X11WindowList.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "platform/linux/x11/X11ScreenLayout.hpp"
#include "platform/linux/x11/X11TopLevelWindows.hpp"
#include "platform/linux/x11/X11WindowBounds.hpp"

namespace vorlet {

namespace {

// Window levels of the platform this list imitates, for the kinds of X
// window that are not ordinary application windows.
constexpr int64_t kDesktopLevel = -2147483623;
constexpr int64_t kDockLevel = 20;
constexpr int64_t kMainMenuLevel = 24;
constexpr int64_t kStatusLevel = 25;
constexpr int64_t kPopUpMenuLevel = 101;
constexpr int64_t kHelpLevel = 200;
constexpr int64_t kFloatingLevel = 3;

class WindowReader {
 public:
  explicit WindowReader(Display* display) : display_(display) {
    netWmWindowType_ = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  }

  std::optional<std::string> ownerName(Window window, int64_t pid) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint)) {
      std::optional<std::string> result;
      if (hint.res_class) result = std::string(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (result) return result;
    }
    if (pid <= 0) return std::nullopt;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (comm && std::getline(comm, line)) return line;
    return std::nullopt;
  }

  // The level and whether the window is a desktop element, from its type.
  std::pair<int64_t, bool> level(Window window, bool overrideRedirect) {
    auto property = readProperty(display_, window, netWmWindowType_, XA_ATOM);
    if (property) {
      // The first type this list knows decides, as window managers read the list.
      for (unsigned long value : longsOf(*property)) {
        char* rawName = XGetAtomName(display_, Atom(value));
        if (!rawName) continue;
        std::string type(rawName);
        XFree(rawName);
        const std::string prefix = "_NET_WM_WINDOW_TYPE_";
        if (type.rfind(prefix, 0) != 0) continue;
        type = type.substr(prefix.size());
        if (type == "DESKTOP") return {kDesktopLevel, true};
        if (type == "DOCK") return {kDockLevel, false};
        if (type == "MENU") return {kMainMenuLevel, false};
        if (type == "DROPDOWN_MENU" || type == "POPUP_MENU") return {kPopUpMenuLevel, false};
        if (type == "TOOLTIP") return {kHelpLevel, false};
        if (type == "NOTIFICATION") return {kStatusLevel, false};
        if (type == "SPLASH") return {kFloatingLevel, false};
        if (type == "NORMAL" || type == "DIALOG" || type == "UTILITY" || type == "TOOLBAR")
          return {overrideRedirect ? kPopUpMenuLevel : 0, false};
      }
    }
    return {overrideRedirect ? kPopUpMenuLevel : 0, false};
  }

 private:
  Display* display_;
  Atom netWmWindowType_;
};

struct Stacked {
  Window client;
  Window frame;  // the child of the root that holds the client
};

struct Candidate {
  Window client;
  WindowInfo info;
  bool desktopElement = false;
};

}  // namespace

std::optional<std::vector<WindowInfo>> X11WindowList::copyWindowInfo(uint32_t options, int64_t relativeToWindow) {
  X11Connection* connection = connection_->get();
  if (!connection) return std::nullopt;
  MutexLock lock(connection->lock());
  if (connection->lost()) return std::nullopt;
  Display* display = connection->display();
  Window root = connection->root();
  // Windows may vanish while they are read; their errors are caught here and
  // such windows are left out.
  X11ErrorTrap trap(display);
  X11ScreenLayout layout = X11ScreenLayout::read(display);
  WindowReader reader(display);

  // Client windows with the child of the root that holds each, front to
  // back in the X server's own stacking order. A window manager's
  // _NET_CLIENT_LIST_STACKING says which windows it manages, but may lag
  // behind a raise (icewm and fluxbox leave it stale after a click), so it
  // never decides the order. Without that list the children of the root are
  // the top-level windows: a reparenting window manager's frame holds the
  // client that carries WM_STATE, anything else is its own client.
  std::vector<Window> rootChildren;
  {
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return std::nullopt;
    rootChildren.assign(children, children + count);
    if (children) XFree(children);
  }
  std::vector<Stacked> order;
  if (auto stacking = readProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
      stacking && stacking->format == 32) {
    for (unsigned long value : longsOf(*stacking)) {
      // A client gone meanwhile has no frame and is left out.
      if (const Window frame = topLevelAncestor(display, Window(value))) order.push_back({Window(value), frame});
    }
    std::map<Window, size_t> position;
    for (size_t i = 0; i < rootChildren.size(); ++i) position[rootChildren[i]] = i;
    // A frame made since the tree was read is the newest, so on top.
    const auto rank = [&](Window frame) {
      const auto it = position.find(frame);
      return it != position.end() ? it->second : rootChildren.size();
    };
    // Stable: clients sharing one frame (tabs) keep the manager's order.
    std::stable_sort(order.begin(), order.end(),
                     [&](const Stacked& a, const Stacked& b) { return rank(a.frame) < rank(b.frame); });
  } else {
    for (Window child : rootChildren) {
      const Window client = clientWindowOf(display, child);
      order.push_back({client != None ? client : child, child});
    }
  }
  std::reverse(order.begin(), order.end());

  // A window manager may keep windows of other desktops mapped; they are not on screen.
  const Atom wmDesktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  std::optional<unsigned long> currentDesktop;
  if (auto current = readProperty(display, root, XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL))
    if (auto values = longsOf(*current); !values.empty()) currentDesktop = values[0];
  auto onOtherDesktop = [&](Window window) {
    if (!currentDesktop) return false;
    auto desktop = readProperty(display, window, wmDesktop, XA_CARDINAL);
    if (!desktop) return false;
    auto values = longsOf(*desktop);
    return !values.empty() && uint32_t(values[0]) != 0xFFFFFFFFu && values[0] != *currentDesktop;
  };

  // Some window managers keep minimised windows mapped and say so here.
  const Atom netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  auto isHidden = [&](Window window) {
    auto state = readProperty(display, window, netWmState, XA_ATOM);
    if (!state) return false;
    auto values = longsOf(*state);
    return std::find(values.begin(), values.end(), hidden) != values.end();
  };

  std::vector<Candidate> candidates;
  for (const auto& [window, frame] : order) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.c_class == InputOnly) continue;
    XWindowAttributes frameAttributes = attributes;
    if (frame != window && !XGetWindowAttributes(display, frame, &frameAttributes)) continue;

    Candidate candidate;
    candidate.client = window;
    WindowInfo& info = candidate.info;
    info.number = int64_t(window);
    auto [level, desktopElement] = reader.level(window, attributes.override_redirect);
    info.layer = level;
    candidate.desktopElement = desktopElement;
    const int border = frameAttributes.border_width;
    const PixelRect visible = X11WindowBounds::visible(
        display, window, frame,
        PixelRect{frameAttributes.x, frameAttributes.y, frameAttributes.width + 2 * border,
                  frameAttributes.height + 2 * border});
    info.bounds = layout.toWindowServerRect(visible.x, visible.y, visible.width, visible.height);
    info.isOnScreen = attributes.map_state == IsViewable && frameAttributes.map_state == IsViewable &&
                      !onOtherDesktop(window) && !isHidden(window);
    candidates.push_back(std::move(candidate));
  }

  const bool onScreenOnly = options & (kWindowListOptionOnScreenOnly | kWindowListOptionOnScreenAboveWindow |
                                       kWindowListOptionOnScreenBelowWindow);
  const bool above = options & kWindowListOptionOnScreenAboveWindow;
  const bool below = options & kWindowListOptionOnScreenBelowWindow;
  const bool including = options & kWindowListOptionIncludingWindow;
  const bool excludeDesktop = options & kWindowListExcludeDesktopElements;

  auto reference = std::find_if(candidates.begin(), candidates.end(),
                                [&](const Candidate& c) { return int64_t(c.client) == relativeToWindow; });
  const bool relative = relativeToWindow != kNullWindowID && (above || below || including);
  if (relative && reference == candidates.end()) return std::vector<WindowInfo>{};
  const size_t referenceIndex = relative ? size_t(reference - candidates.begin()) : 0;

  std::vector<WindowInfo> result;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    bool isReference = relative && i == referenceIndex;
    if (relative) {
      if (isReference) {
        if (!including) continue;
      } else {
        // Index 0 is the front: windows above the reference come before it.
        bool wanted = (above && i < referenceIndex) || (below && i > referenceIndex);
        if (!wanted) continue;
      }
    }
    if (onScreenOnly && !candidate.info.isOnScreen && !isReference) continue;
    if (excludeDesktop && candidate.desktopElement) continue;
    // Names and owners cost several round trips each: read only for the
    // windows listed.
    WindowInfo info = candidate.info;
    info.ownerPid = readWindowPid(display, candidate.client).value_or(0);
    info.name = readWindowTitle(display, candidate.client);
    info.ownerName = reader.ownerName(candidate.client, info.ownerPid);
    result.push_back(std::move(info));
  }
  return result;
}

}  // namespace vorlet
