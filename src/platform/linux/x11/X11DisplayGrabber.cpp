#include "platform/linux/x11/X11DisplayGrabber.hpp"

#include <X11/extensions/Xrandr.h>

#include <stdexcept>
#include <utility>

#include "platform/linux/x11/X11ScreenSource.hpp"

namespace vorlet {

X11DisplayGrabber::X11DisplayGrabber(const std::optional<std::string>& displayName,
                                     const ContentFilter::Display& target, const StreamConfiguration& config)
    : connection_(displayName),
      area_(connection_.display(), target, config),
      // The bounding box of what changed since the last tick, not every
      // rectangle: a client that maps and unmaps thousands of windows a
      // second would otherwise bury the capture thread in events. A box may
      // reach into the area when the changes themselves do not: one grab too
      // many, never one too few.
      rootDamage_(connection_, connection_.root(), XDamageReportBoundingBox),
      image_(std::make_unique<X11ShmImage>(connection_.display(), area_.onDisplay().width,
                                           area_.onDisplay().height)) {
  // Never a black movie called a recording.
  if (auto why = X11ScreenSource::whyNotRecordable(connection_.display(), connection_.root())) {
    throw std::runtime_error(*why);
  }
  int errorBase = 0;
  if (XRRQueryExtension(connection_.display(), &randrEventBase_, &errorBase)) {
    XRRSelectInput(connection_.display(), connection_.root(),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    randrEventBase_ = -1;
  }
  XSync(connection_.display(), False);
}

bool X11DisplayGrabber::takeChanges() {
  if (connection_.lost()) return false;
  bool changed = std::exchange(firstPoll_, false);
  bool screenChanged = false;
  const auto onDamage = [&](const XDamageNotifyEvent& damage) { changed |= area_.touchedBy(damage, connection_.root()); };
  const auto onOther = [&](const XEvent& event) {
    if (randrEventBase_ >= 0 &&
        (event.type == randrEventBase_ + RRScreenChangeNotify || event.type == randrEventBase_ + RRNotify)) {
      screenChanged = true;
    } else {
      changed |= noteEvent(event);
    }
  };
  if (!connection_.readEvents(onDamage, onOther)) return false;
  if (screenChanged) changed |= reclip();
  changed |= afterEvents();
  if (connection_.lost()) return false;
  connection_.clearReportedDamage();  // before the grab
  return changed;
}

std::optional<GrabbedPixels> X11DisplayGrabber::grab() {
  if (connection_.lost()) return std::nullopt;
  if (area_.onDisplay().width <= 0 || area_.onDisplay().height <= 0) return area_.blank();
  if (read(*image_)) return area_.frame(*image_);
  // The screen may have changed before its event came: a read past the
  // screen's edge fails. Clipped anew, the same tick still gets its frame.
  if (connection_.lost() || !reclip()) return std::nullopt;
  if (area_.onDisplay().width <= 0 || area_.onDisplay().height <= 0) return area_.blank();
  if (!read(*image_) || connection_.lost()) return std::nullopt;
  return area_.frame(*image_);
}

bool X11DisplayGrabber::reclip() {
  if (!area_.reclip(connection_.display())) return false;
  const PixelRect& inside = area_.onDisplay();
  if (inside.width > 0 && inside.height > 0) {
    image_ = std::make_unique<X11ShmImage>(connection_.display(), inside.width, inside.height);
  }
  return true;
}

bool X11DisplayGrabber::read(X11ShmImage& image) {
  return image.read(connection_.root(), area_.onDisplay().x, area_.onDisplay().y);
}

}  // namespace vorlet
