// The real movie writer, fed through the bridge, checked with ffprobe/ffmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.hpp"
#include "base/Tasks.hpp"
#include "platform/linux/ffmpeg/FFmpegMovieWriter.hpp"
#include "recorder/RecordingDataDelegate.hpp"
#include "recorder/RecordingSessionState.hpp"

using namespace vorlet;
namespace fs = std::filesystem;

namespace {

// Capture-clock origin of the synthetic recordings (seconds since boot).
constexpr double kT0 = 1000.0;

// Runs `command` through the shell and returns its whole stdout, read in 64 KiB pieces. Stderr is
// not captured unless the command redirects it. If popen fails, the result is empty and `status`
// is left untouched; otherwise `status` gets pclose's wait status, which is zero on a clean exit.
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

nlohmann::json probe(const std::string& file) {
  // The file name goes inside single quotes in the shell command.
  std::string out = run("ffprobe -v error -show_entries "
                        "stream=index,codec_type,codec_name,profile,width,height,sample_rate,channels,start_time,"
                        "duration:format=duration -of json '" +
                        file + "'");
  // Parsing without exceptions yields a discarded value on bad output, which callers check with
  // is_discarded().
  return nlohmann::json::parse(out, nullptr, false);
}

// ffprobe's JSON gives some numbers, such as durations and sample rates, as strings, so both forms
// are accepted. A missing key returns NaN, which makes any EXPECT_NEAR against it fail.
double number(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return std::nan("");
  return j[key].is_string() ? std::stod(j[key].get<std::string>()) : j[key].get<double>();
}

// Decodes the whole file; returns ffmpeg's complaints (empty when clean).
std::string decodeErrors(const std::string& file) {
  int status = 0;
  std::string out = run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
  // A non-zero exit with no output still yields a non-empty message, so comparing against ""
  // fails.
  if (status != 0 && out.empty()) out = "ffmpeg exited with " + std::to_string(status);
  return out;
}

// The first video frame as packed RGB.
std::vector<uint8_t> firstFrameRgb(const std::string& file) {
  std::string out =
      run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0 -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// The kinds of the file's top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::string& file) {
  // Each box starts with a 32-bit big-endian size and a four-character type. A size of 1 means a
  // 64-bit size follows, making the header 16 bytes. For example, size 24 with type "ftyp" skips
  // the next 16 bytes.
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> kinds;
  uint8_t header[16];
  while (in.read(reinterpret_cast<char*>(header), 8)) {
    uint64_t size = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
    uint64_t headerSize = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; i++) size = (size << 8) | header[i];
      headerSize = 16;
    }
    kinds.emplace_back(reinterpret_cast<char*>(header + 4), 4);
    // A size smaller than its header, including 0 (a box running to the end of the file), ends the
    // walk after the type is recorded.
    if (size < headerSize) break;
    in.seekg(static_cast<std::streamoff>(size - headerSize), std::ios::cur);
  }
  return kinds;
}

// Presentation times of the video track's key frames.
std::vector<double> keyFrameTimes(const std::string& file) {
  // With -skip_frame nokey only key frames are decoded, and csv=p=0 prints one bare pts_time per
  // line.
  std::string out = run("ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time "
                        "-of csv=p=0 '" + file + "'");
  std::vector<double> times;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  return times;
}

// Waits until the file holds more than its header: the first fragment.
bool waitForFirstFragment(const std::string& file) {
  // Polls every 5 ms for up to 10 s. When file_size fails it sets the error code and returns its
  // error value, so the !ignored test keeps that value from counting as "more than 100 bytes".
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code ignored;
    if (fs::file_size(file, ignored) > 100 && !ignored) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct TempDir : TempFolder {
  TempDir() : TempFolder("vorlet-movie") {}
};

MediaTime at(double seconds) { return MediaTime::fromSeconds(seconds); }

// A frame with a bar that moves with the frame number.
std::shared_ptr<VideoFrame> patternFrame(PixelFormat format, int width, int height, int index) {
  auto frame = VideoFrame::allocate(format, width, height);
  // The bar's column is index × 7 mod width, so frame 10 puts it at x = 70. max(1, width) keeps
  // the modulo away from zero. The bar is 15 pixels wide (bar−7 to bar+7) at luma 235. Elsewhere a
  // diagonal ramp runs from 16 to 79.
  int bar = (index * 7) % std::max(1, width);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      bool on = std::abs(x - bar) < 8;
      uint8_t luma = on ? 235 : static_cast<uint8_t>(16 + (x + y) % 64);
      // I420 takes one luma byte per pixel in plane 0. Other formats are written as 4 bytes per
      // pixel, and only the third byte is raised to 255 on the bar.
      if (format == PixelFormat::I420) {
        frame->mutablePlane(0)[y * frame->strides[0] + x] = luma;
      } else {
        uint8_t* p = frame->mutablePlane(0) + y * frame->strides[0] + x * 4;
        p[0] = luma;
        p[1] = luma;
        p[2] = on ? 255 : luma;
        p[3] = 255;
      }
    }
  }
  if (format == PixelFormat::I420) {
    // Chroma planes are half size, rounded up (320x240 gives 160x120). They are filled with the
    // neutral value 128, so the picture is grey apart from the bar.
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int i = 1; i < 3; i++) {
      for (int y = 0; y < ch; y++) std::fill_n(frame->mutablePlane(i) + y * frame->strides[i], cw, uint8_t{128});
    }
  }
  return frame;
}

// Fills a BGRX frame column by column from a colour function.
template <typename ColourOf>
std::shared_ptr<VideoFrame> columnsFrame(int width, int height, ColourOf colourOf) {
  // BGRX stores blue, green, red and then 255 in the unused byte, so colourOf returns {r, g, b}.
  auto frame = VideoFrame::allocate(PixelFormat::BGRX, width, height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      auto [r, g, b] = colourOf(x, y);
      uint8_t* p = frame->mutablePlane(0) + y * frame->strides[0] + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return frame;
}

// The format description is built from the frame's own size, and `duration` is given in seconds.
SampleBuffer videoSample(std::shared_ptr<VideoFrame> frame, double pts, double duration) {
  SampleBuffer b;
  b.presentationTimeStamp = at(pts);
  b.duration = at(duration);
  b.video = std::move(frame);
  b.formatDescription = FormatDescription{FormatDescription::MediaType::video, b.video->width, b.video->height, 0, 0};
  return b;
}

struct AudioFormat {
  SampleFormat format;
  int rate;
  int channels;
};

// A 440 Hz sine at half amplitude, with the same value in every interleaved channel. The phase
// comes from `firstFrame`, so consecutive buffers continue the wave. S16 uses 2 bytes per sample,
// anything else a 4-byte float. The duration is the exact fraction frames/rate, for example
// 960/48000 = 20 ms.
SampleBuffer sineSample(const AudioFormat& f, int64_t firstFrame, int64_t frames, double pts) {
  auto audio = std::make_shared<AudioData>();
  audio->format = f.format;
  audio->sampleRate = f.rate;
  audio->channels = f.channels;
  audio->frameCount = frames;
  int bytes = f.format == SampleFormat::S16 ? 2 : 4;
  audio->bytes.resize(static_cast<size_t>(frames * f.channels * bytes));
  for (int64_t i = 0; i < frames; i++) {
    double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(firstFrame + i) / f.rate);
    for (int c = 0; c < f.channels; c++) {
      size_t at = static_cast<size_t>((i * f.channels + c) * bytes);
      if (f.format == SampleFormat::S16) {
        int16_t s = static_cast<int16_t>(v * 32767);
        std::memcpy(&audio->bytes[at], &s, 2);
      } else {
        float s = static_cast<float>(v);
        std::memcpy(&audio->bytes[at], &s, 4);
      }
    }
  }
  SampleBuffer b;
  b.presentationTimeStamp = at(pts);
  b.duration = MediaTime::make(frames, f.rate);
  b.audio = audio;
  return b;
}

// Waits (briefly) until the track can take a sample, so tests that want
// every sample in the movie do not race the encoder.
void whenReady(MovieWriterInput& input) {
  // Gives up after 10 s and returns anyway. The following append may then be refused.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!input.isReadyForMoreMediaData() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Returns true when the completion callback ran within 60 s, not when writing succeeded; callers
// check status() separately.
bool finish(MovieWriter& writer) {
  auto done = std::make_shared<OneShot<Unit>>();
  writer.finishWriting([done] { done->resume(Unit{}); });
  return done->wait(std::chrono::seconds(60)).has_value();
}

// One recording the way the recorders drive the writer: a timeline-owning
// video delegate, audio delegates let through after the first frame.
struct Recording {
  // Inputs are added before startWriting(). Every delegate shares `state`, and only the video
  // delegate gets `true` as its last argument. The tests expect the first video sample through it
  // to start the session.
  Recording(const std::string& path, const VideoOutputSettings& video, std::vector<AudioOutputSettings> audios) {
    writer = FFmpegMovieWriters().create(path);
    videoInput = writer->addVideoInput(video);
    videoInput->setExpectsMediaDataInRealTime(true);
    videoDelegate = std::make_shared<RecordingDataDelegate>("screen", videoInput, writer, state, true);
    for (auto& a : audios) {
      auto input = writer->addAudioInput(a);
      audioInputs.push_back(input);
      audioDelegates.push_back(std::make_shared<RecordingDataDelegate>("audio", input, writer, state, false));
    }
  }
  void video(const SampleBuffer& b) {
    whenReady(*videoInput);
    videoDelegate->onBuffer(b);
  }
  void audio(size_t track, const SampleBuffer& b) {
    whenReady(*audioInputs[track]);
    audioDelegates[track]->onBuffer(b);
  }
  // Stops the delegates, finishes the audio inputs and ends the session at the video delegate's
  // end stamp. That step is skipped when no video sample gave one. The video input is marked
  // finished only after finishWriting's callback has run.
  bool stopAndFinish() {
    videoDelegate->stop();
    for (size_t i = 0; i < audioDelegates.size(); i++) {
      audioDelegates[i]->stop();
      audioInputs[i]->markAsFinished();
    }
    if (auto end = videoDelegate->endPts()) writer->endSession(*end);
    bool completed = finish(*writer);
    videoInput->markAsFinished();
    return completed;
  }

  // One session state for all of this recording's delegates.
  std::shared_ptr<RecordingSessionState> state = std::make_shared<RecordingSessionState>();
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<MovieWriterInput> videoInput;
  std::shared_ptr<RecordingDataDelegate> videoDelegate;
  std::vector<std::shared_ptr<MovieWriterInput>> audioInputs;
  std::vector<std::shared_ptr<RecordingDataDelegate>> audioDelegates;
};

// Microphone tracks are configured by quality and system-audio tracks by bit rate. MovieTracks
// gives its first audio track the system-audio settings and any further track the microphone
// settings.
AudioOutputSettings microphoneSettings() {
  AudioOutputSettings s;
  s.audioQuality = 96;
  return s;
}

AudioOutputSettings systemAudioSettings() {
  AudioOutputSettings s;
  s.bitRate = 192000;
  return s;
}

}  // namespace

struct TrackCase {
  const char* name;
  PixelFormat pixels;
  std::vector<AudioFormat> audio;  // one track each
};

class MovieTracks : public testing::TestWithParam<TrackCase> {};

TEST_P(MovieTracks, WritesBaselineVideoAndAacInAddedOrder) {
  const TrackCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("video.mov");
  // The third field is aspectFill, off here, so the picture keeps its size.
  VideoOutputSettings video{320, 240, false};
  std::vector<AudioOutputSettings> audioSettings;
  for (size_t i = 0; i < c.audio.size(); i++) {
    audioSettings.push_back(i == 0 ? systemAudioSettings() : microphoneSettings());
  }
  Recording rec(path, video, audioSettings);
  ASSERT_TRUE(rec.writer->startWriting()) << rec.writer->errorDescription();
  rec.videoDelegate->start();

  const double frame = 1.0 / 30;
  const int frames = 60;
  rec.video(videoSample(patternFrame(c.pixels, 320, 240, 0), kT0, frame));
  // The first video sample must have started the session before the audio delegates are started.
  ASSERT_TRUE(rec.state->sessionStarted());
  for (auto& d : rec.audioDelegates) d->start();
  // Audio buffers of 20 ms; the first one starts 50 ms before the movie and
  // is cut at the start.
  std::vector<int64_t> audioSent(c.audio.size(), 0);
  // Audio is sent in 20 ms chunks (rate/50: 960 at 48 kHz, 882 at 44.1 kHz) from 50 ms before the
  // movie, up to each frame's time. At i = 1 (t = +33.3 ms), chunks starting at −50, −30, −10, +10
  // and +30 ms go out first. The ones before 0 reach the writer after the session started.
  for (int i = 1; i < frames; i++) {
    double t = kT0 + i * frame;
    for (size_t a = 0; a < c.audio.size(); a++) {
      const AudioFormat& f = c.audio[a];
      int64_t chunk = f.rate / 50;
      while (kT0 - 0.05 + static_cast<double>(audioSent[a]) / f.rate < t) {
        rec.audio(a, sineSample(f, audioSent[a], chunk, kT0 - 0.05 + static_cast<double>(audioSent[a]) / f.rate));
        audioSent[a] += chunk;
      }
    }
    rec.video(videoSample(patternFrame(c.pixels, 320, 240, i), t, frame));
  }
  ASSERT_TRUE(rec.stopAndFinish());
  ASSERT_EQ(rec.writer->status(), MovieWriterStatus::completed) << rec.writer->errorDescription();
  // 60 frames of 1/30 s is 2.0 s: the last frame, stamped 59/30, lasts until 60/30.
  const double expected = frames * frame;
  EXPECT_NEAR((*rec.videoDelegate->endPts() - *rec.videoDelegate->startPts()).seconds(), expected, 1e-6);

  // Recorded as fragments, left as a standard movie: one index, at the end.
  const std::vector<std::string> boxes = topLevelBoxes(path);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_EQ(boxes.back(), "moov");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);

  nlohmann::json info = probe(path);
  ASSERT_FALSE(info.is_discarded());
  auto& streams = info["streams"];
  // One stream for video plus one for each audio source, in the order they were added.
  ASSERT_EQ(streams.size(), 1 + c.audio.size());
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["profile"], "Constrained Baseline");
  EXPECT_EQ(streams[0]["width"], 320);
  EXPECT_EQ(streams[0]["height"], 240);
  // The stamps start at kT0 = 1000 s, but the track is expected to start at 0.
  EXPECT_NEAR(number(streams[0], "start_time"), 0.0, 1e-6);
  EXPECT_NEAR(number(streams[0], "duration"), expected, 0.002);
  for (size_t a = 0; a < c.audio.size(); a++) {
    auto& s = streams[1 + a];
    EXPECT_EQ(s["codec_name"], "aac");
    // Every source, including 44.1 kHz mono, is expected as 48 kHz stereo AAC.
    EXPECT_EQ(number(s, "sample_rate"), 48000);
    EXPECT_EQ(s["channels"], 2);
    EXPECT_GE(number(s, "start_time"), 0.0);
    // Audio is allowed to differ from the movie length by up to one video frame.
    EXPECT_NEAR(number(s, "duration"), expected, frame);
  }
  EXPECT_NEAR(number(info["format"], "duration"), expected, frame);
  EXPECT_EQ(decodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(
    FFmpegMovieWriter, MovieTracks,
    testing::Values(TrackCase{"I420_S16Stereo", PixelFormat::I420, {{SampleFormat::S16, 48000, 2}}},
                    TrackCase{"BGRX_F32Mono44k", PixelFormat::BGRX, {{SampleFormat::F32, 44100, 1}}},
                    TrackCase{"I420_SystemAudioAndMicrophone",
                              PixelFormat::I420,
                              {{SampleFormat::F32, 48000, 2}, {SampleFormat::S16, 44100, 1}}},
                    TrackCase{"BGRX_VideoOnly", PixelFormat::BGRX, {}}),
    [](const testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

// Three 0.1 s frames end at +0.3 s, yet the session ends at +2.0. The video track is expected to
// last the full 2.0 s. The 600 ms sleep means the writer has to write what it holds without a
// following frame.
TEST(FFmpegMovieWriter, VideoTrackEndsAtSessionEndAfterIdleTime) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({64, 48, false});
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  for (int i = 0; i < 3; i++) {
    whenReady(*input);
    ASSERT_TRUE(input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, i), kT0 + i * 0.1, 0.1)));
  }
  // The screen stayed unchanged for another 1.7 s after the last frame;
  // meanwhile the track writes what it holds without waiting for a next frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  writer->endSession(at(kT0 + 2.0));
  ASSERT_TRUE(finish(*writer));
  ASSERT_EQ(writer->status(), MovieWriterStatus::completed);
  nlohmann::json info = probe(path);
  EXPECT_NEAR(number(info["streams"][0], "duration"), 2.0, 0.001);
  EXPECT_EQ(decodeErrors(path), "");
}

// Every audio track spans the movie: silence where its source sent nothing,
// from the start when it sent nothing at all.
class AudioTrackSpansTheMovie : public testing::TestWithParam<double> {};

// With 0.0 no audio is sent at all. With 0.4, 20 buffers of 960 frames are sent (0.4 × 48000 /
// 960). Either way the track must start at 0 and last the 1.0 s session, filled with silence. The
// audio input is marked finished before the session end is set.
TEST_P(AudioTrackSpansTheMovie, SilenceUpToTheEnd) {
  const double soundSeconds = GetParam();
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto video = writer->addVideoInput({64, 48, false});
  auto audio = writer->addAudioInput(systemAudioSettings());
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  for (int i = 0; i < 10; i++) {
    whenReady(*video);
    ASSERT_TRUE(video->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, i), kT0 + i * 0.1, 0.1)));
  }
  const AudioFormat format{SampleFormat::S16, 48000, 2};
  for (int64_t frame = 0; frame < static_cast<int64_t>(soundSeconds * 48000); frame += 960) {
    whenReady(*audio);
    ASSERT_TRUE(audio->append(sineSample(format, frame, 960, kT0 + frame / 48000.0)));
  }
  audio->markAsFinished();
  writer->endSession(at(kT0 + 1.0));
  ASSERT_TRUE(finish(*writer));
  ASSERT_EQ(writer->status(), MovieWriterStatus::completed);
  nlohmann::json info = probe(path);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][1]["codec_type"], "audio");
  EXPECT_NEAR(number(info["streams"][1], "start_time"), 0.0, 0.001);
  EXPECT_NEAR(number(info["streams"][1], "duration"), 1.0, 0.001);
  EXPECT_EQ(decodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(FFmpegMovieWriter, AudioTrackSpansTheMovie, testing::Values(0.0, 0.4));

// A 640x480 picture goes into a 480x480 track with aspectFill on. Only the centre 480 columns, x
// 80 to 559, may survive. The samples at x = 2 and x = 477 would be red or blue if the margins
// were squeezed in instead of cropped.
TEST(FFmpegMovieWriter, CameraAspectFillKeepsTheCentre) {
  TempDir dir;
  const std::string path = dir.file("camera.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({480, 480, true});
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  // 640x480: red and blue 80-pixel margins around a green centre square.
  auto frame = columnsFrame(640, 480, [](int x, int) {
    if (x < 80) return std::tuple<uint8_t, uint8_t, uint8_t>{255, 0, 0};
    if (x >= 560) return std::tuple<uint8_t, uint8_t, uint8_t>{0, 0, 255};
    return std::tuple<uint8_t, uint8_t, uint8_t>{0, 200, 0};
  });
  for (int i = 0; i < 5; i++) {
    whenReady(*input);
    input->append(videoSample(frame, kT0 + i / 30.0, 1 / 30.0));
  }
  writer->endSession(at(kT0 + 5 / 30.0));
  ASSERT_TRUE(finish(*writer));
  nlohmann::json info = probe(path);
  EXPECT_EQ(info["streams"][0]["width"], 480);
  EXPECT_EQ(info["streams"][0]["height"], 480);
  std::vector<uint8_t> rgb = firstFrameRgb(path);
  ASSERT_EQ(rgb.size(), 480u * 480u * 3u);
  for (int x : {2, 240, 477}) {
    for (int y : {2, 240, 477}) {
      const uint8_t* p = &rgb[(y * 480 + x) * 3];
      // Compression is allowed for: red and blue stay below 60 and green above 150.
      EXPECT_LT(p[0], 60) << x << "," << y;
      EXPECT_GT(p[1], 150) << x << "," << y;
      EXPECT_LT(p[2], 60) << x << "," << y;
    }
  }
}

TEST(FFmpegMovieWriter, OddSizeDropsLastColumnAndRowWithoutScaling) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  // 101 x 50 points at scale 1.5.
  auto input = writer->addVideoInput({151.5, 75.0, false});
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  // Grey, with a red last column and last row: none of it may reach the
  // picture (scaling would smear it into the neighbours).
  auto frame = columnsFrame(151, 75, [](int x, int y) {
    if (x == 150 || y == 74) return std::tuple<uint8_t, uint8_t, uint8_t>{255, 0, 0};
    return std::tuple<uint8_t, uint8_t, uint8_t>{128, 128, 128};
  });
  for (int i = 0; i < 3; i++) {
    whenReady(*input);
    input->append(videoSample(frame, kT0 + i / 30.0, 1 / 30.0));
  }
  writer->endSession(at(kT0 + 0.1));
  ASSERT_TRUE(finish(*writer));
  nlohmann::json info = probe(path);
  EXPECT_EQ(info["streams"][0]["width"], 150);
  EXPECT_EQ(info["streams"][0]["height"], 74);
  std::vector<uint8_t> rgb = firstFrameRgb(path);
  ASSERT_EQ(rgb.size(), 150u * 74u * 3u);
  for (int y = 0; y < 74; y += 8) {
    // Samples the last kept column, x = 149, every 8 rows. Grey gives red close to green, while
    // red bleeding in from x = 150 would pull them apart.
    const uint8_t* p = &rgb[(y * 150 + 149) * 3];
    EXPECT_LT(std::abs(p[0] - p[1]), 24) << "row " << y;
  }
  const uint8_t* corner = &rgb[(73 * 150 + 149) * 3];
  // The corner next to both red edges is checked for red against blue.
  EXPECT_LT(std::abs(corner[0] - corner[2]), 24);
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(FFmpegMovieWriter, RepeatedAndBackwardTimestampsKeepTheFileSound) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({64, 48, false});
  auto audio = writer->addAudioInput(microphoneSettings());
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  // 0.033 and 0.1 each repeat, 0.050 goes backward after 0.066, and −0.2 is before the start. That
  // leaves 5 frames in the track: 0, 0.033, 0.066, 0.1 and 0.133. Three are counted as left out
  // (the two repeats and 0.050).
  const double times[] = {0, 0.033, 0.033, 0.066, 0.050, 0.1, 0.1, 0.133, -0.2};
  int i = 0;
  for (double t : times) {
    whenReady(*input);
    input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, i++), kT0 + t, 1 / 30.0));
  }
  AudioFormat f{SampleFormat::S16, 48000, 2};
  // Repeated, overlapping and gapped audio buffers.
  for (double t : {0.0, 0.02, 0.02, 0.03, 0.09, 0.11}) {
    whenReady(*audio);
    audio->append(sineSample(f, static_cast<int64_t>(t * 48000), 960, kT0 + t));
  }
  writer->endSession(at(kT0 + 0.166));
  ASSERT_TRUE(finish(*writer));
  ASSERT_EQ(writer->status(), MovieWriterStatus::completed) << writer->errorDescription();
  EXPECT_EQ(decodeErrors(path), "");
  // Frames not later than their predecessor (or before the start) are left out.
  std::string pts = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + path + "'");
  std::vector<double> values;
  // Splits ffprobe's lines by hand. The trailing newline ends the loop because pos then reaches
  // the size.
  for (size_t pos = 0; pos < pts.size();) {
    size_t nl = pts.find('\n', pos);
    values.push_back(std::stod(pts.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? pts.size() : nl + 1;
  }
  EXPECT_EQ(values.size(), 5u);
  for (size_t k = 1; k < values.size(); k++) EXPECT_GT(values[k], values[k - 1]);
  // The three out of step are counted; the one before the start is outside the track, not lost.
  EXPECT_EQ(input->leftOutCount(), 3u);
}

TEST(FFmpegMovieWriter, ExistingFileFailsAndStaysUntouched) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  { std::ofstream(path) << "an older movie"; }
  try {
    FFmpegMovieWriters().create(path);
    FAIL() << "created over an existing file";
  } catch (const MovieWriterError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create " + path + ": File exists");
  }
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "an older movie");
}

TEST(FFmpegMovieWriter, MissingFolderFailsWithReason) {
  TempDir dir;
  const std::string path = dir.file("gone/video.mov");
  try {
    FFmpegMovieWriters().create(path);
    FAIL() << "created in a missing folder";
  } catch (const MovieWriterError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create " + path + ": No such file or directory");
  }
}

// create() makes the file at once. Cancelling or releasing a writer that holds no frame must
// remove it and leave the folder empty. One that has written a fragment must leave a playable
// movie, whether it was cancelled or simply released.
TEST(FFmpegMovieWriter, AbandonedWritersLeaveNoFileUntilAFrameIsWritten) {
  enum class End { cancelBeforeStart, cancelWithoutFrames, releaseBeforeStart, cancelWhileWriting, releaseWhileWriting };
  for (End end : {End::cancelBeforeStart, End::cancelWithoutFrames, End::releaseBeforeStart, End::cancelWhileWriting,
                  End::releaseWhileWriting}) {
    // Labels failures with the enum's number, in the order of the list below.
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    const std::string path = dir.file("video.mov");
    auto writer = FFmpegMovieWriters().create(path);
    auto input = writer->addVideoInput({64, 48, false});
    ASSERT_TRUE(fs::exists(path));
    const bool frames = end == End::cancelWhileWriting || end == End::releaseWhileWriting;
    if (frames || end == End::cancelWithoutFrames) {
      ASSERT_TRUE(writer->startWriting());
      writer->startSession(at(kT0));
    }
    if (frames) {
      for (int i = 0; i < 5; i++) {
        whenReady(*input);
        input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, i), kT0 + i / 30.0, 1 / 30.0));
      }
      // Waits until data reaches the disk, so the cancel or release happens after a fragment
      // exists.
      ASSERT_TRUE(waitForFirstFragment(path));
    }
    if (end != End::releaseBeforeStart && end != End::releaseWhileWriting) {
      writer->cancelWriting();
      EXPECT_EQ(writer->status(), MovieWriterStatus::cancelled);
      EXPECT_FALSE(input->isReadyForMoreMediaData());
    }
    writer.reset();
    // The input may outlive its writer (a delegate holds it) and stays inert.
    EXPECT_FALSE(input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, 9), kT0 + 1, 0)));
    if (frames) {
      // A movie that holds a frame is never thrown away: it plays as far as
      // it was written.
      EXPECT_EQ(decodeErrors(path), "");
      EXPECT_GE(keyFrameTimes(path).size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

// 150 frames cover 0 to 4.97 s, nothing comes until 11.5 s, and 30 frames cover 11.5 to 12.47 s;
// the session ends at 16 s. Key frames are still expected at most 2 s apart across the 6.5 s gap
// and the 3.5 s tail, starting exactly at 0.
TEST(FFmpegMovieWriter, KeyFramesAtLeastEveryTwoSecondsAlsoWhenTheScreenStandsStill) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({64, 48, false});
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  // 30 fps for 5 s, nothing for 6.5 s (a still screen), 30 fps for 1 s;
  // the still screen lasts another 3.5 s until the end.
  std::vector<double> times;
  for (int i = 0; i < 150; i++) times.push_back(i / 30.0);
  for (int i = 0; i < 30; i++) times.push_back(11.5 + i / 30.0);
  for (size_t i = 0; i < times.size(); i++) {
    whenReady(*input);
    ASSERT_TRUE(input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, static_cast<int>(i)),
                                          kT0 + times[i], 1 / 30.0)));
  }
  writer->endSession(at(kT0 + 16.0));
  ASSERT_TRUE(finish(*writer));
  ASSERT_EQ(writer->status(), MovieWriterStatus::completed) << writer->errorDescription();
  EXPECT_NEAR(number(probe(path)["streams"][0], "duration"), 16.0, 0.001);
  EXPECT_EQ(decodeErrors(path), "");
  const std::vector<double> keys = keyFrameTimes(path);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0.0);
  for (size_t i = 1; i < keys.size(); i++) EXPECT_LE(keys[i] - keys[i - 1], 2.0 + 1e-6) << keys[i];
  EXPECT_LE(16.0 - keys.back(), 2.0 + 1e-6);
}

TEST(FFmpegMovieWriter, AFailingFinishKeepsTheMovieAsFarAsItWasWrittenAndSaysWhatFailed) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({64, 48, false});
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  for (int i = 0; i < 60; i++) {
    whenReady(*input);
    ASSERT_TRUE(input->append(videoSample(patternFrame(PixelFormat::I420, 64, 48, i), kT0 + i / 30.0, 1 / 30.0)));
  }
  writer->endSession(at(kT0 + 2.0));
  // Making the movie a standard one reads it back through a descriptor of
  // its own; with none to be had, that step fails.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool finished = finish(*writer);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(finished);
  EXPECT_EQ(writer->status(), MovieWriterStatus::failed);
  const std::string error = writer->errorDescription();
  // rfind(..., 0) == 0 is a prefix test; the text after "kept up to " is not checked.
  EXPECT_EQ(error.rfind("Cannot finish " + path + ": Cannot read the movie back: Too many open files; the movie is "
                        "kept up to ", 0), 0u)
      << error;
  writer.reset();
  // The fragments play: every frame is there.
  EXPECT_EQ(decodeErrors(path), "");
  // All 60 frames must remain readable from the fragments after the failed finish.
  EXPECT_EQ(run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of "
                "csv=p=0 '" + path + "'"),
            "60\n");
}

// A session with no sample at all ends as failed with "No frames were recorded", and the file is
// removed.
TEST(FFmpegMovieWriter, FinishWithoutSamplesFailsAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  writer->addVideoInput({64, 48, false});
  writer->addAudioInput(microphoneSettings());
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  writer->endSession(at(kT0 + 1));
  ASSERT_TRUE(finish(*writer));
  EXPECT_EQ(writer->status(), MovieWriterStatus::failed);
  EXPECT_EQ(writer->errorDescription(), "No frames were recorded");
  EXPECT_FALSE(fs::exists(path));
}

// Appends 100 large frames without waiting for readiness, so the queue has to fill. The input must
// report not ready before startWriting(), at some point while full (with some appends refused),
// and after markAsFinished(). The movie must still complete.
TEST(FFmpegMovieWriter, FullQueueMakesTheInputNotReady) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  auto input = writer->addVideoInput({1280, 720, false});
  EXPECT_FALSE(input->isReadyForMoreMediaData());  // not writing yet
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(kT0));
  auto frame = patternFrame(PixelFormat::I420, 1280, 720, 0);
  int refused = 0;
  bool sawNotReady = false;
  for (int i = 0; i < 100; i++) {
    if (!input->isReadyForMoreMediaData()) sawNotReady = true;
    if (!input->append(videoSample(frame, kT0 + i / 60.0, 1 / 60.0))) refused++;
  }
  EXPECT_TRUE(sawNotReady);
  EXPECT_GT(refused, 0);
  input->markAsFinished();
  EXPECT_FALSE(input->isReadyForMoreMediaData());
  writer->endSession(at(kT0 + 100 / 60.0));
  ASSERT_TRUE(finish(*writer));
  EXPECT_EQ(writer->status(), MovieWriterStatus::completed);
  EXPECT_EQ(decodeErrors(path), "");
}

TEST(FFmpegMovieWriter, BridgeLeavesAFailedWriterAlone) {
  TempDir dir;
  const std::string path = dir.file("video.mov");
  auto writer = FFmpegMovieWriters().create(path);
  // A 0x0 size makes startWriting() fail, and the delegate is then fed anyway.
  auto input = writer->addVideoInput({0, 0, false});  // unusable size: startWriting fails
  auto state = std::make_shared<RecordingSessionState>();
  RecordingDataDelegate delegate("screen", input, writer, state, true);
  EXPECT_FALSE(writer->startWriting());
  EXPECT_EQ(writer->status(), MovieWriterStatus::failed);
  EXPECT_FALSE(writer->errorDescription().empty());
  bool called = false;
  // On a failed writer the delegate is still expected to report the session start, keep no end
  // stamp, and let finishWriting call back. No file is left behind.
  delegate.setOnSessionStarted([&] { called = true; });
  delegate.start();
  delegate.onBuffer(videoSample(patternFrame(PixelFormat::I420, 64, 48, 0), kT0, 0.1));
  EXPECT_TRUE(called);
  EXPECT_FALSE(delegate.endPts());
  EXPECT_TRUE(finish(*writer));
  EXPECT_FALSE(fs::exists(path));
}

// Each source format and size must be converted, and scaled where needed, into the 320x180 track.
TEST(FFmpegMovieWriter, ConvertsAndScalesOtherInputs) {
  struct Case {
    PixelFormat format;
    int width, height;  // of the source frames; the track is 320x180
  };
  for (Case c : {Case{PixelFormat::NV12, 320, 180}, Case{PixelFormat::YUYV422, 320, 180},
                 Case{PixelFormat::RGB24, 640, 360}, Case{PixelFormat::BGRX, 1280, 720},
                 Case{PixelFormat::I420, 160, 90}}) {
    TempDir dir;
    const std::string path = dir.file("video.mov");
    auto writer = FFmpegMovieWriters().create(path);
    auto input = writer->addVideoInput({320, 180, false});
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(at(kT0));
    // Mid grey in every format: luma and chroma 128, or RGB 128.
    auto frame = VideoFrame::allocate(c.format, c.width, c.height);
    for (int i = 0; i < 3; i++) {
      // Plane 0 has `height` rows and the chroma planes (height + 1) / 2. Planes the format lacks
      // have no pointer and are skipped.
      int rows = i == 0 ? c.height : (c.height + 1) / 2;
      if (frame->planes[i]) std::fill_n(frame->mutablePlane(i), static_cast<size_t>(frame->strides[i]) * rows, 128);
    }
    for (int i = 0; i < 3; i++) {
      whenReady(*input);
      input->append(videoSample(frame, kT0 + i / 30.0, 1 / 30.0));
    }
    writer->endSession(at(kT0 + 0.1));
    ASSERT_TRUE(finish(*writer));
    ASSERT_EQ(writer->status(), MovieWriterStatus::completed) << static_cast<int>(c.format);
    nlohmann::json info = probe(path);
    EXPECT_EQ(info["streams"][0]["width"], 320);
    EXPECT_EQ(info["streams"][0]["height"], 180);
    std::vector<uint8_t> rgb = firstFrameRgb(path);
    ASSERT_EQ(rgb.size(), 320u * 180u * 3u);
    const uint8_t* p = &rgb[(90 * 320 + 160) * 3];
    // The centre pixel (160, 90) must come out grey within 24 of 128 in each channel.
    for (int k = 0; k < 3; k++) EXPECT_NEAR(p[k], 128, 24) << static_cast<int>(c.format);
  }
}

namespace {

// A source whose sample clock runs `ppm` off the capture clock: 5 ms beeps
// every 2 s of capture time, in 20 ms buffers stamped with up to 3 ms of
// jitter; from `holeAt` on, its stamps jump by `holeSeconds` (a stall that
// lost that much sound, or with a negative value sound sent twice).
struct DriftingSource {
  // Clock error in parts per million; positive runs fast.
  double ppm;
  // Capture time, in seconds after the start, from which the jump applies; 1e9 means never.
  double holeAt;
  double holeSeconds;

  // When source sample `n` was captured, seconds after the movie start.
  double capturedAt(int64_t n, double lead) const {
    // For example, with ppm 300 and lead 0.05, sample 48000 maps to 1.0003 − 0.05 = 0.9503 s. From
    // holeAt on, holeSeconds is added.
    double t = -lead + static_cast<double>(n) / 48000 * (1 + ppm * 1e-6);
    return t >= holeAt ? t + holeSeconds : t;
  }
};

}  // namespace

struct DriftWriterCase {
  const char* name;
  DriftingSource source;
};

class AudioFollowsItsStamps : public testing::TestWithParam<DriftWriterCase> {};

TEST_P(AudioFollowsItsStamps, BeepsStayOnTheCaptureClock) {
  const DriftingSource& source = GetParam().source;
  TempDir dir;
  const std::string path = dir.file("video.mov");
  Recording rec(path, {64, 48, false}, {microphoneSettings()});
  ASSERT_TRUE(rec.writer->startWriting()) << rec.writer->errorDescription();
  rec.videoDelegate->start();
  // One-second video frames carry the timeline, and audio is let in only after the first one.
  rec.video(videoSample(patternFrame(PixelFormat::I420, 64, 48, 0), kT0, 1.0));
  rec.audioDelegates[0]->start();

  const double seconds = 120, lead = 0.05;
  const int64_t chunk = 960;
  // A fixed seed makes the jitter the same on every run.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> jitter(-0.003, 0.003);
  int nextFrame = 1;
  std::vector<double> beeps;  // capture times of the beeps, seconds after the start
  for (int64_t n = 0; source.capturedAt(n, lead) < seconds; n += chunk) {
    const double t = source.capturedAt(n, lead);
    auto audio = std::make_shared<AudioData>();
    // Stereo S16, so 4 bytes per frame, silent except for the beeps.
    audio->frameCount = chunk;
    audio->bytes.assign(chunk * 4, 0);
    for (int64_t i = 0; i < chunk; i++) {
      // A beep starts on each whole second of capture time divisible by 2.
      // The stamps jump between buffers, never inside one.
      const double at = t + static_cast<double>(i) / 48000 * (1 + source.ppm * 1e-6);
      // `since` is the time past the last even second. For example, at = 4.0021 gives 0.0021,
      // inside the 5 ms beep.
      const double since = at - 2 * std::floor(at / 2);
      // Beeps in the first 0.5 s and the last second are skipped, so every one lies well inside
      // the movie.
      if (at > 0.5 && at < seconds - 1 && since < 0.005) {
        // Records only the first sample of each beep, as the next beep is 2 s later.
        if (beeps.empty() || at - beeps.back() > 1) beeps.push_back(at);
        const auto v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * since));
        std::memcpy(&audio->bytes[i * 4], &v, 2);
        std::memcpy(&audio->bytes[i * 4 + 2], &v, 2);
      }
    }
    SampleBuffer b;
    // Only the stamp carries the jitter. The sound itself follows the unjittered capture time.
    b.presentationTimeStamp = at(kT0 + t + jitter(random));
    b.duration = MediaTime::make(chunk, 48000);
    b.audio = audio;
    rec.audio(0, b);
    // Once audio has passed each whole second, the video frame for that second is sent, up to 119.
    while (nextFrame < seconds && nextFrame <= t) {
      rec.video(videoSample(patternFrame(PixelFormat::I420, 64, 48, nextFrame), kT0 + nextFrame, 1.0));
      nextFrame++;
    }
  }
  ASSERT_TRUE(rec.stopAndFinish());
  ASSERT_EQ(rec.writer->status(), MovieWriterStatus::completed) << rec.writer->errorDescription();
  EXPECT_EQ(decodeErrors(path), "");

  // Beep onsets in the decoded track against their capture times.
  std::string pcm = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -f s16le -");
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  std::vector<double> heard;
  for (size_t i = 0; i < samples.size(); i++) {
    // A sample above 8000, half the beep's peak, counts as an onset unless it is within 1 s of the
    // previous one.
    if (std::abs(samples[i]) > 8000 && (heard.empty() || i / 48000.0 - heard.back() > 1)) heard.push_back(i / 48000.0);
  }
  ASSERT_EQ(heard.size(), beeps.size());
  double worst = 0, worstStep = 0;
  for (size_t k = 0; k < beeps.size(); k++) {
    // The onset is found within the beep's first quarter period.
    const double offset = heard[k] - beeps[k];
    worst = std::max(worst, std::abs(offset));
    if (k > 0) worstStep = std::max(worstStep, std::abs(offset - (heard[k - 1] - beeps[k - 1])));
    // Each onset must be within 4 ms of its capture time, which covers the ±3 ms jitter.
    // Consecutive offsets may change by at most 2 ms.
    EXPECT_NEAR(offset, 0, 0.004) << "beep " << k << " at " << beeps[k];
  }
  EXPECT_LE(worstStep, 0.002);
  // Printed for information only; nothing checks it.
  std::printf("worst offset %.2f ms, worst step %.2f ms over %zu beeps\n", worst * 1000, worstStep * 1000,
              beeps.size());
}

INSTANTIATE_TEST_SUITE_P(FFmpegMovieWriter, AudioFollowsItsStamps,
                         testing::Values(DriftWriterCase{"Fast300ppm", {300, 1e9, 0}},
                                         DriftWriterCase{"Slow300ppmWithHoleOf1s", {-300, 61, 1.0}},
                                         DriftWriterCase{"Fast300ppmWithOverlapOf100ms", {300, 61, -0.1}}),
                         [](const testing::TestParamInfo<DriftWriterCase>& info) {
                           return std::string(info.param.name);
                         });
