#ifndef LUMIVANE_BINARIZATION_SAUVOLA_BAND_STARTS_H
#define LUMIVANE_BINARIZATION_SAUVOLA_BAND_STARTS_H

// Inside the kernel: the picture's bands, and the column sums each band starts from, summed
// once for all bands. Knows nothing of any picture library.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "binarization/bands_decided.h"

// Window bounds of one coordinate, clipped to [0, extent - 1]. 64-bit so that a huge
// halfWindow cannot overflow.
struct Span {
  std::int64_t first;
  std::int64_t last;
};

inline Span ClipWindow(std::int64_t centre, std::int64_t halfWindow, std::int64_t extent) {
  Span span{centre - halfWindow, centre + halfWindow};
  if (span.first < 0) span.first = 0;
  if (span.last > extent - 1) span.last = extent - 1;
  return span;
}

// What every band of a picture shares.
struct Job {
  const std::uint8_t* src;
  std::size_t srcPitch;
  int width;
  int height;
  int halfWindow;
  double weight;
  std::uint8_t* dst;
  std::size_t dstPitch;
  const BandsDecided* told = nullptr;
  const RowsArriving* arriving = nullptr;  // of the source, where it is still being filled
};

// The first rows of a picture's bands: band b of count starts at row height * b / count.
struct Bands {
  std::int64_t height;
  std::int64_t count;
  std::int64_t FirstRow(std::int64_t band) const { return height * band / count; }
  // The band of row y; count for the row past the last.
  std::int64_t Of(std::int64_t y) const {
    std::int64_t band = std::min(count, y * count / height);
    while (band < count && FirstRow(band + 1) <= y) ++band;
    while (band > 0 && FirstRow(band) > y) --band;
    return band;
  }
};

// The column sums every band starts from, built once for all bands rather than by each
// band over its first window's rows, which for a window taller than the bands would sum
// most rows several times over. Each band's rows are summed once (SumBand), noting the
// partial sums at the rows where another band's first window begins or ends; once those of
// the bands its first window covers are, each band forms its first window's sums from the
// totals of those bands and two of those partial sums (StartOf). All arithmetic is modulo
// the column type's range, in which the window's sums are exact, so the result is the same
// as summing the window's rows.
template <typename Column>
class BandStarts {
 public:
  BandStarts(const Job& job, const Bands& bands) : job_(job), bands_(bands) {}

  // Working memory: six rows of sums per band. False where it cannot be obtained.
  bool Allocate() {
    const auto count = static_cast<std::size_t>(bands_.count);
    const auto width = static_cast<std::size_t>(job_.width);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(Column) / kRowsPerBand / width) {
      return false;
    }
    // Not cleared here, on the calling thread before any band starts: each band's thread
    // clears its totals as it sums them (SumBand), and its partial sums are copied whole,
    // but for those at the row past the picture, which stay zero.
    storage_.reset(new (std::nothrow) Column[count * kRowsPerBand * width]);
    if (!storage_) return false;
    try {
      for (std::int64_t band = 0; band < bands_.count; ++band) {
        for (std::size_t edge = 0; edge < 2; ++edge) {
          edges_.push_back({EdgeRow(band, edge), band, edge});
          if (edges_.back().row >= job_.height) {
            std::fill(Row(band, kEdges + 2 * edge), Row(band, kEdges + 2 * edge + 2), Column{0});
          }
        }
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::sort(edges_.begin(), edges_.end(),
              [](const Edge& a, const Edge& b) { return a.row < b.row; });
    return true;
  }

  void SumBand(std::int64_t band,
               void (*update)(Column*, Column*, const std::uint8_t*, const std::uint8_t*, int)) {
    Column* const sums = Row(band, kTotal);
    Column* const squareSums = Row(band, kTotal + 1);
    std::fill(sums, squareSums + job_.width, Column{0});
    const std::int64_t first = bands_.FirstRow(band);
    const std::int64_t end = bands_.FirstRow(band + 1);
    auto edge = std::lower_bound(edges_.begin(), edges_.end(), first,
                                 [](const Edge& e, std::int64_t row) { return e.row < row; });
    const auto width = static_cast<std::size_t>(job_.width);
    for (std::int64_t y = first; y < end; ++y) {
      // The partial sums of this band's rows above y, for each band whose first window
      // begins or ends at y.
      for (; edge != edges_.end() && edge->row == y; ++edge) {
        std::copy(sums, sums + width, Row(edge->band, kEdges + 2 * edge->edge));
        std::copy(squareSums, squareSums + width, Row(edge->band, kEdges + 2 * edge->edge + 1));
      }
      update(sums, squareSums, job_.src + static_cast<std::size_t>(y) * job_.srcPitch, nullptr,
             job_.width);
    }
  }

  // The first and last bands whose sums StartOf(band) reads.
  std::int64_t FirstNeeded(std::int64_t band) const { return bands_.Of(EdgeRow(band, 0)); }
  std::int64_t LastNeeded(std::int64_t band) const {
    return std::min(bands_.Of(EdgeRow(band, 1)), bands_.count - 1);
  }

  // The column sums over the window of the band's first row, into sums and squareSums.
  void StartOf(std::int64_t band, Column* sums, Column* squareSums) const {
    const auto width = static_cast<std::size_t>(job_.width);
    // R(y), the sums of the rows above y, is the totals of the bands above y's band plus
    // y's partial sum in its own band (none for the row past the picture, whose partial
    // sums stay zero): the window's sums are R(end) - R(begin).
    std::copy(Row(band, kEdges + 2), Row(band, kEdges + 2) + width, sums);
    std::copy(Row(band, kEdges + 3), Row(band, kEdges + 3) + width, squareSums);
    const Column* const beginSums = Row(band, kEdges);
    const Column* const beginSquareSums = Row(band, kEdges + 1);
    for (std::size_t x = 0; x < width; ++x) {
      sums[x] -= beginSums[x];
      squareSums[x] -= beginSquareSums[x];
    }
    for (std::int64_t covered = bands_.Of(EdgeRow(band, 0)); covered < bands_.Of(EdgeRow(band, 1));
         ++covered) {
      const Column* const totals = Row(covered, kTotal);
      const Column* const squareTotals = Row(covered, kTotal + 1);
      for (std::size_t x = 0; x < width; ++x) {
        sums[x] += totals[x];
        squareSums[x] += squareTotals[x];
      }
    }
  }

 private:
  // Per band: its rows' totals, then the partial sums at its first window's first row and
  // at the row past its last, each of values and of squares.
  static constexpr std::size_t kTotal = 0;
  static constexpr std::size_t kEdges = 2;
  static constexpr std::size_t kRowsPerBand = 6;

  struct Edge {
    std::int64_t row;
    std::int64_t band;
    std::size_t edge;
  };

  // The first row of the band's first window (edge 0) or the row past its last (edge 1).
  std::int64_t EdgeRow(std::int64_t band, std::size_t edge) const {
    const Span rows = ClipWindow(bands_.FirstRow(band), job_.halfWindow, job_.height);
    return edge == 0 ? rows.first : rows.last + 1;
  }

  Column* Row(std::int64_t band, std::size_t which) const {
    return storage_.get() + (static_cast<std::size_t>(band) * kRowsPerBand + which) *
                                static_cast<std::size_t>(job_.width);
  }

  const Job& job_;
  Bands bands_;
  std::unique_ptr<Column[]> storage_;
  std::vector<Edge> edges_;
};

// The bands whose rows are summed: each band's rows are summed by whichever thread takes
// them first, and a band decides once the bands its first window covers are summed.
class SummedBands {
 public:
  explicit SummedBands(std::int64_t count)
      : count_(count), summed_(static_cast<std::size_t>(count)) {}

  // Sums bands no thread has taken yet, until none is left.
  template <typename Column, typename Update>
  void SumUntaken(BandStarts<Column>& starts, Update update) {
    for (std::int64_t band = next_.fetch_add(1); band < count_; band = next_.fetch_add(1)) {
      starts.SumBand(band, update);
      const std::lock_guard<std::mutex> lock(mutex_);
      summed_[static_cast<std::size_t>(band)] = 1;
      changed_.notify_all();
    }
  }

  // Waits until bands first to last are summed.
  void WaitFor(std::int64_t first, std::int64_t last) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      for (std::int64_t band = first; band <= last; ++band) {
        if (summed_[static_cast<std::size_t>(band)] == 0) return false;
      }
      return true;
    });
  }

 private:
  const std::int64_t count_;
  std::vector<std::uint8_t> summed_;
  std::atomic<std::int64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

#endif
