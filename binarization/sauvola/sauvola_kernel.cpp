#include "binarization/sauvola/sauvola_kernel.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "binarization/bands.h"
#include "binarization/sauvola/sauvola_band_starts.h"
#include "binarization/sauvola/sauvola_rows.h"
#include "system/processors.h"

namespace {

// For its lifetime the thread computes in the default floating-point environment: round to
// nearest, which the AVX2 bound and the results assume, and no traps. The caller's
// environment, its rounding mode and flags included, comes back at the end.
class DefaultFloatingPoint {
 public:
  DefaultFloatingPoint() {
    std::fegetenv(&caller_);
    std::fesetenv(FE_DFL_ENV);
  }
  ~DefaultFloatingPoint() { std::fesetenv(&caller_); }
  DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
  DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

 private:
  std::fenv_t caller_;
};

template <typename T>
std::unique_ptr<T[]> Allocate(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// Every window is the pixel alone: 0 / 0 is not a number, and every pixel is white.
void WriteAllWhite(int width, int height, std::uint8_t* dst, std::size_t dstPitch) {
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = dst + static_cast<std::size_t>(y) * dstPitch;
    std::fill(row, row + width / 8, std::uint8_t{0xff});
    for (int x = width / 8 * 8; x < width; ++x) WritePixel(row, x, true);
  }
}

template <typename Real>
using ReciprocalFunction = void (*)(const double*, double, int, Real*, Real*, int);

#if LUMIVANE_KERNEL_AVX2
// Reciprocals of a row's window areas and of the areas less one, from the count of each
// window's columns and of its rows, in double or single precision (where the areas are
// below 2^24, so exact in either). Counts are symmetric about the middle of the row and
// constant between the borders' reaches, so only the left border's are divided. All
// correctly rounded, so the compiler may vectorize freely.
template <typename Real>
inline void ReciprocalsOfRow(const double* columnCount, double rows, int reach, Real* inverseArea,
                             Real* inverseAreaLessOne, int width) {
  auto area = [&](int x) { return static_cast<Real>(WindowArea(columnCount[x], rows)); };
  const int varying = std::min(reach, (width + 1) / 2);
  for (int x = 0; x < varying; ++x) {
    const Real n = area(x);
    inverseArea[x] = Real{1} / n;
    inverseAreaLessOne[x] = Real{1} / (n - Real{1});
  }
  if (varying < width - varying) {
    const Real n = area(varying);
    std::fill(inverseArea + varying, inverseArea + width - varying, Real{1} / n);
    std::fill(inverseAreaLessOne + varying, inverseAreaLessOne + width - varying,
              Real{1} / (n - Real{1}));
  }
  const int mirrored = std::max(varying, width - varying);
  // Column x takes the values of column width - 1 - x.
  std::reverse_copy(inverseArea, inverseArea + width - mirrored, inverseArea + mirrored);
  std::reverse_copy(inverseAreaLessOne, inverseAreaLessOne + width - mirrored,
                    inverseAreaLessOne + mirrored);
}

template <typename Real>
__attribute__((target("avx2"))) void ReciprocalsOfRowAvx2(const double* columnCount, double rows,
                                                          int reach, Real* inverseArea,
                                                          Real* inverseAreaLessOne, int width) {
  ReciprocalsOfRow(columnCount, rows, reach, inverseArea, inverseAreaLessOne, width);
}
#endif

// The widest window along a side of extent pixels.
std::int64_t MaxSpan(int extent, int halfWindow) {
  return std::min<std::int64_t>(extent, 2 * static_cast<std::int64_t>(halfWindow) + 1);
}

#if LUMIVANE_KERNEL_AVX2
// For the centred single-precision decider: 128 n, then 128^2 n, of each window of the row
// (n below 2^17, so all within 31 bits).
__attribute__((target("avx2"))) void CentringOfRow(const double* columnCount, double rows,
                                                   std::uint32_t* centring, int width) {
  const auto columns = static_cast<std::size_t>(width);
  for (std::size_t x = 0; x < columns; ++x) {
    const auto n = static_cast<std::int32_t>(WindowArea(columnCount[x], rows));
    centring[x] = static_cast<std::uint32_t>(128 * n);
    centring[columns + x] = static_cast<std::uint32_t>(128 * 128 * n);
  }
}
#else
void CentringOfRow(const double*, double, std::uint32_t*, int) {}
#endif

// The functions of one path of the streaming kernel.
template <typename Column>
struct Streaming {
  void (*decide)(const SauvolaRow<Column>&);
  void (*update)(Column*, Column*, const std::uint8_t*, const std::uint8_t*, int);
  // The reciprocals of the window areas the decider reads: in double, in single precision,
  // or neither for the exact deciders, which divide.
  ReciprocalFunction<double> reciprocals;
  ReciprocalFunction<float> singleReciprocals;
  bool centred;          // the single-precision decider reads SauvolaRow::singleCentring
  int scratchPerColumn;  // doubles of SauvolaRow::windowSums per column
  bool decideUpdates;    // decide brings the column sums up to date itself
};

// The working rows of one band on a path: the column sums, padded with reach + 1 zeros on
// the left and reach and a vector's worth on the right so that the window never needs
// clipping across the row, the columns' counts, the window areas' reciprocals the path's
// decider reads, its scratch, and a row of zeros for a decider that updates the columns.
template <typename Column>
struct BandRows {
  // The decider's scratch has room for a block of sixteen pixels past the row and to align
  // it to 32 bytes.
  static constexpr std::size_t kScratchSlack = 16;

  std::size_t before = 0;
  std::size_t scratch = 0;
  std::unique_ptr<Column[]> columnSum;
  std::unique_ptr<Column[]> columnSquareSum;
  std::unique_ptr<double[]> columnCount;
  std::unique_ptr<double[]> inverseArea;
  std::unique_ptr<double[]> inverseAreaLessOne;
  std::unique_ptr<float[]> singleInverseArea;
  std::unique_ptr<float[]> singleInverseAreaLessOne;
  std::unique_ptr<std::uint32_t[]> singleCentring;
  std::unique_ptr<double[]> windowSums;
  std::unique_ptr<std::uint8_t[]> zeros;

  // Obtains them for rows of width pixels whose windows reach reach columns each side;
  // false where memory cannot be had.
  bool Allocate(const Streaming<Column>& path, int width, int reach) {
    const auto columns = static_cast<std::size_t>(width);
    before = static_cast<std::size_t>(reach) + 1;
    const std::size_t padded = before + columns + static_cast<std::size_t>(reach) + 8;
    columnSum = ::Allocate<Column>(padded);
    columnSquareSum = ::Allocate<Column>(padded);
    columnCount = ::Allocate<double>(columns);
    if (path.reciprocals != nullptr) {
      inverseArea = ::Allocate<double>(columns);
      inverseAreaLessOne = ::Allocate<double>(columns);
    }
    const bool single = path.singleReciprocals != nullptr;
    if (single) {
      singleInverseArea = ::Allocate<float>(columns);
      singleInverseAreaLessOne = ::Allocate<float>(columns);
      if (path.centred) singleCentring = ::Allocate<std::uint32_t>(2 * columns);
    }
    scratch = static_cast<std::size_t>(path.scratchPerColumn) * columns;
    if (scratch != 0) windowSums = ::Allocate<double>(scratch + kScratchSlack + 4);
    if (path.decideUpdates) zeros = ::Allocate<std::uint8_t>(columns);
    return columnSum && columnSquareSum && columnCount &&
           (path.reciprocals == nullptr || (inverseArea && inverseAreaLessOne)) &&
           (!single || (singleInverseArea && singleInverseAreaLessOne)) &&
           (!path.centred || singleCentring) && (scratch == 0 || windowSums) &&
           (!path.decideUpdates || zeros);
  }

  // The row decider's view of them, with the columns' counts of a row of job's.
  SauvolaRow<Column> View(const Job& job, int reach) {
    const int width = job.width;
    for (std::int64_t x = 0; x < width; ++x) {
      const Span cols = ClipWindow(x, job.halfWindow, width);
      columnCount[static_cast<std::size_t>(x)] = static_cast<double>(cols.last - cols.first + 1);
    }
    SauvolaRow<Column> row{};
    row.columnSum = columnSum.get() + before;
    row.columnSquareSum = columnSquareSum.get() + before;
    row.reach = reach;
    row.columnCount = columnCount.get();
    row.inverseArea = inverseArea.get();
    row.inverseAreaLessOne = inverseAreaLessOne.get();
    row.singleInverseArea = singleInverseArea.get();
    row.singleInverseAreaLessOne = singleInverseAreaLessOne.get();
    row.singleCentring = singleCentring.get();
    row.width = width;
    row.weight = job.weight;
    if (scratch != 0) {
      void* aligned = windowSums.get();
      std::size_t space = (scratch + kScratchSlack + 4) * sizeof(double);
      row.windowSums = static_cast<double*>(
          std::align(32, (scratch + kScratchSlack) * sizeof(double), aligned, space));
    }
    return row;
  }

  // The window areas' reciprocals (and the centring) that path's decider reads, for a row of
  // width pixels whose windows have rows rows.
  void Areas(const Streaming<Column>& path, double rows, int reach, int width) {
    if (path.reciprocals != nullptr) {
      path.reciprocals(columnCount.get(), rows, reach, inverseArea.get(), inverseAreaLessOne.get(),
                       width);
    }
    if (path.singleReciprocals != nullptr) {
      path.singleReciprocals(columnCount.get(), rows, reach, singleInverseArea.get(),
                             singleInverseAreaLessOne.get(), width);
      if (path.centred) CentringOfRow(columnCount.get(), rows, singleCentring.get(), width);
    }
  }
};

// The streaming kernel on the rows from firstRow to endRow - 1. The sums of each column
// over the window's rows start from the first row's window and are kept up to date as the
// window moves down one scan line; a row decider then slides the window across the row.
// The sums are exact integers, so a band decides its rows as a whole picture's run would.
// Working memory: BandRows, the window areas computed again only where the count of rows
// changes, near the top and bottom.
template <typename Column>
bool ThresholdBand(const Job& job, const Streaming<Column>& path, std::int64_t firstRow,
                   std::int64_t endRow, const BandStarts<Column>* starts, std::int64_t band) {
  const DefaultFloatingPoint arithmetic;
  const int width = job.width;
  const int reach = std::min(job.halfWindow, width);
  BandRows<Column> buffers;
  if (!buffers.Allocate(path, width, reach)) return false;
  SauvolaRow<Column> row = buffers.View(job, reach);
  Column* const sums = row.columnSum;
  Column* const squareSums = row.columnSquareSum;

  auto scanLine = [&](std::int64_t y) {
    return job.src + static_cast<std::size_t>(y) * job.srcPitch;
  };
  const std::int64_t half = job.halfWindow;
  Span rows = ClipWindow(firstRow, half, job.height);
  if (starts != nullptr) {
    starts->StartOf(band, sums, squareSums);
  } else {
    for (std::int64_t y = rows.first; y <= rows.last; ++y) {
      path.update(sums, squareSums, scanLine(y), nullptr, width);
    }
  }
  std::int64_t areaRows = 0;

  for (std::int64_t y = firstRow; y < endRow; ++y) {
    const Span next = ClipWindow(y, half, job.height);
    const std::uint8_t* entering = next.last > rows.last ? scanLine(next.last) : nullptr;
    const std::uint8_t* leaving = next.first > rows.first ? scanLine(rows.first) : nullptr;
    if (path.decideUpdates) {
      const bool changes = entering != nullptr || leaving != nullptr;
      const std::uint8_t* const zeros = buffers.zeros.get();
      row.enteringRow = changes ? (entering != nullptr ? entering : zeros) : nullptr;
      row.leavingRow = changes ? (leaving != nullptr ? leaving : zeros) : nullptr;
    } else if (entering != nullptr || leaving != nullptr) {
      path.update(sums, squareSums, entering, leaving, width);
    }
    rows = next;

    const std::int64_t windowRows = rows.last - rows.first + 1;
    if (windowRows != areaRows) {
      areaRows = windowRows;
      row.rows = static_cast<double>(windowRows);
      buffers.Areas(path, row.rows, reach, width);
    }
    row.pixels = scanLine(y);
    row.out = job.dst + static_cast<std::size_t>(y) * job.dstPitch;
    path.decide(row);
  }
  return true;
}

// One band's working memory on path, in bytes: ThresholdBand's buffers, its BandStarts' share.
template <typename Column>
std::int64_t BandBytes(const Job& job, const Streaming<Column>& path) {
  const std::int64_t columns = job.width;
  const std::int64_t padded = columns + 2 * std::min(job.halfWindow, job.width) + 9;
  std::int64_t perColumn = static_cast<std::int64_t>(sizeof(double)) *
                           (1 + path.scratchPerColumn + (path.reciprocals != nullptr ? 2 : 0));
  if (path.singleReciprocals != nullptr) perColumn += 2 * sizeof(float);
  if (path.centred) perColumn += 2 * sizeof(std::uint32_t);
  if (path.decideUpdates) perColumn += 1;
  perColumn += 6 * static_cast<std::int64_t>(sizeof(Column));  // BandStarts' rows
  return 2 * static_cast<std::int64_t>(sizeof(Column)) * padded + perColumn * columns;
}

// The picture in bands of consecutive rows, shared by threads threads, the first on the
// calling thread. A band whose thread cannot be started runs on the calling thread too.
// Where the window is taller than a band, the bands' start-up sums are built once for all
// (BandStarts): a band decides once the bands its first window covers are summed (following
// arriving rows, RowsArriving, each band sums its own).
template <typename Column>
bool ThresholdStreaming(const Job& job, int threads, const Streaming<Column>& path) {
  const bool following = job.arriving != nullptr;
  const std::int64_t asked =
      following ? std::int64_t{threads} * kBandsPerFollowingThread
                : BandsForThreads(threads, OtherRunnableThreads(), UsableProcessors());
  const Bands bands{job.height, BandsWithinMemory(job.height, asked, BandBytes(job, path))};
  const std::int64_t windowRows = MaxSpan(job.height, job.halfWindow);
  BandStarts<Column> starts(job, bands);
  // Summing a band's rows once costs less than summing a taller window's rows.
  const bool handOn = !following && bands.count > 1 && windowRows > job.height / bands.count;
  if (handOn && !starts.Allocate()) return false;
  const BandStarts<Column>* const startsOf = handOn ? &starts : nullptr;
  SummedBands summed(handOn ? bands.count : 0);
  if (job.told != nullptr && !job.told->Begin(job.width, job.height, static_cast<int>(bands.count),
                                              job.dst, job.dstPitch)) {
    return false;
  }
  // With start-up sums to build, a band's thread first sums the bands no thread has taken
  // (those of threads that start later among them), then waits for those it starts from.
  auto threshold = [&](std::int64_t band) {
    if (handOn) {
      summed.SumUntaken(starts, path.update);
      summed.WaitFor(starts.FirstNeeded(band), starts.LastNeeded(band));
    }
    const std::int64_t first = bands.FirstRow(band);
    const std::int64_t end = bands.FirstRow(band + 1);
    const auto lowest = static_cast<int>(std::max<std::int64_t>(0, first - job.halfWindow));
    if (following && !job.arriving->WaitFrom(lowest)) return false;
    if (!ThresholdBand(job, path, first, end, startsOf, band)) return false;
    if (job.told != nullptr) {
      job.told->Decided(static_cast<int>(band), static_cast<int>(first), static_cast<int>(end));
    }
    return true;
  };
  // Each thread takes the next band no thread has taken, until none is left; bands whose
  // threads cannot be had are the calling thread's.
  std::vector<std::uint8_t> done(static_cast<std::size_t>(bands.count), 0);
  std::atomic<std::int64_t> next{0};
  const std::function<void(std::int64_t)> work = [&](std::int64_t) {
    for (std::int64_t taken = next++; taken < bands.count; taken = next++) {
      const std::int64_t band = following ? bands.count - 1 - taken : taken;
      done[static_cast<std::size_t>(band)] = threshold(band) ? 1 : 0;
    }
  };
  PartThreads workers;
  workers.Start(std::min<std::int64_t>(threads, bands.count), work);
  work(0);
  workers.Join();
  return std::all_of(done.begin(), done.end(), [](std::uint8_t d) { return d != 0; });
}

template <typename Column>
void DecideRowExact(const SauvolaRow<Column>& row) {
  DecideRowExactly(row, 0, SumsBeforeRow(row));
}

template <typename Column>
void UpdateColumnsPortable(Column* sums, Column* squareSums, const std::uint8_t* entering,
                           const std::uint8_t* leaving, int width) {
  UpdateColumns(sums, squareSums, entering, leaving, 0, width);
}

bool HasAvx2() {
#if LUMIVANE_KERNEL_AVX2
  static const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  return hasAvx2;
#else
  return false;
#endif
}

// The largest window in pixels.
#if LUMIVANE_KERNEL_AVX2
std::int64_t MaxArea(int width, int height, int halfWindow) {
  return MaxSpan(width, halfWindow) * MaxSpan(height, halfWindow);
}
#endif

}  // namespace

template <typename Column>
void DecideRowExactly(const SauvolaRow<Column>& row, int first, RunningSums sums) {
  for (int x = first; x < row.width; ++x) {
    sums.sum += row.columnSum[x + row.reach];
    sums.sum -= row.columnSum[x - row.reach - 1];
    sums.squareSum += row.columnSquareSum[x + row.reach];
    sums.squareSum -= row.columnSquareSum[x - row.reach - 1];
    WritePixel(row.out, x,
               IsWhiteSauvola(sums.sum, sums.squareSum, row.Area(x), row.weight, row.pixels[x]));
  }
}
template void DecideRowExactly(const SauvolaRow<std::uint32_t>&, int, RunningSums);
template void DecideRowExactly(const SauvolaRow<std::uint64_t>&, int, RunningSums);

// Sauvola and Pietikainen, "Adaptive document image binarization", Pattern Recognition 33, 2000.
double SauvolaThreshold(std::uint64_t sum, std::uint64_t squareSum, std::uint64_t area,
                        double weight) {
  const double s1 = static_cast<double>(sum);
  const double s2 = static_cast<double>(squareSum);
  const double n = static_cast<double>(area);
  const double mean = s1 / n;
  double variance = (s2 - s1 * s1 / n) / (n - 1);
  // The sums are exact, so a negative variance can only come from rounding in s1 * s1 / n:
  // the true variance is then 0. A one-pixel window stays 0 / 0, not a number, and white.
  if (variance < 0) variance = 0;
  const double deviation = std::sqrt(variance);
  // t = m * (1 + k * (s / 128 - 1))
  return ((deviation * kInverseDeviationRange - 1) * weight + 1) * mean;
}

bool IsWhiteSauvola(std::uint64_t sum, std::uint64_t squareSum, std::uint64_t area, double weight,
                    std::uint8_t pixel) {
  // A threshold that is not a number compares false: the pixel stays white.
  return !(SauvolaThreshold(sum, squareSum, area, weight) > static_cast<double>(pixel));
}

bool SauvolaPathAvailable(SauvolaPath path) {
  return (path != SauvolaPath::kAvx2Bound && path != SauvolaPath::kAvx2Single) || HasAvx2();
}

namespace {

bool ThresholdOnPath(SauvolaPath path, const std::uint8_t* src, std::size_t srcPitch, int width,
                     int height, int halfWindow, double weight, std::uint8_t* dst,
                     std::size_t dstPitch, int threads, const BandsDecided* told,
                     const RowsArriving* arriving) {
  if (width < 0 || height < 0 || halfWindow < 0 || threads < 0 || !SauvolaPathAvailable(path)) {
    return false;
  }
  if (width == 0 || height == 0) return true;
  const DefaultFloatingPoint arithmetic;
  if (halfWindow == 0 || (width == 1 && height == 1)) {
    // One band, decided at once.
    if (told != nullptr && !told->Begin(width, height, 1, dst, dstPitch)) return false;
    WriteAllWhite(width, height, dst, dstPitch);
    if (told != nullptr) told->Decided(0, 0, height);
    return true;
  }
  if (threads == 0) threads = DefaultSauvolaThreads(width, height);
  const Job job{src, srcPitch, width, height, halfWindow, weight, dst, dstPitch, told, arriving};
  const std::int64_t maxRows = MaxSpan(height, halfWindow);
  if (path != SauvolaPath::kExact64 &&
      maxRows * kMaxSquare <= std::numeric_limits<std::uint32_t>::max()) {
#if LUMIVANE_KERNEL_AVX2
    const bool avx2 = path == SauvolaPath::kAvx2Bound || path == SauvolaPath::kAvx2Single ||
                      (path == SauvolaPath::kAuto && HasAvx2());
    const std::int64_t maxArea = MaxArea(width, height, halfWindow);
    const SingleDecider single = avx2 && path != SauvolaPath::kAvx2Bound
                                     ? Avx2SingleDeciderFor(maxRows, maxArea, weight)
                                     : SingleDecider{nullptr, nullptr, false};
    if (single.decide != nullptr) {
      return ThresholdStreaming<std::uint32_t>(
          job, threads,
          {single.decide, single.update, nullptr, ReciprocalsOfRowAvx2<float>, single.centred,
           kSingleScratchPerColumn, true});
    }
    const RowDecider bound = avx2 ? Avx2DeciderFor(maxRows, maxArea, weight) : nullptr;
    if (bound != nullptr) {
      return ThresholdStreaming<std::uint32_t>(
          job, threads,
          {bound, UpdateColumnsAvx2, ReciprocalsOfRowAvx2<double>, nullptr, false,
           kAvx2ScratchPerColumn, true});
    }
#endif
    return ThresholdStreaming<std::uint32_t>(
        job, threads,
        {DecideRowExact<std::uint32_t>, UpdateColumnsPortable<std::uint32_t>, nullptr, nullptr,
         false, 0, false});
  }
  return ThresholdStreaming<std::uint64_t>(
      job, threads,
      {DecideRowExact<std::uint64_t>, UpdateColumnsPortable<std::uint64_t>, nullptr, nullptr, false,
       0, false});
}

}  // namespace

bool ThresholdSauvolaOnPath(SauvolaPath path, const std::uint8_t* src, std::size_t srcPitch,
                            int width, int height, int halfWindow, double weight, std::uint8_t* dst,
                            std::size_t dstPitch, int threads) {
  return ThresholdOnPath(path, src, srcPitch, width, height, halfWindow, weight, dst, dstPitch,
                         threads, nullptr, nullptr);
}

bool ThresholdSauvola(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                      int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                      int threads) {
  return ThresholdOnPath(SauvolaPath::kAuto, src, srcPitch, width, height, halfWindow, weight, dst,
                         dstPitch, threads, nullptr, nullptr);
}

bool ThresholdSauvolaTelling(const std::uint8_t* src, std::size_t srcPitch, int width, int height,
                             int halfWindow, double weight, std::uint8_t* dst, std::size_t dstPitch,
                             int threads, const BandsDecided* told, const RowsArriving* arriving) {
  return ThresholdOnPath(SauvolaPath::kAuto, src, srcPitch, width, height, halfWindow, weight, dst,
                         dstPitch, threads, told, arriving);
}
