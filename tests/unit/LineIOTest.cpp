/*
 * Tests LineIO in four areas: decoding lines into Request alternatives, answering each unusable
 * line with exactly one error reply, enforcing the line-length and value-count limits, and writing
 * compact, escaped reply lines. Replies go out through an output queue, so every check first calls
 * waitUntilWritten and only then reads the file back. The Channel helper runs one LineIO over
 * temporary files. SharedInput sets up one InputLines and one OutputLines over a pipe and creates
 * any number of LineIO channels on them. The shared-input tests show that buffered bytes, end of
 * input and partial lines carry over from one channel to the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/JsonFields.hpp"
#include "protocol/InputLines.hpp"
#include "protocol/LineIO.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

// A LineIO over temporary files: input prepared up front, output read back.
class Channel {
 public:
  // The input is written and rewound before LineIO is created, so reading starts at its first
  // byte. io_ is an optional so the destructor can destroy it before closing the files.
  explicit Channel(const std::string& input) : in_(std::tmpfile()), out_(std::tmpfile()) {
    std::fwrite(input.data(), 1, input.size(), in_);
    std::rewind(in_);
    io_.emplace(in_, out_);
  }
  ~Channel() {
    io_.reset();
    std::fclose(in_);
    std::fclose(out_);
  }
  LineIO& io() { return *io_; }
  // Waits for queued writes, flushes stdio, then rewinds to read everything written so far. The
  // final fread loop leaves the position at the end, so later writes append.
  std::string output() {
    io_->waitUntilWritten(std::chrono::seconds(10));
    std::fflush(out_);
    std::string text;
    std::rewind(out_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, n);
    return text;
  }
  // Splits on line feeds and fails the test on a trailing partial line, since every reply must end
  // with one.
  std::vector<std::string> outputLines() {
    std::vector<std::string> lines;
    std::string text = output();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends mid-line";
    return lines;
  }

 private:
  std::FILE* in_;
  std::FILE* out_;
  std::optional<LineIO> io_;
};

// Throws if the line is not JSON or has no "error" key.
std::string errorOf(const std::string& line) { return json::parse(line).at("error").get<std::string>(); }

}  // namespace

TEST(LineIO, DecodesObjectsAndBareTags) {
  struct Case {
    std::string line;
    // Example: 0 is ping and 6 is stop.
    size_t index;  // alternative of Request
  };
  // The cases show that a bare tag, extra keys, a JSON-object start and a trailing carriage return
  // all decode.
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", 0},
      {"ping", 0},
      {R"({"type":"ping","extra":{"any":[1,2]}})", 0},
      {"get-devices", 1},
      {R"({"type":"get-mobile-devices"})", 2},
      {R"({"type":"record-screen","outputPath":"/tmp/x","displayId":1,"area":{"x":0,"y":0,"width":10,"height":20},"recordKind":"video"})", 3},
      {R"({"type":"record-device","outputPath":"/o","deviceId":"d","recordKind":"video"})", 4},
      {"start", 5},
      {"stop", 6},
      {"stop\r", 6},
      {R"({"type":"start"})", 5},
  };
  for (const auto& c : cases) {
    Channel channel(c.line + "\n");
    auto request = channel.io().read();
    ASSERT_TRUE(request.has_value()) << c.line << " -> " << channel.output();
    EXPECT_EQ(request->index(), c.index) << c.line;
    // A decoded line writes nothing.
    EXPECT_EQ(channel.output(), "") << c.line;
  }
}

TEST(LineIO, AnswersUnusableLinesWithOneError) {
  struct Case {
    std::string line;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  // Example of the offset case: {"type":"ping"} is 15 bytes, so the NUL that follows it is at
  // offset 15. The cases also show that a bare tag with surrounding spaces is rejected as JSON,
  // and that nesting and invalid UTF-8 are caught before any key is looked at.
  const std::vector<Case> cases = {
      {R"({"type":"pong"})", "Unknown message"},
      {R"({"type":"PING"})", "Unknown message"},
      {R"({"type":"ready"})", "Unknown message"},
      {R"({"type":"record-screen"})", "Invalid message: missing key 'outputPath'"},
      {"record-screen", "Invalid message: not valid JSON: *"},
      {"", "Invalid message: not valid JSON: *"},
      {" ping", "Invalid message: not valid JSON: *"},
      {"ping ", "Invalid message: not valid JSON: *"},
      {"[1,2]", "Invalid message: wrong type for value: expected object, found array"},
      {"42", "Invalid message: wrong type for value: expected object, found integer"},
      {R"({"type":1})", "Invalid message: wrong type for key 'type': expected string, found integer"},
      {R"({"type":null})", "Invalid message: null value for key 'type'"},
      {R"({"kind":"ping"})", "Invalid message: missing key 'type'"},
      {R"({"type":"ping")", "Invalid message: not valid JSON: *"},
      {R"({"type":"ping"} {})", "Invalid message: not valid JSON: *"},
      {std::string("{\"type\":\"ping\0\"}", 16), "Invalid message: not valid JSON: *"},
      {std::string("pi\0ng", 5), "Invalid message: not valid JSON: *"},
      {std::string("{\"type\":\"ping\"}\0garbage", 23), "Invalid message: not valid JSON: NUL byte at offset 15"},
      {"{\"type\":\"\xff\xfe\"}", "Invalid message: not valid JSON: *"},
      {"\xc3\x28", "Invalid message: not valid JSON: *"},
      {std::string(100000, '['), "Invalid message: not valid JSON: nesting deeper than 256 levels"},
      {std::string(100000, '{'), "Invalid message: not valid JSON: *"},
      {R"({"type":"record-device","outputPath":"/o","deviceId":"d"})", "Invalid message: missing key 'recordKind'"},
  };
  for (const auto& c : cases) {
    // Each bad line is followed by "ping" to show the channel reads on normally afterwards.
    Channel channel(c.line + "\n" + "ping\n");
    EXPECT_FALSE(channel.io().read().has_value()) << c.line;
    auto lines = channel.outputLines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // The reply parses even when the line held invalid UTF-8.
    json reply = json::parse(lines[0]);  // valid JSON, also for invalid UTF-8 input
    EXPECT_EQ(reply.at("type"), "error");
    // The reply holds only "type" and "error".
    EXPECT_EQ(reply.size(), 2u);
    const std::string error = reply.at("error").get<std::string>();
    if (!c.error.empty() && c.error.back() == '*') {
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.line << " -> " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.line;
    }
    // The bad line changed nothing: the next one reads normally.
    auto next = channel.io().read();
    ASSERT_TRUE(next.has_value()) << c.line;
    EXPECT_TRUE(std::holds_alternative<PingRequest>(*next));
    // Still one line: the ping added no output.
    EXPECT_EQ(channel.outputLines().size(), 1u);
  }
}

// Unlike "ping" or "start", the bare record-screen tag is not decoded as a request, so the error
// is the JSON syntax error rather than a missing key.
TEST(LineIO, BareRecordScreenReportsTheSyntaxErrorNotMissingKeys) {
  Channel channel("record-screen\n");
  EXPECT_FALSE(channel.io().read());
  const std::string error = errorOf(channel.outputLines().at(0));
  EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
  EXPECT_EQ(error.find("missing key"), std::string::npos) << error;
}

TEST(LineIO, ReadsAVeryLongLine) {
  const std::string path(1 << 20, 'a');
  // The first line, with its 1 MiB path, is read whole, so kMaxLineBytes is at least its length.
  // The 1 MiB line of x's then gives the one error.
  Channel channel(R"({"type":"record-device","outputPath":")" + path +
                  R"(","deviceId":"d","recordKind":"video"})" + "\n" + std::string(1 << 20, 'x') + "\n");
  auto request = channel.io().read();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<RecordDeviceRequest>(*request).outputPath, path);
  EXPECT_FALSE(channel.io().read());
  EXPECT_EQ(channel.outputLines().size(), 1u);
}

TEST(LineIO, SkipsTheRestOfAnOverlongLineAndReadsOn) {
  const std::string limitError =
      "Invalid message: line longer than the limit of " + std::to_string(LineIO::kMaxLineBytes) + " bytes";
  struct Case {
    std::size_t length;
    bool overLimit;
  };
  const std::vector<Case> cases = {
      {LineIO::kMaxLineBytes, false},
      {LineIO::kMaxLineBytes + 1, true},
      {3 * LineIO::kMaxLineBytes + 7, true},
  };
  for (const auto& c : cases) {
    // Spaces then a ping: within the limit the line is whole (and not JSON).
    Channel channel(std::string(c.length - 4, ' ') + "ping\nping\n");
    EXPECT_FALSE(channel.io().read()) << c.length;
    const auto lines = channel.outputLines();
    ASSERT_EQ(lines.size(), 1u) << c.length;
    if (c.overLimit) {
      EXPECT_EQ(errorOf(lines[0]), limitError) << c.length;
    } else {
      EXPECT_EQ(errorOf(lines[0]).rfind("Invalid message: not valid JSON: ", 0), 0u) << c.length;
    }
    auto next = channel.io().read();
    ASSERT_TRUE(next) << c.length;
    EXPECT_TRUE(std::holds_alternative<PingRequest>(*next));
  }
}

// Dense JSON makes a document many times the size of its text; the count
// of values bounds it.
TEST(LineIO, RefusesATextOfMoreValuesThanTheLimit) {
  // Example: values = 5 builds {"type":"ping","x":[0,0]}, which counts the object, "ping", the
  // list and two zeros. In general there are values - 3 zeros.
  auto pingWithList = [](std::size_t values) {
    // The object, its "type" and the list are three of the values.
    std::string line = R"({"type":"ping","x":[0)";
    for (std::size_t i = 4; i < values; ++i) line += ",0";
    return line + "]}";
  };
  Channel atLimit(pingWithList(kMaxJsonValues) + "\n");
  auto request = atLimit.io().read();
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<PingRequest>(*request));

  Channel overLimit(pingWithList(kMaxJsonValues + 1) + "\n");
  EXPECT_FALSE(overLimit.io().read());
  const auto lines = overLimit.outputLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(errorOf(lines[0]), "Invalid message: not valid JSON: more than 100000 values");
}

// A pipe is used so that the second read really blocks waiting for a line.
TEST(LineIO, StopOrderEndsAReadThatWaitsForALine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  std::FILE* out = std::tmpfile();
  auto stop = std::make_shared<StopOrder>();
  {
    LineIO io(in, out, stop);
    ASSERT_EQ(::write(fds[1], "ping\n", 5), 5);
    // A read before any stop order succeeds.
    EXPECT_TRUE(io.nextRequest());
    std::optional<std::optional<Request>> result;
    std::thread reader([&] { result.emplace(io.nextRequest()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The order is given after 100 ms, while the reader is presumably blocked; it must return
    // none.
    stop->give();
    reader.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // A line that is waiting already loses to the order, now and later.
    ASSERT_EQ(::write(fds[1], "ping\n", 5), 5);
    EXPECT_FALSE(io.read());
    EXPECT_FALSE(io.nextRequest());
    // Neither call reads the ready line, and the channel does not report end of input, because the
    // input has not ended.
    EXPECT_FALSE(io.atEnd());
  }
  std::fflush(out);
  // Nothing was written: neither stopped read produced an error reply.
  EXPECT_EQ(std::ftell(out), 0);
  close(fds[1]);
  std::fclose(in);
  std::fclose(out);
}

TEST(LineIO, ErrorForAnUnterminatedLongStringStaysShort) {
  // An unterminated 1 MiB string ends the line. The error reply stays under 400 bytes, so it does
  // not echo the line.
  Channel channel(R"({"type":")" + std::string(1 << 20, 'a') + "\n");
  EXPECT_FALSE(channel.io().read());
  const auto lines = channel.outputLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 400u);
  EXPECT_NE(errorOf(lines[0]).find("missing closing quote"), std::string::npos);
}

TEST(LineIO, EndOfInputGivesNoneForeverWithoutWriting) {
  // The input has no final line feed, and the last line is still decoded.
  Channel channel("ping");  // last line without its line feed still counts
  EXPECT_TRUE(channel.io().read());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(channel.io().read());
  EXPECT_EQ(channel.output(), "");
}

// The write end is closed before the first read, and a second read after end of input still gives
// none.
TEST(LineIO, EndOfInputIsRememberedEvenIfMoreArrives) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  std::FILE* out = std::tmpfile();
  {
    LineIO io(in, out);
    close(fds[1]);
    EXPECT_FALSE(io.read());
    EXPECT_FALSE(io.read());
  }
  std::fclose(in);
  std::fclose(out);
}

// Numbers are truncated toward zero (100.7 becomes 100, -3.9 becomes -3), and 1e300 is clamped to
// the largest int64. Request fields that were never set are written with their defaults: displayId
// 0 and an all-zero area.
TEST(LineIO, WritesCompactLinesInFieldOrderWithoutNull) {
  Channel channel("");
  channel.io().write(PingResponse{});
  GetDevicesResponse empty;
  channel.io().write(empty);
  channel.io().write(makeScreenshotMessage("shot-1", 100.7, 200.2));
  channel.io().write(makeScreenshotMessage("neg", -3.9, 1e300));
  RecordScreenRequest request;
  request.outputPath = "/a/b";
  request.recordKind = "video";
  channel.io().write(request);
  const auto lines = channel.outputLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"type":"pong"})");
  EXPECT_EQ(lines[1], R"({"type":"get-devices","devices":[]})");
  EXPECT_EQ(lines[2], R"({"type":"screenshot","name":"shot-1","x":100,"y":200})");
  EXPECT_EQ(lines[3], R"({"type":"screenshot","name":"neg","x":-3,"y":9223372036854775807})");
  EXPECT_EQ(lines[4],
            R"({"type":"record-screen","outputPath":"/a/b","displayId":0,"area":{"x":0,"y":0,"width":0,"height":0},"recordKind":"video"})");
}

// The control characters are escaped, so the message stays on one line, and NUL survives. 0xFF
// becomes U+FFFD (EF BF BD), so 6 bytes plus 3 give the expected 9.
TEST(LineIO, ControlCharactersAndInvalidUtf8StayOnOneValidLine) {
  Channel channel("");
  ErrorMessage message;
  message.error = std::string("a\nb\r\0c\xff", 7);
  channel.io().write(message);
  const auto lines = channel.outputLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]).at("error"), std::string("a\nb\r\0c\xEF\xBF\xBD", 9));
}

// parsers() is iterated as tag and parser pairs. Sorting makes the comparison independent of the
// map's order.
TEST(LineIO, ParsersHoldTheSevenRequestTags) {
  std::vector<std::string> tags;
  for (const auto& [tag, parser] : parsers()) tags.push_back(tag);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"get-devices", "get-mobile-devices", "ping", "record-device",
                                            "record-screen", "start", "stop"}));
}

// 10,000 lines, each padded with 200 'p's, from two threads. Any interleaving inside a line would
// break its JSON parse or its final line feed.
TEST(LineIO, TwoThreadsWritingGiveWholeLines) {
  // Together within the output queue's bounds, so none is dropped.
  constexpr int kPerThread = 5000;
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::tmpfile();
  {
    // The block ends, destroying io, only after both writers have joined. The file is read back
    // only after that.
    LineIO io(in, out);
    auto writer = [&io](const std::string& name) {
      for (int i = 0; i < kPerThread; ++i) {
        io.write(makeScreenshotMessage(name + std::to_string(i) + std::string(200, 'p'), i, i));
      }
    };
    std::thread main(writer, "main");
    std::thread task(writer, "task");
    main.join();
    task.join();
  }
  std::rewind(out);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  int main = 0, task = 0;
  while ((n = getline(&line, &capacity, out)) > 0) {
    ASSERT_EQ(line[n - 1], '\n');
    json message = json::parse(std::string(line, n - 1));
    (message.at("name").get<std::string>().rfind("main", 0) == 0 ? main : task)++;
  }
  free(line);
  EXPECT_EQ(main, kPerThread);
  EXPECT_EQ(task, kPerThread);
  std::fclose(out);
  std::fclose(in);
}

// Thousands of generated bad lines (and some good ones) through a pipe: each
// gives exactly one request or one error reply, and nothing crashes.
TEST(LineIO, FuzzedLinesGiveOneAnswerEach) {
  // A fixed seed makes the generated lines the same on every run.
  std::mt19937 random(20261216);
  const std::vector<std::string> fragments = {
      "{", "}", "[", "]", "\"", ":", ",", "type", "\"type\"", "\"ping\"", "\"record-screen\"", "null",
      "true", "1.5", "-0", "1e400", "9223372036854775808", "\\u0000", "\\ud800", "\xff", "\xc3", std::string(1, '\0'),
      " ", "\t", "\r", "ping", "start", "\"area\"", "{\"x\":1}", "\"displayId\"", "\"outputPath\"", "\"a\"",
  };
  const std::vector<std::string> good = {"ping", R"({"type":"stop","x":[1,{"y":null}]})", "start",
                                         R"({"type":"get-devices"})"};
  std::string input;
  std::vector<bool> expectRequest;
  for (int i = 0; i < 5000; ++i) {
    // Every tenth line is a known good request; the rest may or may not decode.
    if (i % 10 == 0) {
      input += good[random() % good.size()];
      expectRequest.push_back(true);
    } else {
      std::string line;
      const int pieces = 1 + random() % 12;
      for (int p = 0; p < pieces; ++p) line += fragments[random() % fragments.size()];
      // Turns any line feed into a space, so each generated line stays one input line.
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      input += line;
      expectRequest.push_back(false);  // unknown: decided below
    }
    input += '\n';
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A feeder thread writes while the test reads, so the pipe filling up cannot block the test.
  std::thread feeder([&] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= n;
    }
    close(fds[1]);
  });
  std::FILE* in = fdopen(fds[0], "r");
  std::FILE* out = std::tmpfile();
  size_t requests = 0, lines = 0;
  {
    LineIO io(in, out);
    for (size_t i = 0; i < expectRequest.size(); ++i) {
      // Waiting before and after the read makes the ftell difference count only this line's reply.
      io.waitUntilWritten(std::chrono::seconds(10));
      const long before = std::ftell(out);
      auto request = io.read();
      io.waitUntilWritten(std::chrono::seconds(10));
      const long written = std::ftell(out) - before;
      if (request) {
        ++requests;
        EXPECT_EQ(written, 0) << "line " << i;
      } else {
        EXPECT_FALSE(expectRequest[i]) << "line " << i;
        EXPECT_GT(written, 0) << "line " << i;
      }
    }
    EXPECT_FALSE(io.read());
  }
  feeder.join();
  std::rewind(out);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, out)) > 0) {
    ++lines;
    EXPECT_EQ(json::parse(std::string(line, n - 1)).at("type"), "error");
  }
  free(line);
  // Each input line produced exactly one request or one error line, never both and never neither.
  EXPECT_EQ(lines + requests, expectRequest.size());
  std::fclose(in);
  std::fclose(out);
}

namespace {

// The tag of a request, for comparing sequences.
std::string tagOf(const Request& request) {
  // Each request type has a type member holding its tag.
  return std::visit([](const auto& r) { return std::string(r.type); }, request);
}

// The parent's end of a pipe that several channels read through one
// InputLines, as every channel on the process's standard input does.
class SharedInput {
 public:
  SharedInput() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    in_ = fdopen(fds_[0], "r");
    out_ = std::tmpfile();
    lines_ = std::make_shared<InputLines>(in_);
    output_ = std::make_shared<OutputLines>(out_);
  }
  // output_ is released before the file it writes to is closed.
  ~SharedInput() {
    output_.reset();
    closeInput();
    std::fclose(in_);
    std::fclose(out_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeInput() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // A new channel on the shared input, as a command creates one.
  std::unique_ptr<LineIO> channel(std::shared_ptr<const StopOrder> stop = nullptr) {
    return std::make_unique<LineIO>(lines_, output_, std::move(stop));
  }
  std::string output() {
    output_->waitUntilWritten(std::chrono::seconds(10));
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::shared_ptr<InputLines> lines_;
  std::shared_ptr<OutputLines> output_;
};

}  // namespace

// A recording request with "start" and "stop" in one write: the channel the
// recording creates after the first line was read still gets the other two,
// and the first channel gets what follows the recording's "stop".
TEST(LineIO, AChannelCreatedLaterReadsWhatAnEarlierOneLeftInTheBuffer) {
  SharedInput input;
  auto mode = input.channel();
  input.send("ping\nstart\nstop\nping\n");
  // The first read may pull several lines into the shared InputLines. The recording channel still
  // gets "start" and "stop" from there, and mode then gets the last "ping".
  ASSERT_EQ(tagOf(*mode->nextRequest()), "ping");
  {
    auto recording = input.channel();
    EXPECT_EQ(tagOf(*recording->nextRequest()), "start");
    EXPECT_EQ(tagOf(*recording->nextRequest()), "stop");
  }
  EXPECT_EQ(tagOf(*mode->nextRequest()), "ping");
  input.closeInput();
  EXPECT_FALSE(mode->nextRequest());
  EXPECT_EQ(input.output(), "");
}

// However the parent's bytes are cut into writes, and whichever channel
// reads next, every line is handed out once, in order.
TEST(LineIO, EveryLineOnceInOrderWhateverTheWritesAndReaders) {
  // The 100000 leading spaces make that line fail as JSON, giving "error". "ping\r" still decodes
  // as ping.
  const std::vector<std::string> lines = {
      R"({"type":"ping"})", "start", "stop", std::string(100000, ' ') + "get-devices", "ping\r", "get-mobile-devices",
      R"({"type":"stop"})", "start"};
  const std::vector<std::string> tags = {"ping", "start", "stop", "error", "ping", "get-mobile-devices", "stop",
                                         "start"};
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  struct Case {
    const char* name;
    size_t chunk;      // bytes per write; 0: random sizes
    bool pause;        // a short pause after each write
    bool newChannels;  // a new channel for every line
  };
  const Case cases[] = {
      {"all in one write", bytes.size(), false, true},    {"one byte at a time", 1, false, true},
      {"random pieces", 0, false, true},                  {"random pieces, slowly", 0, true, true},
      {"random pieces, one channel", 0, false, false},    {"cut at the buffer size", 64 * 1024 - 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedInput input;
    std::thread feeder([&] {
      std::mt19937 random(7);
      for (size_t at = 0; at < bytes.size();) {
        // A chunk of 0 means random write sizes from 1 to 9000 bytes.
        const size_t size = std::min(bytes.size() - at, c.chunk ? c.chunk : 1 + random() % 9000);
        input.send(bytes.substr(at, size));
        at += size;
        if (c.pause) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      input.closeInput();
    });
    std::vector<std::string> got;
    auto kept = input.channel();
    for (size_t i = 0; i < tags.size(); ++i) {
      auto fresh = c.newChannels ? input.channel() : nullptr;
      // With newChannels, each line is read by a fresh channel that is destroyed at the end of the
      // iteration; otherwise kept reads every line.
      LineIO& io = fresh ? *fresh : *kept;
      const auto request = io.read();
      got.push_back(request ? tagOf(*request) : "error");
    }
    EXPECT_FALSE(kept->nextRequest());
    // A channel created after the end was met reports end of input at once.
    EXPECT_TRUE(input.channel()->atEnd());
    feeder.join();
    EXPECT_EQ(got, tags);
    const std::string output = input.output();
    // Only the padded line produced a reply.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);  // the padded line
  }
}

// The end of input, met by one channel, is met by every later one at once:
// no loop reads again, and nothing is written.
TEST(LineIO, EndOfInputMetByOneChannelHoldsForTheNext) {
  SharedInput input;
  input.send("stop");
  input.closeInput();
  auto recording = input.channel();
  // The input is closed before the channel exists, and the unterminated "stop" still decodes.
  EXPECT_EQ(tagOf(*recording->nextRequest()), "stop");  // a last line without its line feed
  EXPECT_FALSE(recording->nextRequest());
  auto mode = input.channel();
  EXPECT_TRUE(mode->atEnd());
  EXPECT_FALSE(mode->nextRequest());
  EXPECT_EQ(input.output(), "");
}

// A stop order that comes while half a line has arrived ends that read; the
// half is kept, and a channel that reads later gets the whole line.
TEST(LineIO, AStopOrderMidLineKeepsThePartReadForTheNextReader) {
  SharedInput input;
  auto stop = std::make_shared<StopOrder>();
  auto stopping = input.channel(stop);
  // Half a line with no line feed, so the reader blocks until the stop order arrives.
  input.send(R"({"type":)");
  std::optional<std::optional<Request>> result;
  std::thread reader([&] { result.emplace(stopping->read()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop->give();
  reader.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  input.send("\"ping\"}\n");
  // A new channel joins the kept half with the rest and decodes a ping. No error was written for
  // the interrupted read.
  EXPECT_EQ(tagOf(*input.channel()->nextRequest()), "ping");
  EXPECT_EQ(input.output(), "");
}
