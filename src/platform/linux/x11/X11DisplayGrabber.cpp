#include "platform/linux/x11/X11DisplayGrabber.hpp"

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
      image_(connection_.display(), area_.onDisplay().width, area_.onDisplay().height) {
  // Never a black movie called a recording.
  if (auto why = X11ScreenSource::whyNotRecordable(connection_.display(), connection_.root())) {
    throw std::runtime_error(*why);
  }
  XSync(connection_.display(), False);
}

bool X11DisplayGrabber::takeChanges() {
  if (connection_.lost()) return false;
  bool changed = std::exchange(firstPoll_, false);
  const auto onDamage = [&](const XDamageNotifyEvent& damage) { changed |= area_.touchedBy(damage, connection_.root()); };
  if (!connection_.readEvents(onDamage, [&](const XEvent& event) { changed |= noteEvent(event); })) return false;
  changed |= afterEvents();
  if (connection_.lost()) return false;
  connection_.clearReportedDamage();  // before the grab
  return changed;
}

std::optional<GrabbedPixels> X11DisplayGrabber::grab() {
  if (connection_.lost() || !read(image_) || connection_.lost()) return std::nullopt;
  return area_.frame(image_);
}

bool X11DisplayGrabber::read(X11ShmImage& image) {
  return image.read(connection_.root(), area_.onDisplay().x, area_.onDisplay().y);
}

}  // namespace vorlet
