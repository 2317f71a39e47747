/*
 * Tests drive an InteractiveCommand over two real pipes. A Harness builds a Platform with two
 * synthetic capture devices, a manual idle clock and a Channel, and hands the command the
 * Channel's agent-side streams. Most tests queue every line and close the input before calling
 * main(), so main() runs to the end of input on the test thread and the replies wait in the pipe.
 * The idle test instead runs main() on its own thread and advances the clock between lines.
 * Replies are read back one line at a time under a deadline, so a missing reply fails the test
 * rather than hanging it.
 */
#include "commands/InteractiveCommand.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ManualIdleClock.hpp"
#include "SyntheticCaptureDevices.hpp"

namespace vorlet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a shared synthetic device whose info always says connected (the fourth field, true), with
// nullopt for both remaining constructor arguments.
std::shared_ptr<SyntheticCaptureDevice> device(const char* type, std::string name, std::string id,
                                               std::vector<CaptureMediaType> media) {
  return std::make_shared<SyntheticCaptureDevice>(CaptureDeviceInfo{type, std::move(name), std::move(id), true, media},
                                                  std::nullopt, std::nullopt);
}

// The agent's side of two pipes, and the parent's side for the test.
class Channel {
 public:
  // toAgent carries test lines into the command and fromAgent carries its replies back. The agent
  // ends are wrapped as FILE streams because the command takes streams, while the parent ends stay
  // raw descriptors for write and poll.
  Channel() {
    int toAgent[2], fromAgent[2];
    if (pipe2(toAgent, O_CLOEXEC) != 0 || pipe2(fromAgent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    agentIn = fdopen(toAgent[0], "r");
    agentOut = fdopen(fromAgent[1], "w");
    parentOut_ = toAgent[1];
    parentIn_ = fromAgent[0];
  }
  // closeInput comes first, so anything still reading agentIn meets end of input before the
  // streams are closed.
  ~Channel() {
    closeInput();
    std::fclose(agentIn);
    std::fclose(agentOut);
    close(parentIn_);
  }

  // Appends the line feed that ends a request. ASSERT_EQ makes a short write fail the test, though
  // it only returns from send.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(parentOut_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end makes the agent's next read meet end of input. Resetting to -1 turns a
  // second call, including the destructor's, into a no-op.
  void closeInput() {
    if (parentOut_ >= 0) close(parentOut_);
    parentOut_ = -1;
  }
  // The next line the agent wrote, or nothing within the limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines already buffered by an earlier read are handed out first, so a single read that
      // brought several replies serves several calls.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      // The time left is recomputed on each pass, so limit bounds the whole call rather than each
      // poll. A poll timeout or error, or a read that returns 0 (writer closed) or -1, gives
      // nullopt and keeps any partial line in pending_.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{parentIn_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = read(parentIn_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A missing line is recorded as a non-fatal failure and yields a null json, so the caller's
  // comparison fails instead of parse throwing on nothing.
  json readJson() {
    auto line = readLine();
    if (!line) ADD_FAILURE() << "no line from the agent";
    return line ? json::parse(*line) : json();
  }

  // Public so Harness can pass them to InteractiveCommand. Channel still closes them in its
  // destructor.
  std::FILE* agentIn = nullptr;
  std::FILE* agentOut = nullptr;

 private:
  int parentOut_ = -1;
  int parentIn_ = -1;
  // Bytes read from the agent but not yet returned, which may end mid-line.
  std::string pending_;
};

// The end callback records the exit code in the clock instead of exiting, and tests read it back
// with endCode().
struct Harness {
  std::shared_ptr<SyntheticCaptureDevices> devices = std::make_shared<SyntheticCaptureDevices>();
  std::shared_ptr<Platform> platform = std::make_shared<Platform>();
  std::shared_ptr<ManualIdleClock> clock =
      std::make_shared<ManualIdleClock>(std::chrono::system_clock::time_point(1'700'000'000s));
  Channel channel;
  std::unique_ptr<InteractiveCommand> command;

  // The devices are attached to the platform before the command is constructed.
  Harness() {
    platform->captureDevices = devices;
    devices->add(device(kDeviceTypeMicrophone, "Desk Mic", "mic-1", {CaptureMediaType::audio}));
    devices->add(device(kDeviceTypeExternal, "Phone", "phone-1", {CaptureMediaType::video, CaptureMediaType::muxed}));
    command = std::make_unique<InteractiveCommand>(platform, channel.agentIn, channel.agentOut, clock,
                                                   [c = clock](int code) { c->endProcess(code); });
  }
  // Runs before any member is destroyed, so the clock is closed while command still exists.
  ~Harness() { clock->close(); }
};

TEST(InteractiveCommand, AnswersRequestsInOrderAndReturnsAtTheEndOfInput) {
  Harness h;
  for (const char* line : {"ping", R"({"type":"get-devices"})", "get-mobile-devices", "start", R"({"type":"stop"})",
                           "hello", R"({"type":"pong"})", R"({"type":"record-screen"})", R"({"type":"ping","x":1})"})
    h.channel.send(line);
  h.channel.closeInput();
  // The input is already closed, so main() reads all nine lines and then returns on this thread.
  h.command->main();  // returns once the input has ended

  // "ready" precedes every reply.
  EXPECT_EQ(h.channel.readJson(), json({{"type", "ready"}}));
  EXPECT_EQ(h.channel.readJson(), json({{"type", "pong"}}));
  // Both devices are listed; the phone, whose media are video and muxed, is reported as video.
  EXPECT_EQ(h.channel.readJson(), json::parse(R"({"type":"get-devices","devices":[
      {"type":"audio","name":"Desk Mic","id":"mic-1","isConnected":true,"isDefault":false},
      {"type":"video","name":"Phone","id":"phone-1","isConnected":true,"isDefault":false}]})"));
  // Only the external device appears, with type "mobile".
  EXPECT_EQ(h.channel.readJson(), json::parse(R"({"type":"get-mobile-devices","devices":[
      {"type":"mobile","name":"Phone","id":"phone-1","isConnected":true,"isDefault":false}]})"));
  // start and stop give nothing: the next line answers "hello".
  const json invalid = h.channel.readJson();
  EXPECT_EQ(invalid["type"], "error");
  EXPECT_TRUE(invalid["error"].get<std::string>().starts_with("Invalid message: ")) << invalid;
  EXPECT_EQ(h.channel.readJson(), json({{"type", "error"}, {"error", "Unknown message"}}));
  const json missing = h.channel.readJson();
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("Invalid message: missing key")) << missing;
  EXPECT_EQ(h.channel.readJson(), json({{"type", "pong"}}));
  // The ping with the extra key "x" was answered, and nothing follows it.
  EXPECT_EQ(h.channel.readLine(100ms), std::nullopt);
  EXPECT_EQ(h.clock->endCode(), std::nullopt);  // main() itself ends nothing
}

TEST(InteractiveCommand, AnEmptyListIsAnsweredWhenNoExternalDeviceIsAttached) {
  Harness h;
  // With both devices removed, each list comes back as an empty array rather than a missing key.
  h.devices->clear();
  h.channel.send("get-mobile-devices");
  h.channel.send("get-devices");
  h.channel.closeInput();
  h.command->main();
  EXPECT_EQ(h.channel.readJson()["type"], "ready");
  EXPECT_EQ(h.channel.readJson(), json::parse(R"({"type":"get-mobile-devices","devices":[]})"));
  EXPECT_EQ(h.channel.readJson(), json::parse(R"({"type":"get-devices","devices":[]})"));
}

TEST(InteractiveCommand, LaunchEndsTheProcessWithCodeZeroOnTheMainThreadAfterTheEndOfInput) {
  Harness h;
  // With an Application set, the command is run through application->run instead of main().
  h.platform->application = std::make_shared<Application>();
  std::thread::id endingThread;
  std::optional<int> code;
  // This second command gets its own callback to capture the code and thread; its stop() call is
  // what lets run() return.
  InteractiveCommand command(h.platform, h.channel.agentIn, h.channel.agentOut, h.clock, [&](int c) {
    code = c;
    endingThread = std::this_thread::get_id();
    h.platform->application->stop();
  });
  h.channel.send("ping");
  h.channel.closeInput();
  h.platform->application->run(&command);  // returns when the command ends the process
  EXPECT_EQ(code, 0);
  // The process is ended on the thread that called run(), not on a reader thread.
  EXPECT_EQ(endingThread, std::this_thread::get_id());
  EXPECT_EQ(h.channel.readJson(), json({{"type", "ready"}}));
  EXPECT_EQ(h.channel.readJson(), json({{"type", "pong"}}));
  EXPECT_EQ(h.channel.readLine(100ms), std::nullopt);
}

TEST(InteractiveCommand, RequestsRestartTheIdleCountAndLinesTheChannelRejectsDoNot) {
  struct Case {
    const char* line;
    // Replies the line itself produces, not counting the "sync" error.
    int replies;
    // Whether the line restarts the idle count.
    bool restarts;
  };
  const Case cases[] = {
      {"ping", 1, true},
      {"start", 0, true},
      {R"({"type":"stop"})", 0, true},
      {"get-mobile-devices", 1, true},
      {"hello", 1, false},
      {R"({"type":"pong"})", 1, false},
      {R"({"type":"record-device"})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    // main() blocks reading, so it runs on its own thread while the test drives the clock.
    std::thread loop([&] { h.command->main(); });
    EXPECT_EQ(h.channel.readJson()["type"], "ready");
    // 200 s of idleness before the line is sent.
    h.clock->advance(200s);
    h.channel.send(c.line);
    h.channel.send("sync");  // its error reply shows that the line before has been handled
    // One read per reply plus one for sync's error, so the clock is only advanced after the line
    // has been handled.
    for (int i = 0; i < c.replies + 1; ++i) EXPECT_TRUE(h.channel.readLine());
    h.clock->advance(101s);  // 301 s after construction, 101 s after the line
    EXPECT_TRUE(h.clock->tick());
    // This bounds the idle limit to more than 101 s and at most 301 s. A restarting line leaves
    // 101 s of idleness, so nothing ends; a rejected line leaves 301 s since construction, so the
    // process ends.
    EXPECT_EQ(h.clock->endCode().has_value(), !c.restarts);
    if (c.restarts) {
      h.clock->advance(200s);  // 301 s after the line
      EXPECT_TRUE(h.clock->tick());
      EXPECT_EQ(h.clock->endCode(), 0);
    }
    // Closing the input lets main() return, so join completes.
    h.channel.closeInput();
    loop.join();
  }
}

}  // namespace
}  // namespace vorlet
