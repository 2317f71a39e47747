#include <gtest/gtest.h>

#include <vector>

#include "recorder/PreSessionBuffers.hpp"

namespace vorlet {
namespace {

SampleBuffer sound(int ms, int lengthMs = 20) {
  SampleBuffer b;
  b.presentationTimeStamp = MediaTime::make(ms, 1000);
  b.duration = MediaTime::make(lengthMs, 1000);
  auto audio = std::make_shared<AudioData>();
  audio->frameCount = 48 * lengthMs;
  audio->bytes.assign(static_cast<size_t>(audio->frameCount) * 4, 0x11);
  b.audio = audio;
  return b;
}

struct Span {
  double start;
  double end;
  bool silent;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<SampleBuffer>& buffers) {
  std::vector<Span> out;
  for (const auto& b : buffers) {
    const bool silent = b.audio && !b.audio->bytes.empty() && b.audio->bytes[0] == 0;
    out.push_back({b.presentationTimeStamp.seconds(), (b.presentationTimeStamp + b.duration).seconds(), silent});
  }
  return out;
}

// Every audio track starts at the timeline's start: with the sound held from
// before it, or with silence up to a first sound that came late.
TEST(AudioTrackStartTest, TheTrackBeginsAtTheTimelinesStart) {
  struct Case {
    const char* name;
    std::vector<int> before;  // buffers (ms) that came before the timeline started
    int first;                // the first buffer after it
    std::vector<Span> expected;
  };
  const Case cases[] = {
      // The moment of the start came before the timeline started: kept, and
      // what ended earlier left out.
      {"sound held", {60, 80, 100, 120}, 140, {{0.08, 0.1, false}, {0.1, 0.12, false}, {0.12, 0.14, false},
                                               {0.14, 0.16, false}}},
      // Nothing came for the start (an idle sink, a source whose data come
      // late): silence from the start to the first sound.
      {"late first sound", {}, 400, {{0.09, 0.4, true}, {0.4, 0.42, false}}},
      // Within a couple of milliseconds the writer's own placement suffices.
      {"on time", {}, 91, {{0.091, 0.111, false}}},
      // A hole between the held sound and the start is not the leading part.
      {"old sound only", {0, 20}, 300, {{0.09, 0.3, true}, {0.3, 0.32, false}}},
  };
  for (const auto& c : cases) {
    RecordingSessionState state;
    AudioTrackStart start;
    for (int ms : c.before) EXPECT_TRUE(start.admit(sound(ms), state).empty()) << c.name;
    state.markSessionStarted(MediaTime::make(90, 1000));
    EXPECT_EQ(spans(start.admit(sound(c.first), state)), c.expected) << c.name;
    // Later buffers pass as they are.
    EXPECT_EQ(spans(start.admit(sound(c.first + 20), state)).size(), 1u) << c.name;
  }
}

TEST(AudioTrackStartTest, SilenceHasTheSoundsFormat) {
  SampleBuffer like = sound(1000);
  auto audio = std::make_shared<AudioData>(*like.audio);
  audio->format = SampleFormat::F32;
  audio->channels = 1;
  audio->sampleRate = 44100;
  like.audio = audio;
  auto silence = silenceBefore(like, MediaTime::make(500, 1000));
  ASSERT_TRUE(silence);
  EXPECT_EQ(silence->audio->format, SampleFormat::F32);
  EXPECT_EQ(silence->audio->channels, 1);
  EXPECT_EQ(silence->audio->frameCount, 22050);
  EXPECT_EQ(silence->audio->bytes.size(), 22050u * 4);
  EXPECT_DOUBLE_EQ((silence->presentationTimeStamp + silence->duration).seconds(), 1.0);
  EXPECT_FALSE(silenceBefore(like, MediaTime::make(1000, 1000)));
  EXPECT_FALSE(silenceBefore(SampleBuffer{}, MediaTime::make(0, 1000)));
}

}  // namespace
}  // namespace vorlet
