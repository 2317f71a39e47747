#include "platform/linux/x11/X11SharedConnection.hpp"

namespace vorlet {

X11Connection* X11SharedConnection::get() {
  std::call_once(openOnce_, [this] { connection_ = X11Connection::open(displayName_ ? displayName_->c_str() : nullptr); });
  return connection_.get();
}

}  // namespace vorlet
