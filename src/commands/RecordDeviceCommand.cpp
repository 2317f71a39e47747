#include "commands/RecordDeviceCommand.hpp"

#include <algorithm>
#include <memory>

#include "commands/GetMobileDevicesCommand.hpp"
#include "commands/RecordingNames.hpp"
#include "commands/RecordingOrders.hpp"
#include "io/OutputFolder.hpp"
#include "platform/Application.hpp"
#include "platform/MediaTime.hpp"
#include "recorder/CameraRecorderManager.hpp"
#include "recorder/DeviceRecorderManager.hpp"
#include "records/RecordingMetadata.hpp"

namespace vorlet {

RecordDeviceCommand::RecordDeviceCommand(Platform& platform, std::string outputPath, std::string deviceId,
                                         std::string recordKind, std::optional<std::string> camera,
                                         std::optional<std::string> microphone)
    : platform_(platform),
      io_(stdin, stdout, stopOrderOf(platform.terminationSignals)),
      outputPath_(std::move(outputPath)),
      deviceId_(std::move(deviceId)),
      recordKind_(std::move(recordKind)),
      camera_(std::move(camera)),
      microphone_(std::move(microphone)) {}

void RecordDeviceCommand::main() {
  checkOutputPath(outputPath_);
  checkDeviceName("deviceId", deviceId_);
  checkDeviceName("camera", camera_);
  checkDeviceName("microphone", microphone_);
  // From here on a termination signal stops the recording in order.
  TerminationSignals::Recording recording(platform_.terminationSignals.get());
  std::vector<Device> devices = GetMobileDevicesCommand::getMobileDevices(platform_);
  auto device = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == deviceId_; });
  if (device == devices.end()) throw DeviceNotFoundError(deviceId_);
  const std::string deviceName = device->name;
  // Every file goes into this one folder.
  auto folder = std::make_shared<OutputFolder>(outputPath_);
  checkOutputFolder(*folder, camera_.has_value(), false);
  // Declared before the recorders, so it runs after they let go of their files.
  CreatedFilesGuard takeBackOnFailure(*folder);

  // With a camera the microphone goes into camera.mov, not video.mov.
  DeviceRecorderManager deviceRecorder(platform_, folder, deviceId_,
                                       camera_ ? std::nullopt : microphone_);
  std::unique_ptr<CameraRecorderManager> cameraRecorder;
  if (camera_) cameraRecorder = std::make_unique<CameraRecorderManager>(platform_, folder, *camera_, microphone_);

  deviceRecorder.warmup();
  if (cameraRecorder) cameraRecorder->warmup();
  io_.write(RecordReadyMessage{});

  // The end of input before "start" abandons the recording like "stop".
  if (nextStartOrStop(io_) == RecordingOrder::stop) {
    deviceRecorder.cancel();
    if (cameraRecorder) cameraRecorder->cancel();
    folder->checkStillInPlace();
    io_.write(RecordFinishMessage{});
    return;
  }

  // The camera starts after the device, so camera.mov never begins first.
  deviceRecorder.start();
  if (cameraRecorder) cameraRecorder->start();
  io_.write(RecordStartMessage{});
  const double startTimestamp = wallClockSeconds();
  takeBackOnFailure.keep();

  // A repeated "start" is answered again; the recording and its start time
  // go on unchanged. The end of input completes the recording like "stop".
  while (nextStartOrStop(io_) == RecordingOrder::start) io_.write(RecordStartMessage{});

  deviceRecorder.stop();
  if (cameraRecorder) cameraRecorder->stop();
  // Files written into a folder that is gone are lost: no "finish" for them.
  folder->checkStillInPlace();

  DeviceRecorderMeta meta;
  meta.startTimestamp = startTimestamp;
  meta.startUptime = deviceRecorder.startUptime().value_or(0);
  meta.endUptime = deviceRecorder.endUptime().value_or(0);
  meta.deviceId = deviceId_;
  meta.deviceName = deviceName;
  if (cameraRecorder) {
    meta.cameraStartUptime = cameraRecorder->startUptime();
    meta.cameraEndUptime = cameraRecorder->endUptime();
  }
  meta.recordArea = deviceRecorder.recordArea().value_or(RecordArea{});
  meta.recordKind = recordKind_;
  meta.hasAudio = !camera_ && microphone_.has_value();
  meta.hasCamera = camera_.has_value();
  meta.platform = kMetadataPlatform;
  writeMetadata(*folder, meta);
  io_.write(RecordFinishMessage{});
}

void RecordDeviceCommand::run(Platform& platform, std::string outputPath, std::string deviceId,
                              std::string recordKind, std::optional<std::string> camera,
                              std::optional<std::string> microphone) {
  auto command = std::make_shared<RecordDeviceCommand>(platform, std::move(outputPath), std::move(deviceId),
                                                       std::move(recordKind), std::move(camera),
                                                       std::move(microphone));
  platform.application->runTaskThenExit([command] {
    try {
      command->main();
    } catch (const std::exception& error) {
      command->io_.write(ErrorMessage{ErrorMessage::kTag, error.what()});
    }
  });
}

}  // namespace vorlet
