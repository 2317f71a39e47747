/*
 * Reads the root's children and the facts a capture needs about each (geometry, visual, map state,
 * client window, bounding shape), composes them onto a Render picture, and reads a few window
 * properties. readTopLevels fills X11TopLevel records that composeTopLevels then draws, bottom to
 * top, clipped to their shapes and to their visible parts. The property helpers share
 * readProperty, whose format-32 items come out as longs that longsOf unpacks.
 */
#include "platform/linux/x11/X11TopLevelWindows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

namespace {

bool hasWmState(Display* display, Window window, Atom wmState) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  // A zero-length read fetches no data: only the returned type tells whether the property exists.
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
  // The frame and up to four levels of windows below it are checked; anything deeper is not
  // searched.
  if (depth > 3) return None;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, frame, &root, &parent, &children, &count)) return None;
  Window found = None;
  // Children come bottom to top, so the search starts at the topmost child and stops at the first
  // match.
  for (unsigned int i = count; i-- > 0 && found == None;) found = findClient(display, children[i], wmState, depth + 1);
  if (children) XFree(children);
  return found;
}

std::string latin1ToUtf8(const std::vector<unsigned char>& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text.push_back(char(c));
    } else {
      // A Latin-1 byte 0x80 to 0xFF is the code point of the same value, which UTF-8 writes as two
      // bytes.
      text.push_back(char(0xC0 | (c >> 6)));
      text.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

}  // namespace

// Windows may vanish while we look: their requests fail and return
// nothing, and the error handler ignores errors outside a trap.
std::vector<X11TopLevel> readTopLevels(Display* display, bool withClients, bool withShapes) {
  std::vector<X11TopLevel> result;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists the children in stacking order, bottom first, and readTopLevels keeps that
  // order.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return result;
  Atom wmState = XInternAtom(display, "WM_STATE", False);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs)) continue;
    // InputOnly windows have no contents to compose.
    if (attrs.c_class != InputOutput) continue;
    X11TopLevel top;
    top.frame = children[i];
    if (withClients) {
      Window client = findClient(display, children[i], wmState);
      // Without a window carrying WM_STATE, the root's child itself stands in as the client.
      top.client = client != None ? client : children[i];
    }
    top.x = attrs.x;
    top.y = attrs.y;
    // The outer size counts the border on both sides, matching x and y, which are the border's
    // corner.
    top.width = attrs.width + 2 * attrs.border_width;
    top.height = attrs.height + 2 * attrs.border_width;
    top.borderWidth = attrs.border_width;
    top.visual = attrs.visual;
    top.depth = attrs.depth;
    top.viewable = attrs.map_state == IsViewable;
    top.overrideRedirect = attrs.override_redirect != 0;
    // Unviewable windows are not drawn, so their shapes are not read.
    if (withShapes && top.viewable) {
      if (auto shape = readBoundingShape(display, children[i])) {
        top.shaped = true;
        top.shape = std::move(*shape);
      }
    }
    result.push_back(top);
  }
  if (children) XFree(children);
  return result;
}

Window topLevelAncestor(Display* display, Window window) {
  Window rootWindow = DefaultRootWindow(display);
  Window current = window;
  // The walk stops after 64 levels and answers None rather than climbing further.
  for (int guard = 0; guard < 64; ++guard) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, current, &root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == rootWindow) return current;
    // Only the root has no parent, so asking for the root itself ends here with None.
    if (parent == None) return None;
    current = parent;
  }
  return None;
}

Window clientWindowOf(Display* display, Window topLevel) {
  return findClient(display, topLevel, XInternAtom(display, "WM_STATE", False));
}

std::optional<std::vector<XRectangle>> readBoundingShape(Display* display, Window window) {
  int eventBase = 0, errorBase = 0;
  if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
  Bool boundingShaped = False, clipShaped = False;
  int xb = 0, yb = 0, xc = 0, yc = 0;
  unsigned wb = 0, hb = 0, wc = 0, hc = 0;
  if (!XShapeQueryExtents(display, window, &boundingShaped, &xb, &yb, &wb, &hb, &clipShaped, &xc, &yc, &wc, &hc) ||
      !boundingShaped) {
    return std::nullopt;
  }
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  // A negative count is treated as no rectangles.
  std::vector<XRectangle> shape(rectangles, rectangles + std::max(count, 0));
  if (rectangles) XFree(rectangles);
  return shape;
}

void composeTopLevels(Display* display, Picture target, const PixelRect& area, const std::vector<X11TopLevel>& tops) {
  for (const auto& top : tops) {
    // A shaped window with no rectangles shows nothing, so it is skipped.
    if (!top.viewable || (top.shaped && top.shape.empty())) continue;
    // Works on the inside of the border. For example, x 100, border 2 and width 204 give wx 102
    // and ww 200; with area.x 150 and width 100 the span is 150 to 250, read from source column 48
    // and written at target column 0.
    const int wx = top.x + top.borderWidth;
    const int wy = top.y + top.borderWidth;
    const int ww = top.width - 2 * top.borderWidth;
    const int wh = top.height - 2 * top.borderWidth;
    int x0 = std::max(wx, area.x), y0 = std::max(wy, area.y);
    int x1 = std::min(wx + ww, area.x + area.width), y1 = std::min(wy + wh, area.y + area.height);
    if (top.visible.width > 0 && top.visible.height > 0) {
      // Invisible borders hold no picture: the frame paints nothing there.
      x0 = std::max(x0, top.visible.x);
      y0 = std::max(y0, top.visible.y);
      x1 = std::min(x1, top.visible.x + top.visible.width);
      y1 = std::min(y1, top.visible.y + top.visible.height);
    }
    if (x1 <= x0 || y1 <= y0) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(display, top.visual);
    if (!format) continue;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    Picture source = XRenderCreatePicture(display, top.frame, format, CPSubwindowMode, &pa);
    // A visual with an alpha channel is blended over what lies below; an opaque one simply
    // replaces it.
    const int op = format->type == PictTypeDirect && format->direct.alphaMask ? PictOpOver : PictOpSrc;
    if (top.shaped) {
      // Outside its shape the window shows what lies below it.
      XRenderSetPictureClipRectangles(display, target, wx - area.x, wy - area.y, top.shape.data(),
                                      static_cast<int>(top.shape.size()));
    }
    XRenderComposite(display, op, source, None, target, x0 - wx, y0 - wy, 0, 0, x0 - area.x, y0 - area.y,
                     static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    if (top.shaped) {
      // The clip lives on the shared target, so it is removed before the next window is drawn.
      XRenderPictureAttributes noClip{};
      noClip.clip_mask = None;
      XRenderChangePicture(display, target, CPClipMask, &noClip);
    }
    XRenderFreePicture(display, source);
  }
}

std::optional<X11Property> readProperty(Display* display, Window window, Atom name, Atom type) {
  X11Property property;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, and the property is left in place (delete False).
  if (XGetWindowProperty(display, window, name, 0, 1 << 16, False, type, &property.type, &property.format,
                         &property.count, &after, &data) != Success)
    return std::nullopt;
  // A missing property, or one of another type, gives no usable data and reads as absent.
  if (!data || property.type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib stores each format-32 item in a long, which is 8 bytes on LP64, so the byte count follows
  // the item size.
  size_t itemSize = property.format == 32 ? sizeof(long) : property.format == 16 ? sizeof(short) : 1;
  property.bytes.assign(data, data + property.count * itemSize);
  XFree(data);
  return property;
}

std::vector<unsigned long> longsOf(const X11Property& property) {
  std::vector<unsigned long> values;
  if (property.format != 32) return values;
  values.resize(property.count);
  std::memcpy(values.data(), property.bytes.data(), property.count * sizeof(long));
  return values;
}

std::optional<std::string> readWindowTitle(Display* display, Window window) {
  const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
  // _NET_WM_NAME is asked for as UTF8_STRING and used as it is; a value of any other format falls
  // back to WM_NAME.
  if (auto property = readProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8String);
      property && property->format == 8)
    return std::string(property->bytes.begin(), property->bytes.end());
  auto property = readProperty(display, window, XA_WM_NAME);
  if (!property || property->format != 8) return std::nullopt;
  if (property->type == XA_STRING) return latin1ToUtf8(property->bytes);
  if (property->type == utf8String) return std::string(property->bytes.begin(), property->bytes.end());
  // COMPOUND_TEXT and other encodings: let Xlib convert.
  XTextProperty text{property->bytes.data(), property->type, property->format, property->count};
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> result;
  // The call returns the number of characters it could not convert, or a negative error; partial
  // conversions are kept, and only the first string is used.
  if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
    if (count > 0 && list[0]) result = std::string(list[0]);
    XFreeStringList(list);
  }
  return result;
}

std::optional<int64_t> readWindowPid(Display* display, Window window) {
  auto property = readProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
  if (!property) return std::nullopt;
  auto values = longsOf(*property);
  if (values.empty()) return std::nullopt;
  // CARDINAL is 32 bits on the wire, so only the low 32 bits of the long are kept.
  return int64_t(uint32_t(values[0]));
}

}  // namespace vorlet
