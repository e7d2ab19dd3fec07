/*
 * Turns gray pictures into black and white masks by direct arithmetic, and measures or cleans such
 * masks. The window methods take a mean and a deviation per pixel from WindowMoments and hand one
 * threshold per pixel to Decide. The normalised method divides each pixel by an interpolated
 * background, takes two thresholds from the histogram of the results and floods from the low one
 * up to the high one. OraclePageStrokeWidth chains that method with despeckling and the run
 * lengths. No state outlives a call, so the functions can be called in any order.
 */
#include "support/method_oracle.h"

#include <algorithm>
#include <cmath>

namespace {

struct Moments {
  std::vector<double> mean;
  std::vector<double> deviation;
};

// Every window's sums taken pixel by pixel.
Moments WindowMoments(const GrayPicture& picture, int size) {
  // An even size covers the same window as the next odd one: 4 and 5 both reach 2 pixels to each
  // side.
  const int half = size / 2;
  Moments moments;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      unsigned long long s1 = 0;
      unsigned long long s2 = 0;
      unsigned long long n = 0;
      // The window is clipped at the picture's edges and n counts only the pixels inside, so a
      // window of size 3 at a corner of a larger picture averages 4 pixels.
      for (int v = std::max(0, y - half); v <= std::min(picture.height - 1, y + half); ++v) {
        for (int u = std::max(0, x - half); u <= std::min(picture.width - 1, x + half); ++u) {
          const unsigned long long p = picture.At(u, v);
          s1 += p;
          s2 += p * p;
          ++n;
        }
      }
      const double sum = static_cast<double>(s1);
      const double area = static_cast<double>(n);
      // The sample variance, over n - 1: pixels 10 and 20 give (500 - 900 / 2) / 1 = 50. A window
      // of a single pixel gives 0 / 0, a NaN that stays in the deviation and that the callers must
      // cope with.
      double variance = (static_cast<double>(s2) - sum * sum / area) / (area - 1.0);
      // Rounding in the division can leave a flat window just below 0, and the root would then be
      // NaN.
      if (variance < 0) variance = 0;
      moments.mean.push_back(sum / area);
      moments.deviation.push_back(std::sqrt(variance));
    }
  }
  return moments;
}

std::vector<std::uint8_t> Decide(const GrayPicture& picture, const std::vector<double>& threshold) {
  std::vector<std::uint8_t> white;
  for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
    // A pixel equal to its threshold is white. So is one whose threshold is NaN, since the
    // comparison is then false.
    white.push_back(threshold[i] > picture.pixels[i] ? 0 : 1);
  }
  return white;
}

}  // namespace

double OraclePageRange(const GrayPicture& picture, int size, double percentile) {
  const Moments moments = WindowMoments(picture, size);
  std::vector<double> rounded;
  for (const double s : moments.deviation) {
    // NaN has no place in an ordering and would break the sort below, so one-pixel windows are
    // left out. A deviation of 3.02 becomes 193 / 64 = 3.015625.
    if (!std::isnan(s)) rounded.push_back(std::floor(s * 64) / 64);
  }
  if (rounded.empty()) return 128;
  std::sort(rounded.begin(), rounded.end());
  const double n = static_cast<double>(rounded.size());
  // The rank counts from 1: 50 percent of 5 values is 2.5, so rank 3, index 2. The two bounds keep
  // percentiles of 0 and above 100 inside the list.
  const double rank = std::max(1.0, std::ceil(percentile / 100 * n));
  const double range = rounded[static_cast<std::size_t>(std::min(rank, n)) - 1];
  return range > 0 ? range : 128;
}

std::vector<std::uint8_t> OracleSauvolaRange(const GrayPicture& picture, int size, double weight,
                                             double range) {
  const Moments moments = WindowMoments(picture, size);
  std::vector<double> threshold;
  for (std::size_t i = 0; i < moments.mean.size(); ++i) {
    // With mean 100, deviation 64, range 128 and weight 0.2 the threshold is 100 * (1 - 0.1) = 90.
    // The range must not be 0, which OraclePageRange ensures by its fallback.
    threshold.push_back(moments.mean[i] * (1 + weight * (moments.deviation[i] / range - 1)));
  }
  return Decide(picture, threshold);
}

std::vector<std::uint8_t> OracleWolf(const GrayPicture& picture, int size, double weight) {
  const Moments moments = WindowMoments(picture, size);
  double darkest = 255;
  for (const std::uint8_t p : picture.pixels) darkest = std::min<double>(darkest, p);
  double range = 0;
  for (const double s : moments.deviation) {
    // A NaN deviation fails this comparison and so cannot become the range.
    if (s > range) range = s;
  }
  std::vector<double> threshold;
  for (std::size_t i = 0; i < moments.mean.size(); ++i) {
    const double m = moments.mean[i];
    const double ratio = range > 0 ? moments.deviation[i] / range : 0;
    // At the largest deviation the threshold is the mean itself; in a flat window it falls towards
    // the darkest pixel. With m 200, darkest 50 and weight 0.5 these are 200 and 125.
    threshold.push_back((1 - weight) * m + weight * darkest + weight * ratio * (m - darkest));
  }
  return Decide(picture, threshold);
}

namespace {

// Otsu over the levels from first to 255, every candidate's classes summed afresh; -1 where
// none splits them.
int OracleOtsu(const std::vector<double>& counts, int first) {
  double total = 0;
  double totalSum = 0;
  for (int l = first; l < 256; ++l) {
    total += counts[static_cast<std::size_t>(l)];
    totalSum += counts[static_cast<std::size_t>(l)] * l;
  }
  int best = -1;
  double bestSpread = -1;
  // Level 255 is no candidate, as nothing would lie above it. A first of 255 therefore tries
  // nothing and returns -1.
  for (int t = first; t < 255; ++t) {
    double n = 0;
    double s = 0;
    for (int l = first; l <= t; ++l) {
      n += counts[static_cast<std::size_t>(l)];
      s += counts[static_cast<std::size_t>(l)] * l;
    }
    if (n == 0 || n == total) continue;
    // This equals n * (total - n) times the squared difference of the class means. Two pixels at
    // level 10 and two at 20 give 40 * 40 / 4 = 400, which is 2 * 2 * 100.
    const double spread =
        (total * s - n * totalSum) * (total * s - n * totalSum) / (n * (total - n));
    // The strict comparison keeps the lowest of equal candidates: with levels 10 and 20 alone,
    // every t from 10 to 19 ties and 10 is returned.
    if (spread > bestSpread) {
      bestSpread = spread;
      best = t;
    }
  }
  return best;
}

}  // namespace

OracleThresholds OracleThresholdsOf(const std::vector<double>& counts) {
  double total = 0;
  for (int l = 0; l < 256; ++l) total += counts[static_cast<std::size_t>(l)];
  int first = 0;
  int t = OracleOtsu(counts, 0);
  // Each new split lies above the last, so t rises on every round and the loop ends.
  for (;;) {
    if (t < 0) return {-1, -1, -1};
    // Counted from level 0, not from first, so the marks set aside by earlier splits are included.
    // Of 1000 pixels, 4 below lead to another split and 5 do not.
    double below = 0;
    for (int l = 0; l <= t; ++l) below += counts[static_cast<std::size_t>(l)];
    // Fewer than a two-hundredth of the pixels: dark marks, split again above them.
    if (below * 200 >= total) break;
    const int again = OracleOtsu(counts, t + 1);
    if (again < 0) break;
    first = t + 1;
    t = again;
  }
  // The mean of the ink class, the levels the last split put below it.
  double n = 0;
  double sum = 0;
  for (int l = first; l <= t; ++l) {
    n += counts[static_cast<std::size_t>(l)];
    sum += counts[static_cast<std::size_t>(l)] * l;
  }
  // For t = 155 high is 165, and low is 55 or the ink mean if that is higher. Low never exceeds t,
  // and high stays below 255, so level 255 is never turned black.
  const int high = t + static_cast<int>(std::floor(0.1 * (255 - t) + 0.5));
  // n is not 0 here, because OracleOtsu accepts only splits with pixels in both classes.
  const int low = std::max(255 - 2 * (255 - t), static_cast<int>(std::floor(sum / n)));
  return {t, low, high};
}

std::vector<std::uint8_t> OracleNormalisedOtsu(const GrayPicture& picture, int factor, int radius) {
  // Rounded up, so that a partial block at the edge gets its own cell and no block is empty: width
  // 10 with factor 4 gives 3 cells, the last 2 pixels wide.
  const int cellsWide = (picture.width + factor - 1) / factor;
  const int cellsHigh = (picture.height + factor - 1) / factor;
  std::vector<int> cells;
  for (int i = 0; i < cellsHigh; ++i) {
    for (int j = 0; j < cellsWide; ++j) {
      std::vector<int> block;
      for (int y = i * factor; y < std::min((i + 1) * factor, picture.height); ++y) {
        for (int x = j * factor; x < std::min((j + 1) * factor, picture.width); ++x) {
          block.push_back(picture.At(x, y));
        }
      }
      std::sort(block.begin(), block.end());
      cells.push_back(block[(block.size() - 1) / 2]);
    }
  }
  std::vector<long long> median;
  for (int i = 0; i < cellsHigh; ++i) {
    for (int j = 0; j < cellsWide; ++j) {
      std::vector<int> window;
      for (int v = std::max(0, i - radius); v <= std::min(cellsHigh - 1, i + radius); ++v) {
        for (int u = std::max(0, j - radius); u <= std::min(cellsWide - 1, j + radius); ++u) {
          window.push_back(cells[static_cast<std::size_t>(v * cellsWide + u)]);
        }
      }
      std::sort(window.begin(), window.end());
      median.push_back(window[(window.size() - 1) / 2]);
    }
  }
  // Bilinear between the cells' centres, in half pixels: the weights of the two cells
  // about coordinate c, out of 2 * factor.
  auto between = [&](int c, int cells, int* first, int* second, long long* weight) {
    // Twice the distance from the first cell's centre to the pixel's centre, which keeps it whole.
    // With factor 4, c = 5 gives 7: between cells 0 and 1, with weight 7 of 8 on cell 1.
    const long long offset = 2LL * c + 1 - factor;
    *first = *second = 0;
    *weight = 0;
    if (offset <= 0) return;
    *first = static_cast<int>(offset / (2 * factor));
    // Past the last centre the last cell counts alone, which also keeps second inside the grid.
    if (*first >= cells - 1) {
      *first = *second = cells - 1;
      return;
    }
    *second = *first + 1;
    *weight = offset - *first * 2LL * factor;
  };
  const long long span = 2LL * factor;
  // The paper: the lower median of all the background's cells; the bed below 3/10 of it.
  std::vector<long long> sorted = median;
  std::sort(sorted.begin(), sorted.end());
  const long long paper = sorted[(sorted.size() - 1) / 2];
  std::vector<int> levels;
  std::vector<double> counts(256, 0);
  for (int y = 0; y < picture.height; ++y) {
    int i0, i1, j0, j1;
    long long wy, wx;
    between(y, cellsHigh, &i0, &i1, &wy);
    for (int x = 0; x < picture.width; ++x) {
      between(x, cellsWide, &j0, &j1, &wx);
      auto cell = [&](int i, int j) { return median[static_cast<std::size_t>(i * cellsWide + j)]; };
      // The weights along each axis add up to span, so the background comes out multiplied by span
      // * span. The comparisons and the division below carry the same factor and stay in integers.
      const long long top = cell(i0, j0) * (span - wx) + cell(i0, j1) * wx;
      const long long bottom = cell(i1, j0) * (span - wx) + cell(i1, j1) * wx;
      const long long background = top * (span - wy) + bottom * wy;
      // The test for 0 guards the division, and is needed by itself when paper is 0 too. With
      // paper 200, a background below 60 is bed.
      const bool bed = background == 0 || 10 * background < 3 * paper * span * span;
      const long long level =
          bed ? 255 : std::min(255LL, 255LL * picture.At(x, y) * span * span / background);
      levels.push_back(static_cast<int>(level));
      counts[static_cast<std::size_t>(level)] += 1;
    }
  }
  const OracleThresholds thresholds = OracleThresholdsOf(counts);
  // Hysteresis by flooding: from every pixel at most low, through the 8-connected pixels at
  // most high.
  std::vector<std::uint8_t> white(levels.size(), 1);
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // When nothing splits, low is -1, no pixel starts a flood and the page stays white. The white
    // array also marks what has been visited, so each pixel is pushed at most once.
    if (levels[i] <= thresholds.low && white[i] != 0) {
      white[i] = 0;
      stack.push_back(i);
    }
    while (!stack.empty()) {
      const std::size_t k = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(k % static_cast<std::size_t>(picture.width));
      const int y = static_cast<int>(k / static_cast<std::size_t>(picture.width));
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int u = x + dx;
          const int v = y + dy;
          if (u < 0 || v < 0 || u >= picture.width || v >= picture.height) continue;
          const std::size_t n =
              static_cast<std::size_t>(v) * static_cast<std::size_t>(picture.width) +
              static_cast<std::size_t>(u);
          if (white[n] != 0 && levels[n] <= thresholds.high) {
            white[n] = 0;
            stack.push_back(n);
          }
        }
      }
    }
  }
  return white;
}

OracleStrokes OracleStrokeWidths(const std::vector<std::uint8_t>& white, int width, int height) {
  // Every black pixel's run along its row and along its column, measured by walking.
  std::vector<long long> across;
  std::vector<long long> down;
  auto black = [&](int x, int y) {
    return white[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)] == 0;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!black(x, y)) continue;
      int left = x;
      while (left > 0 && black(left - 1, y)) --left;
      int right = x;
      while (right + 1 < width && black(right + 1, y)) ++right;
      int top = y;
      while (top > 0 && black(x, top - 1)) --top;
      int bottom = y;
      while (bottom + 1 < height && black(x, bottom + 1)) ++bottom;
      across.push_back(std::min(right - left + 1, 1023));
      down.push_back(std::min(bottom - top + 1, 1023));
    }
  }
  if (across.empty()) return {0, 0};
  // The smallest length L with at least half the pixels in runs of at most L: the value of
  // rank ceil(n / 2) from 1 in ascending order.
  std::sort(across.begin(), across.end());
  std::sort(down.begin(), down.end());
  // Each black pixel adds one entry to both lists, so one rank serves both: index 2 of 5 entries,
  // index 1 of 4.
  const std::size_t rank = (across.size() + 1) / 2 - 1;
  return {static_cast<int>(across[rank]), static_cast<int>(down[rank])};
}

int OraclePageStrokeWidth(const GrayPicture& picture, int probeSize, long long probeMinInk) {
  // Rounds size / 9 to the nearest whole number: 40 gives 4 and 41 gives 5. The 9 cells of the
  // median then span about probeSize pixels.
  const int factor = std::max(1, std::min(64, (probeSize * 2 + 9) / 18));
  const int radius = probeSize < 9 ? probeSize / 2 : 4;
  const std::vector<std::uint8_t> probe =
      OracleDespeckle(OracleNormalisedOtsu(picture, probeSize < 9 ? 1 : factor, radius),
                      picture.width, picture.height, probeMinInk);
  const OracleStrokes strokes = OracleStrokeWidths(probe, picture.width, picture.height);
  return std::min(strokes.across, strokes.down);
}

std::vector<std::uint8_t> OracleDespeckle(const std::vector<std::uint8_t>& white, int width,
                                          int height, long long minPixels) {
  std::vector<std::uint8_t> result = white;
  std::vector<int> seen(white.size(), 0);
  auto index = [&](int x, int y) { return static_cast<std::size_t>(y * width + x); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (white[index(x, y)] != 0 || seen[index(x, y)] != 0) continue;
      std::vector<std::pair<int, int>> component = {{x, y}};
      seen[index(x, y)] = 1;
      for (std::size_t next = 0; next < component.size(); ++next) {
        // A copy, not a reference, because push_back below may move the vector's storage. The
        // vector is both the queue of the flood and the list of the component's pixels.
        const auto [cx, cy] = component[next];
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int u = cx + dx;
            const int v = cy + dy;
            if (u < 0 || v < 0 || u >= width || v >= height) continue;
            if (white[index(u, v)] != 0 || seen[index(u, v)] != 0) continue;
            seen[index(u, v)] = 1;
            component.push_back({u, v});
          }
        }
      }
      // The flood reads only white, so pixels cleared in result do not alter later components. A
      // minPixels of 3 removes components of 1 and 2 pixels; 1 or less removes none.
      if (static_cast<long long>(component.size()) < minPixels) {
        for (const auto& [u, v] : component) result[index(u, v)] = 1;
      }
    }
  }
  return result;
}
