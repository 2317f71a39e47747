/*
 * Serializes every use of the owned portal object behind one mutex, so streams can share it.
 */
#include "platform/linux/wayland/ScreenCastSession.hpp"

namespace vorlet {

int ScreenCastSession::openPipeWireRemote() {
  MutexLock lock(mutex_);
  return portal_->openPipeWireRemote();
}

bool ScreenCastSession::closed() {
  MutexLock lock(mutex_);
  return portal_->closed();
}

}  // namespace vorlet
