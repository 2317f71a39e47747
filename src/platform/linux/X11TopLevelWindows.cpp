#include "platform/linux/X11TopLevelWindows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

#include "platform/linux/X11Connection.hpp"

namespace vorlet {

namespace {

bool hasWmState(Display* display, Window window, Atom wmState) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &items,
                         &remaining, &data) != Success) {
    return false;
  }
  if (data) XFree(data);
  return type != None;
}

// The client is the window that carries WM_STATE below (or at) the frame;
// without a window manager nothing sets WM_STATE and the frame is the client.
Window findClient(Display* display, Window frame, Atom wmState, int depth = 0) {
  if (hasWmState(display, frame, wmState)) return frame;
  if (depth > 3) return None;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, frame, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned int i = count; i-- > 0 && found == None;) found = findClient(display, children[i], wmState, depth + 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

// Windows may vanish while we look: their requests fail and return
// nothing, and the error handler ignores errors outside a trap.
std::vector<X11TopLevel> readTopLevels(Display* display, bool withClients) {
  std::vector<X11TopLevel> result;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return result;
  Atom wmState = XInternAtom(display, "WM_STATE", False);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs)) continue;
    if (attrs.c_class != InputOutput) continue;
    X11TopLevel top;
    top.frame = children[i];
    if (withClients) {
      Window client = findClient(display, children[i], wmState);
      top.client = client != None ? client : children[i];
    }
    top.x = attrs.x;
    top.y = attrs.y;
    top.width = attrs.width + 2 * attrs.border_width;
    top.height = attrs.height + 2 * attrs.border_width;
    top.borderWidth = attrs.border_width;
    top.visual = attrs.visual;
    top.depth = attrs.depth;
    top.viewable = attrs.map_state == IsViewable;
    top.overrideRedirect = attrs.override_redirect != 0;
    result.push_back(top);
  }
  if (children) XFree(children);
  return result;
}

Window topLevelAncestor(Display* display, Window window) {
  Window rootWindow = DefaultRootWindow(display);
  Window current = window;
  for (int guard = 0; guard < 64; ++guard) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, current, &root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == rootWindow) return current;
    if (parent == None) return None;
    current = parent;
  }
  return None;
}

void composeTopLevels(Display* display, Picture target, const PixelRect& area, const std::vector<X11TopLevel>& tops) {
  XRenderColor black{0, 0, 0, 0xffff};
  XRenderFillRectangle(display, PictOpSrc, target, &black, 0, 0, static_cast<unsigned>(area.width),
                       static_cast<unsigned>(area.height));
  for (const auto& top : tops) {
    if (!top.viewable) continue;
    const int wx = top.x + top.borderWidth;
    const int wy = top.y + top.borderWidth;
    const int ww = top.width - 2 * top.borderWidth;
    const int wh = top.height - 2 * top.borderWidth;
    const int x0 = std::max(wx, area.x), y0 = std::max(wy, area.y);
    const int x1 = std::min(wx + ww, area.x + area.width), y1 = std::min(wy + wh, area.y + area.height);
    if (x1 <= x0 || y1 <= y0) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(display, top.visual);
    if (!format) continue;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    Picture source = XRenderCreatePicture(display, top.frame, format, CPSubwindowMode, &pa);
    const int op = format->type == PictTypeDirect && format->direct.alphaMask ? PictOpOver : PictOpSrc;
    XRenderComposite(display, op, source, None, target, x0 - wx, y0 - wy, 0, 0, x0 - area.x, y0 - area.y,
                     static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    XRenderFreePicture(display, source);
  }
}

std::optional<std::string> readWindowTitle(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netName, 0, 1 << 16, False, utf8, &type, &format, &items, &remaining,
                         &data) == Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), items);
    XFree(data);
    if (type == utf8) return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

long readWindowPid(Display* display, Window window) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &remaining,
                         &data) == Success &&
      data) {
    if (format == 32 && items == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

}  // namespace vorlet
