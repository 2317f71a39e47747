// Input for the activity-log benchmark: XTest relative pointer motion at a
// fixed rate, and the time each motion's item reaches a JSON-array log file.
//
//   input_generator RATE SECONDS LOGFILE
//
// Moves the pointer by one pixel right and back, RATE times a second for
// SECONDS. A second thread follows LOGFILE with inotify and notes when each
// new item ("\n  {") appears. Items are paired with motions in order, so the
// latencies hold only while nothing is lost. Prints one JSON object:
//   {"sent":N,"seen":M,"latency_ms":{"median":..,"p99":..,"max":..},"send_overrun_ms":..}
// "seen" counts items that appeared until 2 s after the last motion.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleepUntil(double t) {
  timespec ts{};
  ts.tv_sec = time_t(t);
  ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Follows a growing file and stamps every item start it finds.
class LogFollower {
 public:
  explicit LogFollower(const char* path) : path_(path) {}

  bool open() {
    fd_ = ::open(path_, O_RDONLY | O_CLOEXEC);
    notify_ = inotify_init1(IN_CLOEXEC);
    if (fd_ < 0 || notify_ < 0) return false;
    if (inotify_add_watch(notify_, path_, IN_MODIFY) < 0) return false;
    // Items written before the motions began are not ours.
    drain(false);
    return true;
  }

  // Runs until `until()` says so; stamps found items.
  template <class Until>
  void follow(Until until) {
    while (!until()) {
      pollfd p{notify_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char events[4096];
        if (read(notify_, events, sizeof events) < 0) break;
      }
      drain(true);
    }
  }

  const std::vector<double>& stamps() const { return stamps_; }
  std::atomic<size_t> seen{0};

  ~LogFollower() {
    if (fd_ >= 0) ::close(fd_);
    if (notify_ >= 0) ::close(notify_);
  }

 private:
  void drain(bool stamp) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const double now = monotonicSeconds();
      carry_.append(buf, size_t(n));
      size_t at = 0;
      while ((at = carry_.find("\n  {", at)) != std::string::npos) {
        if (stamp) {
          stamps_.push_back(now);
          seen.store(stamps_.size());
        }
        at += 4;
      }
      carry_.erase(0, carry_.size() > 3 ? carry_.size() - 3 : 0);
    }
  }

  const char* path_;
  int fd_ = -1;
  int notify_ = -1;
  std::string carry_;
  std::vector<double> stamps_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RATE SECONDS LOGFILE\n", argv[0]);
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  if (rate <= 0 || seconds <= 0) return 2;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  int ev, err, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "no XTest\n");
    return 1;
  }
  LogFollower follower(argv[3]);
  if (!follower.open()) {
    std::fprintf(stderr, "cannot follow %s\n", argv[3]);
    return 1;
  }

  const size_t count = size_t(rate * seconds);
  std::vector<double> sent;
  sent.reserve(count);
  std::atomic<bool> sending{true};
  std::atomic<double> lastSend{0};
  std::thread watcher([&] {
    follower.follow([&] {
      if (sending.load()) return false;
      return follower.seen.load() >= sent.size() || monotonicSeconds() > lastSend.load() + 2.0;
    });
  });

  double overrun = 0;
  const double t0 = monotonicSeconds() + 0.05;
  for (size_t i = 0; i < count; ++i) {
    const double due = t0 + double(i) / rate;
    sleepUntil(due);
    XTestFakeRelativeMotionEvent(dpy, (i % 2) ? -1 : 1, 0, CurrentTime);
    XFlush(dpy);
    const double now = monotonicSeconds();
    overrun = std::max(overrun, now - due);
    sent.push_back(now);
  }
  XSync(dpy, False);
  lastSend.store(monotonicSeconds());
  sending.store(false);
  watcher.join();

  const auto& stamps = follower.stamps();
  std::vector<double> latency;
  for (size_t i = 0; i < std::min(stamps.size(), sent.size()); ++i) latency.push_back((stamps[i] - sent[i]) * 1e3);
  std::printf(
      "{\"sent\":%zu,\"seen\":%zu,\"latency_ms\":{\"median\":%.3f,\"p99\":%.3f,\"max\":%.3f},"
      "\"send_overrun_ms\":%.3f}\n",
      sent.size(), stamps.size(), percentile(latency, 0.5), percentile(latency, 0.99), percentile(latency, 1.0),
      overrun * 1e3);
  XCloseDisplay(dpy);
  return 0;
}
