/*
 * Computes thresholding results the slow way, each value straight from its definition. The window
 * thresholds share one path: WindowMoments gives a mean and a deviation per pixel, a formula turns
 * them into a threshold per pixel, and Decide compares. The Otsu reference goes its own way, from
 * reduced cells to a smoothed background, then to levels, a histogram and one split. Despeckling
 * starts from finished decisions and only turns black to white. No state outlives a call.
 */
#include "support/method_oracle.h"

#include <algorithm>
#include <cmath>

namespace {

// Parallel vectors, one entry per pixel in row order. A deviation is NaN where the window holds a
// single pixel.
struct Moments {
  std::vector<double> mean;
  std::vector<double> deviation;
};

// Every window's sums taken pixel by pixel.
Moments WindowMoments(const GrayPicture& picture, int size) {
  // An even size acts as the next odd one: 4 gives half 2 and a window 5 wide.
  const int half = size / 2;
  Moments moments;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      unsigned long long s1 = 0;
      unsigned long long s2 = 0;
      unsigned long long n = 0;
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
      // A window of one pixel gives 0 / 0 here, a NaN that the test below lets through, so
      // whatever reads the deviations has to cope with it.
      double variance = (static_cast<double>(s2) - sum * sum / area) / (area - 1.0);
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
    // The comparison is strict: a pixel equal to its threshold is white, and so is one whose
    // threshold is NaN.
    white.push_back(threshold[i] > picture.pixels[i] ? 0 : 1);
  }
  return white;
}

}  // namespace

double OraclePageRange(const GrayPicture& picture, int size, double percentile) {
  const Moments moments = WindowMoments(picture, size);
  std::vector<double> rounded;
  for (const double s : moments.deviation) {
    // NaN must go before the sort, which needs a consistent order. A deviation of 10.03 becomes
    // 641 / 64 = 10.015625.
    if (!std::isnan(s)) rounded.push_back(std::floor(s * 64) / 64);
  }
  if (rounded.empty()) return 128;
  std::sort(rounded.begin(), rounded.end());
  const double n = static_cast<double>(rounded.size());
  // Ranks count from 1: percentile 99 of 10 values gives ceil(9.9) = 10, so index 9. The bounds
  // keep percentile 0 on the first value and one above 100 on the last.
  const double rank = std::max(1.0, std::ceil(percentile / 100 * n));
  const double range = rounded[static_cast<std::size_t>(std::min(rank, n)) - 1];
  return range > 0 ? range : 128;
}

std::vector<std::uint8_t> OracleSauvolaRange(const GrayPicture& picture, int size, double weight,
                                             double range) {
  const Moments moments = WindowMoments(picture, size);
  std::vector<double> threshold;
  for (std::size_t i = 0; i < moments.mean.size(); ++i) {
    // Mean 200, weight 0.5, deviation 32 and range 128 give 200 * (1 - 0.375) = 125.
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
    // NaN fails this test, so range stays 0 when the windows are single pixels, and the ratio
    // below is then 0 instead of NaN.
    if (s > range) range = s;
  }
  std::vector<double> threshold;
  for (std::size_t i = 0; i < moments.mean.size(); ++i) {
    const double m = moments.mean[i];
    const double ratio = range > 0 ? moments.deviation[i] / range : 0;
    // With m 200, darkest 20, weight 0.5 and ratio 0.5 this is 100 + 10 + 45 = 155.
    threshold.push_back((1 - weight) * m + weight * darkest + weight * ratio * (m - darkest));
  }
  return Decide(picture, threshold);
}

std::vector<std::uint8_t> OracleNormalisedOtsu(const GrayPicture& picture, int factor, int radius) {
  // Rounded up, so a narrower last cell takes the remainder: width 10 and factor 4 give 3 cells,
  // the last 2 columns wide. No cell is empty, which keeps the division by count valid.
  const int cellsWide = (picture.width + factor - 1) / factor;
  const int cellsHigh = (picture.height + factor - 1) / factor;
  std::vector<int> cells;
  for (int i = 0; i < cellsHigh; ++i) {
    for (int j = 0; j < cellsWide; ++j) {
      int sum = 0;
      int count = 0;
      for (int y = i * factor; y < std::min((i + 1) * factor, picture.height); ++y) {
        for (int x = j * factor; x < std::min((j + 1) * factor, picture.width); ++x) {
          sum += picture.At(x, y);
          ++count;
        }
      }
      cells.push_back((sum + count / 2) / count);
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
      // The lower of the two middle values when clipping leaves an even count: index 1 of 4.
      median.push_back(window[(window.size() - 1) / 2]);
    }
  }
  // Bilinear between the cells' centres, in half pixels: the weights of the two cells
  // about coordinate c, out of 2 * factor.
  auto between = [&](int c, int cells, int* first, int* second, long long* weight) {
    // With factor 4 the first centre lies at 1.5: c = 2 gives offset 1, so weight 1 of 8 for the
    // second cell, and c = 1 gives -1, so the first cell alone.
    const long long offset = 2LL * c + 1 - factor;
    *first = *second = 0;
    *weight = 0;
    if (offset <= 0) return;
    *first = static_cast<int>(offset / (2 * factor));
    // From the last centre on, the last cell counts alone; this also keeps second inside the grid.
    if (*first >= cells - 1) {
      *first = *second = cells - 1;
      return;
    }
    *second = *first + 1;
    *weight = offset - *first * 2LL * factor;
  };
  const long long span = 2LL * factor;
  std::vector<int> levels;
  std::vector<double> counts(256, 0);
  for (int y = 0; y < picture.height; ++y) {
    int i0, i1, j0, j1;
    long long wy, wx;
    between(y, cellsHigh, &i0, &i1, &wy);
    for (int x = 0; x < picture.width; ++x) {
      between(x, cellsWide, &j0, &j1, &wx);
      auto cell = [&](int i, int j) { return median[static_cast<std::size_t>(i * cellsWide + j)]; };
      const long long top = cell(i0, j0) * (span - wx) + cell(i0, j1) * wx;
      const long long bottom = cell(i1, j0) * (span - wx) + cell(i1, j1) * wx;
      // The weights of each axis add up to span, so this is the background times span * span. The
      // pixel is scaled alike below: 100 on a background of 200 gives level 127.
      const long long background = top * (span - wy) + bottom * wy;
      const long long level =
          background == 0 ? 255
                          : std::min(255LL, 255LL * picture.At(x, y) * span * span / background);
      levels.push_back(static_cast<int>(level));
      // Pixels at least as bright as their background stay out of the histogram, so plain paper
      // does not pull the split.
      if (level < 255) counts[static_cast<std::size_t>(level)] += 1;
    }
  }
  // Otsu, every candidate's classes summed afresh.
  double total = 0;
  double totalSum = 0;
  for (int l = 0; l < 256; ++l) {
    total += counts[static_cast<std::size_t>(l)];
    totalSum += counts[static_cast<std::size_t>(l)] * l;
  }
  // Stays -1 when fewer than two distinct levels were counted, and the whole picture then comes
  // out white.
  int best = -1;
  double bestSpread = -1;
  for (int t = 0; t < 255; ++t) {
    double n = 0;
    double s = 0;
    for (int l = 0; l <= t; ++l) {
      n += counts[static_cast<std::size_t>(l)];
      s += counts[static_cast<std::size_t>(l)] * l;
    }
    if (n == 0 || n == total) continue;
    // The between-class variance times total squared, a constant factor that leaves the order of
    // the candidates alone. One pixel at 50 and one at 200 give (100 - 250)^2 / 1 = 22500 at t =
    // 50.
    const double spread =
        (total * s - n * totalSum) * (total * s - n * totalSum) / (n * (total - n));
    // Strict, so the lowest of equal candidates wins: in that example 50 to 199 tie and best is
    // 50.
    if (spread > bestSpread) {
      bestSpread = spread;
      best = t;
    }
  }
  std::vector<std::uint8_t> white;
  for (const int level : levels) white.push_back(level <= best ? 0 : 1);
  return white;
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
      // The component doubles as the queue of the flood, growing while it is walked.
      for (std::size_t next = 0; next < component.size(); ++next) {
        // Copied, not referenced: push_back below may move the vector's storage.
        const auto [cx, cy] = component[next];
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int u = cx + dx;
            const int v = cy + dy;
            // Without the check on u, a step left from column 0 would index the end of the row
            // above.
            if (u < 0 || v < 0 || u >= width || v >= height) continue;
            if (white[index(u, v)] != 0 || seen[index(u, v)] != 0) continue;
            seen[index(u, v)] = 1;
            component.push_back({u, v});
          }
        }
      }
      // With minPixels 3 a component of 2 is erased and one of 3 stays.
      if (static_cast<long long>(component.size()) < minPixels) {
        for (const auto& [u, v] : component) result[index(u, v)] = 1;
      }
    }
  }
  return result;
}
