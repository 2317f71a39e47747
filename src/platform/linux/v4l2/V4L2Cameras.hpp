#pragma once
#include <string>
#include <vector>

namespace vorlet {

struct V4L2Camera {
  std::string path;      // /dev/videoN
  std::string uniqueID;  // by-id link name, else "<bus info>:<card>"
  std::string card;
  bool onUsb = false;
  bool hasSoundFunction = false;  // its USB device also captures sound
};

// The V4L2 video-capture nodes present now, in node-number order.
std::vector<V4L2Camera> listV4L2Cameras();

}  // namespace vorlet
