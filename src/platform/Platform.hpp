#pragma once
#include <memory>

#include "platform/AppIcons.hpp"
#include "platform/Application.hpp"
#include "platform/CaptureDevices.hpp"
#include "platform/CaptureStream.hpp"
#include "platform/InputMonitor.hpp"
#include "platform/MovieWriter.hpp"
#include "platform/Permissions.hpp"
#include "platform/Screens.hpp"
#include "platform/TerminationSignals.hpp"
#include "platform/WindowImages.hpp"
#include "platform/WindowList.hpp"

namespace vorlet {

// The operating-system services the agent uses, built once by main and
// passed down. A platform may leave out a service it lacks; every user
// checks. Display services may also be there and find no display at their
// first use: they then answer as their interfaces say (an empty screen list,
// no window list, no image).
struct Platform {
  std::shared_ptr<Application> application;
  std::shared_ptr<Screens> screens;
  std::shared_ptr<WindowList> windowList;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<InputMonitor> inputMonitor;
  std::shared_ptr<ShareableContent> shareableContent;
  std::shared_ptr<CaptureStreams> captureStreams;
  std::shared_ptr<WindowImages> windowImages;
  std::shared_ptr<ImageEncoder> imageEncoder;
  std::shared_ptr<CaptureDevices> captureDevices;
  std::shared_ptr<MovieWriters> movieWriters;
  std::shared_ptr<Permissions> permissions;
  std::shared_ptr<AppIcons> appIcons;
  // Set by main for the agent process; absent elsewhere (tests).
  std::shared_ptr<TerminationSignals> terminationSignals;
};

// The platform of this process: the Linux services (and, in the test build,
// synthetic capture devices beside the real ones).
std::shared_ptr<Platform> makeProcessPlatform();

}  // namespace vorlet
