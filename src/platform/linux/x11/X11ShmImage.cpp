#include "platform/linux/x11/X11ShmImage.hpp"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

X11ShmImage::X11ShmImage(Display* display, int width, int height)
    : display_(display), width_(width), height_(height) {
  if (!XShmQueryExtension(display_)) return;
  const int screen = DefaultScreen(display_);
  shmImage_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                              nullptr, &segment_, width_, height_);
  if (!shmImage_) return;
  segment_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * height_, IPC_CREAT | 0600);
  if (segment_.shmid < 0) {
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    return;
  }
  segment_.shmaddr = shmImage_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
  segment_.readOnly = False;
  bool attached = false;
  if (segment_.shmaddr != reinterpret_cast<char*>(-1)) {
    X11ErrorTrap trap(display_);
    attached = XShmAttach(display_, &segment_) && trap.errorCode() == 0;
  }
  // Marked for removal now, so the segment goes away with its last user.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    if (segment_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
  }
}

X11ShmImage::~X11ShmImage() {
  if (shmImage_) {
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
  }
  if (plainImage_) XDestroyImage(plainImage_);
}

bool X11ShmImage::read(Drawable drawable, int x, int y) {
  X11ErrorTrap trap(display_);
  // Only 32-bit pixels are BGRX; other depths are not captured.
  if (shmImage_) {
    return shmImage_->bits_per_pixel == 32 && XShmGetImage(display_, drawable, shmImage_, x, y, AllPlanes) &&
           trap.errorCode() == 0;
  }
  if (plainImage_) {
    XDestroyImage(plainImage_);
    plainImage_ = nullptr;
  }
  plainImage_ = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                          AllPlanes, ZPixmap);
  return plainImage_ != nullptr && trap.errorCode() == 0 && plainImage_->bits_per_pixel == 32;
}

const uint8_t* X11ShmImage::pixels() const {
  const XImage* image = shmImage_ ? shmImage_ : plainImage_;
  return image ? reinterpret_cast<const uint8_t*>(image->data) : nullptr;
}

uint8_t* X11ShmImage::pixels() {
  XImage* image = shmImage_ ? shmImage_ : plainImage_;
  return image ? reinterpret_cast<uint8_t*>(image->data) : nullptr;
}

int X11ShmImage::stride() const {
  const XImage* image = shmImage_ ? shmImage_ : plainImage_;
  return image ? image->bytes_per_line : 0;
}

}  // namespace vorlet
