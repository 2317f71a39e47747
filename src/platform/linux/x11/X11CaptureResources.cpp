/*
 * RAII holders for a DAMAGE object and a Composite redirection on a capture connection: each makes
 * its server request when built and undoes it when destroyed, skipping the undo once the
 * connection is lost.
 */
#include "platform/linux/x11/X11CaptureResources.hpp"

#include <X11/extensions/Xcomposite.h>

namespace vorlet {

// Only a reference to the connection is kept, so the connection must outlive the damage object.
X11Damage::X11Damage(const X11CaptureConnection& connection, Drawable drawable, int reportLevel)
    : connection_(connection), damage_(XDamageCreate(connection.display(), drawable, reportLevel)) {}

X11Damage::~X11Damage() {
  // An error (the window went with its damage) is ignored outside a trap.
  if (!connection_.lost()) XDamageDestroy(connection_.display(), damage_);
}

X11Redirection::X11Redirection(const X11CaptureConnection& connection, Window window, Scope scope)
    : connection_(connection), window_(window), scope_(scope) {
  if (scope_ == Scope::window) {
    XCompositeRedirectWindow(connection_.display(), window_, CompositeRedirectAutomatic);
  } else {
    XCompositeRedirectSubwindows(connection_.display(), window_, CompositeRedirectAutomatic);
  }
}

X11Redirection::~X11Redirection() {
  if (connection_.lost()) return;
  if (scope_ == Scope::window) {
    XCompositeUnredirectWindow(connection_.display(), window_, CompositeRedirectAutomatic);
  } else {
    XCompositeUnredirectSubwindows(connection_.display(), window_, CompositeRedirectAutomatic);
  }
}

}  // namespace vorlet
