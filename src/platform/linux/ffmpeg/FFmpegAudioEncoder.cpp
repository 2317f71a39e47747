/*
 * Encodes PCM sample buffers into the AAC track of an FFmpegMovieFile. The timeline and
 * AudioClockFollower place each buffer, which may mean silence first, a trimmed start or a new
 * rate correction. The buffer is then resampled into a planar float FIFO, and each full encoder
 * frame is cut from it, stamped with its track position and written as a packet. open must come
 * before encode, and finish ends the track at the movie's end.
 */
#include "platform/linux/ffmpeg/FFmpegAudioEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/linux/ffmpeg/FFmpegMovieFile.hpp"
#include "platform/linux/ffmpeg/MovieTimeline.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace vorlet {

namespace {

// The resampler's compensation is given as extra samples over this many
// seconds of output: fine enough for a ppm-level rate, renewed at every
// buffer so it never runs out.
constexpr int kCompensationSeconds = 10;

// Only S16 is told apart: every other format counts as 4-byte float samples.
int bytesPerSample(SampleFormat format) { return format == SampleFormat::S16 ? 2 : 4; }

AVSampleFormat avFormatOf(SampleFormat format) {
  return format == SampleFormat::S16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
}

// Rejects empty or implausible buffers and those whose bytes cannot hold frameCount interleaved
// frames; for example, 480 stereo S16 frames need 1920 bytes.
bool isUsable(const AudioData& audio) {
  if (audio.frameCount <= 0 || audio.sampleRate <= 0 || audio.channels <= 0 || audio.channels > 16) return false;
  size_t needed = static_cast<size_t>(audio.frameCount) * static_cast<size_t>(audio.channels) *
                  static_cast<size_t>(bytesPerSample(audio.format));
  return audio.bytes.size() >= needed;
}

// A rate that is not finite or lies outside 8000..192000 Hz falls back to 48000; others are
// rounded, so 44100.4 gives 44100 and 4000 gives 48000.
int rateOf(double sampleRate) {
  return std::isfinite(sampleRate) && sampleRate >= 8000 && sampleRate <= 192000
             ? static_cast<int>(std::lround(sampleRate))
             : 48000;
}

}  // namespace

// An explicit positive bit rate is returned as it stands. Otherwise the quality scales per channel
// with integer division: quality 64 in stereo gives 2 × (32000 + 4096000 / 127) = 2 × 64251 =
// 128502 b/s.
int64_t FFmpegAudioEncoder::bitRateFor(const AudioOutputSettings& settings) {
  int channels = std::clamp(settings.channels, 1, 8);
  if (settings.bitRate && *settings.bitRate > 0) return *settings.bitRate;
  // Quality 0..127 maps to 32..96 kb/s per channel: 96 ("high") gives about
  // 160 kb/s for stereo.
  int quality = std::clamp(settings.audioQuality.value_or(64), 0, 127);
  return static_cast<int64_t>(channels) * (32000 + 64000 * quality / 127);
}

FFmpegAudioEncoder::FFmpegAudioEncoder(const AudioOutputSettings& settings, std::shared_ptr<MovieTimeline> timeline)
    : sampleRate_(rateOf(settings.sampleRate)),
      channels_(std::clamp(settings.channels, 1, 8)),
      bitRate_(bitRateFor(settings)),
      timeline_(std::move(timeline)),
      follower_(sampleRate_) {}

// encode and finish return at once while codec_ is unset, so this must run first. The time base of
// one sample makes track positions and packet stamps share a unit.
void FFmpegAudioEncoder::open(FFmpegMovieFile& file) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw std::runtime_error("The AAC encoder is not available");
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw std::runtime_error("Cannot allocate the AAC encoder");
  codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec_->sample_rate = sampleRate_;
  av_channel_layout_default(&codec_->ch_layout, channels_);
  codec_->bit_rate = bitRate_;
  codec_->time_base = AVRational{1, sampleRate_};
  if (file.needsGlobalHeader()) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(codec_.get(), codec, nullptr);
  if (r < 0) throw std::runtime_error("Cannot open the AAC encoder: " + ffmpegErrorText(r));
  streamIndex_ = file.addStream(codec_.get());
  file_ = &file;
  fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, codec_->frame_size * 4));
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!fifo_ || !frame_ || !packet_) throw std::runtime_error("Out of memory");
}

bool FFmpegAudioEncoder::matchesResampler(const AudioData& audio) const {
  return resampler_ && audio.format == inFormat_ && audio.sampleRate == inRate_ && audio.channels == inChannels_;
}

// Builds a resampler from the buffer's interleaved format and rate to the track's planar float
// layout, replacing any earlier one.
void FFmpegAudioEncoder::configureResampler(const AudioData& audio) {
  // What the old resampler still holds belongs before the new format.
  if (resampler_) resample(nullptr, 0);
  AVChannelLayout inLayout{};
  av_channel_layout_default(&inLayout, audio.channels);
  SwrContext* swr = nullptr;
  int r = swr_alloc_set_opts2(&swr, &codec_->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate_, &inLayout,
                              avFormatOf(audio.format), audio.sampleRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  resampler_.reset(swr);
  // Always a real resampler, even at equal rates, so its rate can follow the
  // source's clock (compensation would otherwise re-initialise it).
  if (r >= 0) r = av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
  if (r < 0 || (r = swr_init(swr)) < 0) {
    resampler_.reset();
    throw std::runtime_error("Cannot convert audio of this format: " + ffmpegErrorText(r));
  }
  inFormat_ = audio.format;
  inRate_ = audio.sampleRate;
  inChannels_ = audio.channels;
  // A new context starts without compensation, so setCorrection must not skip its next call as
  // unchanged.
  correctionDelta_ = 0;
}

// The correction becomes extra output samples over ten seconds of output: 0.001 at 48000 Hz gives
// 480 samples over 480000. The resampler is called only when that whole number changes.
void FFmpegAudioEncoder::setCorrection(double correction) {
  const int distance = kCompensationSeconds * sampleRate_;
  const int delta = static_cast<int>(std::lround(correction * distance));
  if (delta == correctionDelta_) return;
  int r = swr_set_compensation(resampler_.get(), delta, distance);
  if (r < 0) throw std::runtime_error("Audio conversion failed: " + ffmpegErrorText(r));
  correctionDelta_ = delta;
}

void FFmpegAudioEncoder::resample(const uint8_t* data, int64_t count) {
  bool drain = !data && count == 0;
  if (!data && !drain) {
    size_t bytes = static_cast<size_t>(count) * inChannels_ * bytesPerSample(inFormat_);
    if (silence_.size() < bytes) silence_.assign(bytes, 0);  // zero is silence for S16 and F32
    data = silence_.data();
  }
  // swr_get_out_samples allows for the samples the resampler still holds, so the buffers take the
  // whole output; when it reports no room, nothing is converted.
  int capacity = swr_get_out_samples(resampler_.get(), static_cast<int>(count));
  if (capacity <= 0) return;
  converted_.resize(static_cast<size_t>(channels_));
  uint8_t* out[16];
  for (int c = 0; c < channels_; c++) {
    if (converted_[c].size() < static_cast<size_t>(capacity)) converted_[c].resize(capacity);
    out[c] = reinterpret_cast<uint8_t*>(converted_[c].data());
  }
  const uint8_t* in[1] = {data};
  int got = swr_convert(resampler_.get(), out, capacity, drain ? nullptr : in, static_cast<int>(count));
  if (got < 0) throw std::runtime_error("Audio conversion failed: " + ffmpegErrorText(got));
  if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out), got) < got) {
    throw std::runtime_error("Out of memory");
  }
}

// Track samples become input frames: 96000 track samples at 48000 Hz from a 44100 Hz source give
// 88200 frames, fed as two pieces of 44100. The silence goes through the resampler, so the
// correction and the resampler's delay apply to it as to sound.
void FFmpegAudioEncoder::fillSilence(int64_t trackSamples) {
  // A second at a time, encoded as it goes, so a long stall does not pile up.
  int64_t input = trackSamples * inRate_ / sampleRate_;
  while (input > 0) {
    const int64_t piece = std::min<int64_t>(input, inRate_);
    resample(nullptr, piece);
    encodeFifo(false);
    input -= piece;
  }
}

// Where the next input sample would land: the FIFO's start, plus what the FIFO queues, plus the
// resampler's delay in output samples. It needs fifoStart_ to be set.
int64_t FFmpegAudioEncoder::nextPosition() const {
  int64_t pending = resampler_ ? swr_get_delay(resampler_.get(), sampleRate_) : 0;
  return *fifoStart_ + av_audio_fifo_size(fifo_.get()) + pending;
}

void FFmpegAudioEncoder::encode(const SampleBuffer& sample) {
  if (!codec_ || ended_ || !sample.audio || !isUsable(*sample.audio)) return;
  if (!sample.presentationTimeStamp.isValid()) return;
  // The buffer's stamp as a track position in output samples; a stamp the timeline gives no offset
  // for is dropped.
  const std::optional<int64_t> offset = timeline_->offsetOf(sample.presentationTimeStamp, sampleRate_);
  if (!offset) return;
  const AudioData& audio = *sample.audio;
  int64_t position = *offset;
  const int frameBytes = audio.channels * bytesPerSample(audio.format);
  const uint8_t* data = audio.bytes.data();
  int64_t count = audio.frameCount;
  // Drops input frames worth a number of output samples, rounded up and capped at what the buffer
  // holds: 10 output samples at 48000 Hz of a 44100 Hz source drop ceil(9.19) = 10 frames.
  auto skipInput = [&](int64_t outputSamples) {
    int64_t skip = (outputSamples * audio.sampleRate + sampleRate_ - 1) / sampleRate_;
    skip = std::min(skip, count);
    data += skip * frameBytes;
    count -= skip;
  };

  // Done before the placement, since a change of format drains the old resampler into the FIFO and
  // so moves nextPosition.
  if (!matchesResampler(audio)) configureResampler(audio);
  // The buffer's stamp and length in track samples.
  const double length = static_cast<double>(count) * sampleRate_ / audio.sampleRate;
  if (!fifoStart_) {
    follower_.start(static_cast<double>(position), length);
    // Audio from before the session start is cut off.
    if (position < 0) {
      skipInput(-position);
      position = 0;
    }
    // A buffer lying wholly before the start leaves fifoStart_ unset, so the next buffer is taken
    // as the first again and restarts the follower.
    if (count == 0) return;
    fifoStart_ = position;
  } else {
    const AudioClockFollower::Placement placement =
        follower_.place(static_cast<double>(position), length, nextPosition());
    // A hole (a stalled source, lost buffers): exactly that much silence.
    if (placement.silence > 0) fillSilence(placement.silence);
    // Sound the track already holds.
    if (placement.skip > 0) skipInput(placement.skip);
    setCorrection(placement.correction);
    if (count == 0) return;
  }
  resample(data, count);
  encodeFifo(false);
}

// Cuts frames of frame_size from the FIFO; with final set, the remainder goes out as one short
// frame. Samples at or past the timeline's end are discarded.
void FFmpegAudioEncoder::encodeFifo(bool final) {
  if (!fifoStart_) return;
  const std::optional<int64_t> endPosition = timeline_->endOffset(sampleRate_);
  const int frameSize = codec_->frame_size > 0 ? codec_->frame_size : 1024;
  while (true) {
    int available = av_audio_fifo_size(fifo_.get());
    if (available == 0 || (!final && available < frameSize)) return;
    int n = std::min(available, frameSize);
    if (ended_) n = 0;
    // For example, with end 1000, fifoStart_ 900 and a frame of 1024, only 100 samples go out, and
    // that short frame ends the track.
    if (endPosition) n = static_cast<int>(std::clamp<int64_t>(*endPosition - *fifoStart_, 0, n));
    if (n == 0) {
      // Past the end of the session.
      av_audio_fifo_drain(fifo_.get(), available);
      *fifoStart_ += available;
      return;
    }
    frame_->nb_samples = n;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate_;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::runtime_error("Out of memory");
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), n);
    frame_->pts = *fifoStart_;
    *fifoStart_ += n;
    // FFmpeg's encoders take a frame shorter than frame_size only as the last one, so any samples
    // that come after it are dropped.
    if (n < frameSize) ended_ = true;
    sendFrame(frame_.get());
    av_frame_unref(frame_.get());
  }
}

// A null frame flushes the encoder; AVERROR_EOF is tolerated so that a frame sent after the flush
// does not throw. Every packet the encoder has ready is written.
void FFmpegAudioEncoder::sendFrame(AVFrame* frame) {
  int r = avcodec_send_frame(codec_.get(), frame);
  if (r < 0 && r != AVERROR_EOF) throw std::runtime_error("AAC encoding failed: " + ffmpegErrorText(r));
  while (true) {
    r = avcodec_receive_packet(codec_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) throw std::runtime_error("AAC encoding failed: " + ffmpegErrorText(r));
    file_->writePacket(streamIndex_, packet_.get(), codec_->time_base);
    av_packet_unref(packet_.get());
  }
}

// The order matters: the resampler's tail enters the FIFO before padToEnd measures it, and the
// last FIFO frame goes out before the encoder is flushed.
void FFmpegAudioEncoder::finish() {
  if (!codec_) return;
  if (resampler_ && !ended_) resample(nullptr, 0);
  padToEnd();
  encodeFifo(true);
  sendFrame(nullptr);
}

void FFmpegAudioEncoder::padToEnd() {
  // The track covers the movie to its end, also when its source delivered
  // nothing (or nothing more) for that time: a movie asked to carry the
  // sound has its track, silent where there was none.
  const std::optional<int64_t> end = timeline_->endOffset(sampleRate_);
  if (ended_ || !end || *end <= 0) return;
  // When no sound came at all, the track starts at the movie's start.
  if (!fifoStart_) fifoStart_ = 0;
  int64_t missing = *end - (*fifoStart_ + av_audio_fifo_size(fifo_.get()));
  std::vector<float> zeros;
  while (missing > 0) {
    const int piece = static_cast<int>(std::min<int64_t>(missing, sampleRate_));
    zeros.assign(static_cast<size_t>(piece), 0.0f);
    void* planes[8];
    for (int c = 0; c < channels_; c++) planes[c] = zeros.data();
    if (av_audio_fifo_write(fifo_.get(), planes, piece) < piece) throw std::runtime_error("Out of memory");
    encodeFifo(false);
    missing -= piece;
  }
}

}  // namespace vorlet
