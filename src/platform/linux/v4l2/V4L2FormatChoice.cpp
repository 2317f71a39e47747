/*
 * Implements chooseV4L2Format in three passes and does not touch the device. First it keeps the
 * offers whose pixel format the decoder accepts. Then it picks one size from the union of their
 * sizes. Last, at that size, it picks the format with the best rate score, ties going to the
 * earlier preference, and chooses that format's interval.
 */
#include "platform/linux/v4l2/V4L2FormatChoice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/v4l2/V4L2FrameDecoder.hpp"

namespace vorlet {

namespace {

struct Size {
  int width = 0;
  int height = 0;
  int64_t area() const { return static_cast<int64_t>(width) * height; }
  bool operator==(const Size&) const = default;
};

// 29.97 fps (1001/30000 s) counts as 30.
bool reachesWantedRate(const V4L2Interval& interval) {
  // Example: 1001/30000 s is 0.03337 s, under 1/29.5 = 0.0339 s, so it counts. 1/25 s is 0.04 s
  // and does not.
  return interval.numerator > 0 && interval.denominator > 0 &&
         interval.seconds() <= 1.0 / (kV4L2WantedFramesPerSecond - 0.5);
}

double framesPerSecond(const V4L2Interval& interval) {
  return interval.numerator ? static_cast<double>(interval.denominator) / interval.numerator : 0.0;
}

// Cross-multiplying compares aspect ratios without division. Example: 1280×720 against 1920×1080
// gives 1280·1080 = 1920·720 = 1,382,400, so the two match.
bool sameShape(Size a, Size b) { return static_cast<int64_t>(a.width) * b.height == static_cast<int64_t>(b.width) * a.height; }

std::vector<Size> offeredSizes(const std::vector<const V4L2FormatOffer*>& accepted) {
  std::vector<Size> sizes;
  for (const V4L2FormatOffer* offer : accepted) {
    for (const V4L2SizeOffer& s : offer->sizes) {
      Size size{s.width, s.height};
      if (size.width > 0 && size.height > 0 && std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
        sizes.push_back(size);
      }
    }
  }
  return sizes;
}

Size chooseSize(const std::vector<Size>& sizes, const V4L2FormatRequest& request) {
  if (sizes.empty()) {
    // The driver adjusts an asked size to the nearest it has.
    if (request.width && request.height) return {*request.width, *request.height};
    return {request.currentWidth, request.currentHeight};
  }
  if (!request.width || !request.height) {
    // Without a requested size, the largest offered area wins. max_element keeps the first of
    // equal areas.
    return *std::max_element(sizes.begin(), sizes.end(), [](Size a, Size b) { return a.area() < b.area(); });
  }
  const Size wanted{*request.width, *request.height};
  if (std::find(sizes.begin(), sizes.end(), wanted) != sizes.end()) return wanted;
  std::optional<Size> larger;
  for (Size s : sizes) {
    // Example: asked 1280×720 with 640×480 and 1920×1080 offered picks 1920×1080. It is the
    // smallest offered size of the same shape that is at least as large.
    if (sameShape(s, wanted) && s.width >= wanted.width && s.height >= wanted.height &&
        (!larger || s.area() < larger->area())) {
      larger = s;
    }
  }
  if (larger) return *larger;
  // Example: asked 800×600 (480,000) with 640×480 (307,200) and 1280×720 (921,600) offered picks
  // 640×480, whose area is 172,800 away against 441,600.
  Size best = sizes.front();
  for (Size s : sizes) {
    const int64_t d = std::llabs(s.area() - wanted.area());
    const int64_t bestD = std::llabs(best.area() - wanted.area());
    if (d < bestD || (d == bestD && s.area() > best.area())) best = s;
  }
  return best;
}

// The offered intervals of a format at a size; nothing when the format does
// not offer the size (a format that lists no sizes offers only the current).
std::optional<std::vector<V4L2Interval>> intervalsAt(const V4L2FormatOffer& offer, Size size, bool anySizesListed) {
  // When no format lists sizes, every format is valid at the current size and reports no
  // intervals.
  if (offer.sizes.empty()) {
    if (anySizesListed) return std::nullopt;
    return std::vector<V4L2Interval>{};
  }
  for (const V4L2SizeOffer& s : offer.sizes) {
    if (Size{s.width, s.height} == size) return s.intervals;
  }
  return std::nullopt;
}

// How good a format is at the chosen size: reaching 30 fps first, then the
// fastest; a device that does not list its rates is taken at its word that
// 30 fps can be asked for.
double rateScore(const std::vector<V4L2Interval>& intervals) {
  // A score is capped at 30, so every format that reaches 30 fps ties. Between formats that do
  // not, the faster one scores higher.
  if (intervals.empty()) return kV4L2WantedFramesPerSecond;
  double fastest = 0.0;
  for (const V4L2Interval& i : intervals) fastest = std::max(fastest, framesPerSecond(i));
  return std::min(fastest, kV4L2WantedFramesPerSecond);
}

V4L2Interval chooseInterval(const std::vector<V4L2Interval>& intervals) {
  const V4L2Interval wanted{1, static_cast<uint32_t>(kV4L2WantedFramesPerSecond)};
  if (intervals.empty()) return wanted;
  const V4L2Interval* best = nullptr;
  auto distance = [&](const V4L2Interval& i) { return std::fabs(i.seconds() - wanted.seconds()); };
  for (const V4L2Interval& i : intervals) {
    // Example: from {1/15, 1/60}, only 1/60 reaches 30 fps, so it is chosen even though 1/15 is
    // nearer in seconds.
    if (reachesWantedRate(i) && (!best || distance(i) < distance(*best))) best = &i;
  }
  if (!best) {
    for (const V4L2Interval& i : intervals) {
      if (i.denominator && (!best || i.seconds() < best->seconds())) best = &i;
    }
  }
  return best ? *best : wanted;
}

}  // namespace

std::optional<V4L2FormatChoice> chooseV4L2Format(const std::vector<V4L2FormatOffer>& offers,
                                                 const V4L2FormatRequest& request) {
  std::vector<const V4L2FormatOffer*> accepted;
  for (const V4L2FormatOffer& offer : offers) {
    if (v4l2FormatPreference(offer.pixelFormat)) accepted.push_back(&offer);
  }
  if (accepted.empty()) return std::nullopt;
  const std::vector<Size> sizes = offeredSizes(accepted);
  const Size size = chooseSize(sizes, request);
  // A non-positive size comes from a device that lists no sizes, has no request, and reported no
  // current size.
  if (size.width <= 0 || size.height <= 0) return std::nullopt;

  const V4L2FormatOffer* best = nullptr;
  std::vector<V4L2Interval> bestIntervals;
  for (const V4L2FormatOffer* offer : accepted) {
    auto intervals = intervalsAt(*offer, size, !sizes.empty());
    if (!intervals) continue;
    if (best) {
      const double score = rateScore(*intervals);
      const double bestScore = rateScore(bestIntervals);
      // A format replaces the best so far only if it scores higher, or scores the same with a
      // smaller preference index, meaning it is earlier in the decoder's list.
      if (score < bestScore) continue;
      if (score == bestScore &&
          *v4l2FormatPreference(offer->pixelFormat) >= *v4l2FormatPreference(best->pixelFormat)) {
        continue;
      }
    }
    best = offer;
    bestIntervals = std::move(*intervals);
  }
  if (!best) return std::nullopt;
  return V4L2FormatChoice{best->pixelFormat, size.width, size.height, chooseInterval(bestIntervals)};
}

}  // namespace vorlet
