#include "platform/linux/x11/X11EventConnection.hpp"

namespace vorlet {

X11EventConnection::Registration::~Registration() { owner_->remove(id_); }

X11EventConnection::~X11EventConnection() {
  std::unique_ptr<X11EventThread> reader;
  {
    MutexLock lock(readerMutex_);
    reader = std::move(reader_);
  }
  reader.reset();  // joins the reader before the connection closes
}

std::unique_ptr<X11EventConnection::Registration> X11EventConnection::add(Handler handler) {
  X11Connection* connection = connection_.get();
  if (!connection) return nullptr;
  auto self = shared_from_this();
  uint64_t id = 0;
  {
    MutexLock lock(handlersMutex_);
    id = nextId_++;
    handlers_.emplace(id, std::move(handler));
  }
  {
    // An agent that watches nothing never starts a thread for it.
    MutexLock lock(readerMutex_);
    if (!reader_) {
      reader_ = std::make_unique<X11EventThread>(*connection, [this](XEvent& event) { dispatch(event); });
    } else {
      // Whatever the caller's requests read while it set up its events.
      reader_->wake();
    }
  }
  return std::unique_ptr<Registration>(new Registration(std::move(self), id));
}

void X11EventConnection::dispatch(XEvent& event) {
  MutexLock lock(handlersMutex_);
  for (auto& [id, handler] : handlers_) handler(event);
}

void X11EventConnection::remove(uint64_t id) {
  MutexLock lock(handlersMutex_);
  handlers_.erase(id);
}

}  // namespace vorlet
