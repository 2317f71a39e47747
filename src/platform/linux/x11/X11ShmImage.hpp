#pragma once
// Linux-only: a grab buffer in shared memory.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

namespace vorlet {

// A 24-bit ZPixmap image the X server fills through MIT-SHM, falling back to
// plain XGetImage when the extension is missing or the segment cannot be
// attached (a remote server, say).
class X11ShmImage {
 public:
  X11ShmImage(Display* display, int width, int height);
  ~X11ShmImage();
  X11ShmImage(const X11ShmImage&) = delete;
  X11ShmImage& operator=(const X11ShmImage&) = delete;

  // Reads width x height pixels of `drawable` at (x, y). False on an X error
  // (the drawable is gone or the area lies outside it).
  bool read(Drawable drawable, int x, int y);

  int width() const { return width_; }
  int height() const { return height_; }
  // BGRX rows, top to bottom; valid after a successful read().
  const uint8_t* pixels() const;
  // The same rows, to be drawn over by the caller.
  uint8_t* pixels();
  int stride() const;

 private:
  Display* display_;
  const int width_;
  const int height_;
  XShmSegmentInfo segment_{};
  XImage* shmImage_ = nullptr;
  XImage* plainImage_ = nullptr;  // fallback path
};

}  // namespace vorlet
