#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/MovieWriter.hpp"
#include "platform/linux/ffmpeg/AudioClockFollower.hpp"
#include "platform/linux/ffmpeg/FFmpegHandles.hpp"
#include "platform/linux/ffmpeg/FFmpegTrackEncoder.hpp"

namespace vorlet {

// AAC (FFmpeg's native encoder) audio track. Any PCM input is resampled to
// the track's rate and channel count; the encoder's fixed frame size is fed
// from a sample FIFO. The track follows the buffers' presentation times:
// the source's clock rate is followed by resampling a little faster or
// slower, holes are filled with silence, overlaps trimmed
// (AudioClockFollower). The track spans the movie from its start to its
// end, silent where no sound came.
class FFmpegAudioEncoder : public FFmpegTrackEncoder {
 public:
  FFmpegAudioEncoder(const AudioOutputSettings& settings, std::shared_ptr<MovieTimeline> timeline);
  void open(FFmpegMovieFile& file) override;
  void encode(const SampleBuffer& sample) override;
  void finish() override;

  // The bit rate the settings ask for, in bits per second.
  static int64_t bitRateFor(const AudioOutputSettings& settings);

 private:
  bool matchesResampler(const AudioData& audio) const;
  void configureResampler(const AudioData& audio);
  // Resamples `count` input frames (nullptr: silence; count 0 with nullptr
  // drains the resampler) into the FIFO.
  void resample(const uint8_t* data, int64_t count);
  void fillSilence(int64_t trackSamples);
  // Silence from the last sample up to the movie's end.
  void padToEnd();
  int64_t nextPosition() const;
  // Resamples `correction` faster (more output samples) from now on.
  void setCorrection(double correction);
  void encodeFifo(bool final);
  void sendFrame(AVFrame* frame);

  const int sampleRate_;
  const int channels_;
  const int64_t bitRate_;
  const std::shared_ptr<MovieTimeline> timeline_;
  FFmpegMovieFile* file_ = nullptr;
  int streamIndex_ = -1;
  CodecContextPtr codec_;
  SwrPtr resampler_;
  SampleFormat inFormat_ = SampleFormat::S16;
  int inRate_ = 0;
  int inChannels_ = 0;
  AudioFifoPtr fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::vector<float>> converted_;
  std::vector<uint8_t> silence_;
  // Track position (in output samples) of the FIFO's first sample; absent
  // until the first sample is placed.
  std::optional<int64_t> fifoStart_;
  AudioClockFollower follower_;
  int correctionDelta_ = 0;  // the resampler's compensation now, in samples per kCompensationSeconds
  bool ended_ = false;  // a short last frame went out; nothing may follow
};

}  // namespace vorlet
