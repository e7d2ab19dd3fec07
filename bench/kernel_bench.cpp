// lumivane's binarizer against the literal four-table design and, when installed, OpenCV's
// and leptonica's Sauvola, on synthetic A4 pages. Prints Google Benchmark's table, then the
// ratios measured side by side in this run, the working memory per pixel, and how often
// each peer's decisions agree with lumivane's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allocation_tracker.h"
#include "binarization/binarization.h"
#include "binarization/methods/methods.h"
#include "binarization/sauvola/sauvola_kernel.h"
#include "literal_sauvola.h"
#include "synthetic_page.h"
#include "system/processors.h"

#ifdef LUMIVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/ximgproc.hpp>
#endif
#ifdef LUMIVANE_BENCH_LEPTONICA
#include "leptonica_peer.h"
#endif

namespace {

// Shared by lumivane, the literal design and the peers, so that an agreement figure compares like
// with like; the method cases further down carry weights of their own.
constexpr double kWeight = 0.2;
// Full window sides, all odd. Code that takes a half window halves them, dropping the remainder:
// 31 becomes 15, and 3 becomes 1.
const int kWindows[] = {3, 31, 101, 301, 1001};

struct PageKind {
  // Doubles as the key of the page caches and as part of the benchmark names, so two kinds must
  // not share a name.
  const char* name;
  int dotsPerInch;
  bool degraded;
};
// Registered benchmarks keep pointers to these entries, which therefore have to live as long as
// the program. The first entry is also the page for the method and thread benchmarks.
const PageKind kPages[] = {{"a4_300dpi_degraded", 300, true},
                           {"a4_300dpi_bright", 300, false},
                           {"a4_600dpi_degraded", 600, true},
                           {"a4_600dpi_bright", 600, false}};

// Builds the page on first request and hands out the same one afterwards. The map owns it, so
// callers must not unload it. The benchmarks fetch their page before the timed loop, which keeps
// its making out of both the times and the allocation figures.
FIBITMAP* Page(const PageKind& kind) {
  static std::map<std::string, BitmapPtr> pages;
  BitmapPtr& page = pages[kind.name];
  if (!page) page.reset(MakeSyntheticPage(kind.dotsPerInch, kind.degraded));
  return page.get();
}

double Pixels(FIBITMAP* page) {
  return static_cast<double>(FreeImage_GetWidth(page)) * FreeImage_GetHeight(page);
}

// lumivane's result, once per page and window, to compare the peers with.
FIBITMAP* Reference(const PageKind& kind, int window) {
  static std::map<std::string, BitmapPtr> results;
  // The key joins page and window, as in "a4_300dpi_degraded/31". The weight is not part of it,
  // which holds as long as kWeight is the one weight used here.
  BitmapPtr& result = results[std::string(kind.name) + "/" + std::to_string(window)];
  if (!result) result.reset(BinarizeSauvola(Page(kind), window, kWeight));
  return result.get();
}

// Eight pixels to a byte, the leftmost in the highest bit: x = 10 lies in byte 1, shifted right by
// 7 - 2 = 5. A set bit counts as white. Rows are FreeImage's, numbered from the bottom of the
// picture.
bool WhiteAt(FIBITMAP* bilevel, unsigned x, unsigned y) {
  return (FreeImage_GetScanLine(bilevel, static_cast<int>(y))[x >> 3] >> (7 - (x & 7))) & 1;
}

// Share of pixels on which isWhite(x, y) matches lumivane, in per cent.
template <typename WhiteFunction>
double Agreement(const PageKind& kind, int window, WhiteFunction isWhite) {
  // isWhite must number rows as the page's buffer does, from row 0 at its start. The peers are
  // given that same buffer, so their row y is FreeImage's scan line y and no flip is needed.
  FIBITMAP* reference = Reference(kind, window);
  const unsigned width = FreeImage_GetWidth(reference);
  const unsigned height = FreeImage_GetHeight(reference);
  double same = 0;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) same += WhiteAt(reference, x, y) == isWhite(x, y);
  }
  return 100.0 * same / (static_cast<double>(width) * height);
}

// Runs one call per iteration and records the peak working memory beyond the result.
template <typename Call>
void Measure(benchmark::State& state, FIBITMAP* page, Call call) {
  // Keeps the largest figure over the iterations, so one call that needed less memory cannot hide
  // another that needed more.
  std::size_t work = 0;
  for (auto _ : state) {
    // The reset must come before the call: otherwise the peak could still be that of an earlier
    // iteration or of building the page.
    ResetAllocationPeak();
    const std::size_t before = AllocatedBytes();
    // The call has to return the owner of its output, so that the output is still allocated when
    // kept is read. It is freed at the end of the loop body, which puts its release inside the
    // timed region as well.
    auto result = call();
    const std::size_t kept = AllocatedBytes() - before;  // the result itself
    // With 100 MB allocated before, a peak of 112 MB and 104 MB afterwards, kept is 4 MB and the
    // working memory 112 - 100 - 4 = 8 MB.
    work = std::max(work, AllocationPeak() - before - kept);
    benchmark::DoNotOptimize(result);
  }
  const double pixels = Pixels(page);
  // An item is a pixel. The library turns this total into items_per_second, from which
  // SummaryReporter works out the time per pixel.
  state.SetItemsProcessed(
      static_cast<std::int64_t>(static_cast<double>(state.iterations()) * pixels));
  // A plain value, not a rate, so the library does not divide it by time. The reporter looks it up
  // by this exact name.
  state.counters["work_B_per_px"] = static_cast<double>(work) / pixels;
}

void BenchLumivane(benchmark::State& state, const PageKind* kind, int window) {
  FIBITMAP* page = Page(*kind);
  // The last argument holds lumivane to one thread, as the ratios against the peers require.
  Measure(state, page, [&] { return BitmapPtr(BinarizeSauvola(page, window, kWeight, 1)); });
}

void BenchLumivaneExact32(benchmark::State& state, const PageKind* kind, int window) {
  FIBITMAP* page = Page(*kind);
  const int width = static_cast<int>(FreeImage_GetWidth(page));
  const int height = static_cast<int>(FreeImage_GetHeight(page));
  // The output is allocated inside the call, as in BinarizeSauvola's case, so Measure subtracts it
  // as the result instead of counting it as working memory.
  Measure(state, page, [&] {
    BitmapPtr out(FreeImage_Allocate(width, height, 1));
    ThresholdSauvolaOnPath(SauvolaPath::kExact32, FreeImage_GetBits(page), FreeImage_GetPitch(page),
                           width, height, window >> 1, kWeight, FreeImage_GetBits(out.get()),
                           FreeImage_GetPitch(out.get()), 1);
    return out;
  });
}

void BenchLiteral(benchmark::State& state, const PageKind* kind, int window) {
  FIBITMAP* page = Page(*kind);
  Measure(state, page, [&] { return BitmapPtr(BinarizeSauvolaLiteral(page, window, kWeight)); });
  // Computed once more outside the timed loop, so that neither keeping a result nor comparing it
  // pixel by pixel adds to the time. The library may call this function several times while it
  // settles the iteration count; the reference is cached, this result is not.
  const BitmapPtr result(BinarizeSauvolaLiteral(page, window, kWeight));
  state.counters["agree_pct"] =
      Agreement(*kind, window, [&](unsigned x, unsigned y) { return WhiteAt(result.get(), x, y); });
}

#ifdef LUMIVANE_BENCH_OPENCV
// Wraps the page's buffer without copying it, so the page must outlive the Mat; those from Page()
// do. The pitch has to be passed because FreeImage pads its rows to 4 bytes, and OpenCV would
// otherwise take them as packed.
cv::Mat AsMat(FIBITMAP* page) {
  return cv::Mat(static_cast<int>(FreeImage_GetHeight(page)),
                 static_cast<int>(FreeImage_GetWidth(page)), CV_8UC1, FreeImage_GetBits(page),
                 FreeImage_GetPitch(page));
}

void BenchOpenCv(benchmark::State& state, const PageKind* kind, int window) {
  FIBITMAP* page = Page(*kind);
  const cv::Mat source = AsMat(page);
  auto run = [&] {
    // A new Mat in each call makes the library allocate its output every time, the cost that
    // BenchOpenCvReused leaves out.
    cv::Mat result;
    cv::ximgproc::niBlackThreshold(source, result, 255, cv::THRESH_BINARY, window, kWeight,
                                   cv::ximgproc::BINARIZATION_SAUVOLA, 128);
    return result;
  };
  Measure(state, page, run);
  const cv::Mat result = run();
  state.counters["agree_pct"] = Agreement(*kind, window, [&](unsigned x, unsigned y) {
    // The output holds 255 or 0, one byte per pixel, so a non-zero byte is white.
    return result.at<unsigned char>(static_cast<int>(y), static_cast<int>(x)) != 0;
  });
}

// As a library user calling it page after page would: the result's buffer kept from call
// to call (the library allocates its own working images inside).
void BenchOpenCvReused(benchmark::State& state, const PageKind* kind, int window) {
  FIBITMAP* page = Page(*kind);
  const cv::Mat source = AsMat(page);
  cv::Mat result;
  // This untimed call allocates the output buffer. The timed calls ask for the same size and type,
  // so OpenCV keeps that buffer, and it already belongs to what Measure reads as allocated before.
  cv::ximgproc::niBlackThreshold(source, result, 255, cv::THRESH_BINARY, window, kWeight,
                                 cv::ximgproc::BINARIZATION_SAUVOLA, 128);
  Measure(state, page, [&] {
    cv::ximgproc::niBlackThreshold(source, result, 255, cv::THRESH_BINARY, window, kWeight,
                                   cv::ximgproc::BINARIZATION_SAUVOLA, 128);
    // A bare pointer, enough to keep the work from being optimised away; the Mat outside the loop
    // still owns the buffer.
    return result.data;
  });
}
#endif

#ifdef LUMIVANE_BENCH_LEPTONICA
struct PixDeleter {
  void operator()(Pix* pix) const { LeptonicaDestroy(pix); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Converts the page once per kind and keeps ownership in the map. BenchLeptonica calls it before
// measuring, so the conversion is not charged to leptonica.
Pix* AsPix(const PageKind& kind) {
  static std::map<std::string, PixPtr> pixes;
  PixPtr& pix = pixes[kind.name];
  if (!pix) {
    FIBITMAP* page = Page(kind);
    pix.reset(LeptonicaMakeGray(FreeImage_GetBits(page), FreeImage_GetPitch(page),
                                static_cast<int>(FreeImage_GetWidth(page)),
                                static_cast<int>(FreeImage_GetHeight(page))));
  }
  return pix.get();
}

void BenchLeptonica(benchmark::State& state, const PageKind* kind, int window) {
  Pix* source = AsPix(*kind);
  auto run = [&] { return PixPtr(LeptonicaSauvola(source, window / 2, kWeight)); };
  // The page is passed for its pixel count alone; the call works on the converted source.
  Measure(state, Page(*kind), run);
  const PixPtr result = run();
  state.counters["agree_pct"] = Agreement(*kind, window, [&](unsigned x, unsigned y) {
    return LeptonicaWhiteAt(result.get(), static_cast<int>(x), static_cast<int>(y));
  });
}
#endif

// The methods beside the fixed threshold, each at its settings for 300 dpi, on one thread,
// against the plain kernel at the same window (BinarizeSauvola, size 61, one thread).
struct MethodCase {
  const char* name;
  BinarizationSettings settings;
};
// Replaces the size and leaves the method's other settings as they are for 300 dpi.
BinarizationSettings FixedWindow(BinarizationMethod method, int size) {
  BinarizationSettings settings = SettingsForResolution(method, 300);
  settings.size = size;
  return settings;
}
// Built once, on first use. The benchmarks keep pointers to the elements, so the vector must not
// grow or be reordered after it is returned.
const std::vector<MethodCase>& MethodCases() {
  static const std::vector<MethodCase> cases = [] {
    std::vector<MethodCase> list = {
        {"sauvola_61",
         [] {
           BinarizationSettings plain;
           plain.size = 61;
           plain.weight = 0.5;
           return plain;
         }()},
        {"sauvola_auto", SettingsForResolution(BinarizationMethod::kSauvola, 300)},
        {"page_range", SettingsForResolution(BinarizationMethod::kSauvolaPageRange, 300)},
        {"wolf", SettingsForResolution(BinarizationMethod::kWolf, 300)},
        // At the plain kernel's window, without the first pass that measures the strokes.
        {"page_range_61", FixedWindow(BinarizationMethod::kSauvolaPageRange, 61)},
        {"wolf_61", FixedWindow(BinarizationMethod::kWolf, 61)},
        {"normalised_otsu", SettingsForResolution(BinarizationMethod::kNormalisedOtsu, 300)},
        {"degraded_mode", DegradedPageSettings(300)},
    };
    // Must run before the copies below are appended, since it would set their thread count back to
    // 1.
    for (MethodCase& c : list) c.settings.threads = 1;
    // The same on 15 threads, against the plain kernel on 15.
    static const char* const kThreaded[] = {"sauvola_61_t15", "page_range_t15", "wolf_t15",
                                            "page_range_61_t15", "wolf_61_t15"};
    // Positions in the list above, paired by order with kThreaded: 0 is sauvola_61, 2 page_range,
    // 3 wolf, 4 page_range_61 and 5 wolf_61. Inserting or moving a case there means changing these
    // too, or a threaded name will stand for another method.
    const std::size_t plain[] = {0, 2, 3, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) {
      MethodCase threaded = list[plain[i]];
      threaded.name = kThreaded[i];
      // Not limited to the processors at hand, unlike ThreadCounts(). PrintSummary recognises the
      // threaded cases by this same number.
      threaded.settings.threads = 15;
      list.push_back(threaded);
    }
    return list;
  }();
  return cases;
}

void BenchMethod(benchmark::State& state, const MethodCase* method) {
  // The 300 dpi page, to match the resolution that the settings were made for.
  FIBITMAP* page = Page(kPages[0]);
  Measure(state, page, [&] { return BitmapPtr(BinarizeWithMethod(page, method->settings)); });
}

// Collects every run's time per pixel and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double nanosecondsPerPixel = 0;
    double workBytesPerPixel = 0;
    // -1 marks a benchmark that reports no agreement, as 0 would be a genuine share.
    double agreement = -1;
  };
  // Keyed by the name given at registration, without the suffix that the library adds to its
  // printed names for real time. Lookups can therefore rebuild the key from page and window.
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as the mean and the deviation;
      // these are not measurements and must not enter the minimum below.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      Figures f;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        // Items are pixels: 500 million a second gives 1e9 / 5e8 = 2 ns per pixel.
        f.nanosecondsPerPixel = 1e9 / items->second.value;
      }
      const auto work = run.counters.find("work_B_per_px");
      if (work != run.counters.end()) f.workBytesPerPixel = work->second.value;
      const auto agree = run.counters.find("agree_pct");
      if (agree != run.counters.end()) f.agreement = agree->second.value;
      // Over repetitions, the fastest time: noise on a shared machine only slows runs down.
      const auto seen = figures.find(run.run_name.function_name);
      // Time keeps its minimum and memory its maximum, while the agreement is simply that of the
      // latest repetition.
      if (seen != figures.end()) {
        f.nanosecondsPerPixel = std::min(f.nanosecondsPerPixel, seen->second.nanosecondsPerPixel);
        f.workBytesPerPixel = std::max(f.workBytesPerPixel, seen->second.workBytesPerPixel);
      }
      figures[run.run_name.function_name] = f;
    }
  }

  // Null where the benchmark did not run, for instance because a filter on the command line left
  // it out; callers have to check.
  const Figures* Find(const std::string& name) const {
    const auto it = figures.find(name);
    return it == figures.end() ? nullptr : &it->second;
  }

  void PrintSummary() const {
    std::printf("\nSide by side in this run (ratio = peer's time / lumivane's time, per pixel):\n");
    std::printf("%-20s %6s %9s %8s %9s %9s %9s %9s %9s %10s %10s\n", "page", "window", "ns/px",
                "B/px", "exact32", "literal", "opencv", "cv reuse", "lepton.", "cv agree%",
                "lep agree%");
    for (const PageKind& page : kPages) {
      double fastest = 0;
      double slowest = 0;
      for (int window : kWindows) {
        // Must be spelled exactly as main spells it at registration, or the row silently
        // disappears.
        const std::string key = std::string("/") + page.name + "/" + std::to_string(window);
        const Figures* ours = Find("lumivane" + key);
        // Without lumivane's own time there is nothing to divide by, so the peers' figures for
        // this window are not printed either.
        if (ours == nullptr) continue;
        // Above 1 the peer is slower: 6 ns against lumivane's 2 ns prints 3.00.
        auto ratio = [&](const char* peer) {
          const Figures* f = Find(peer + key);
          return f != nullptr && ours->nanosecondsPerPixel > 0
                     ? f->nanosecondsPerPixel / ours->nanosecondsPerPixel
                     : 0.0;
        };
        auto agree = [&](const char* peer) {
          const Figures* f = Find(peer + key);
          return f != nullptr ? f->agreement : -1.0;
        };
        std::printf("%-20s %6d %9.3f %8.4f %9.2f %9.2f %9.2f %9.2f %9.2f %10.3f %10.3f\n",
                    page.name, window, ours->nanosecondsPerPixel, ours->workBytesPerPixel,
                    ratio("lumivane_exact32"), ratio("literal"), ratio("opencv"),
                    ratio("opencv_reused"), ratio("leptonica"), agree("opencv"),
                    agree("leptonica"));
        // Zero stands for "no window yet"; taking the minimum with it directly would leave it at
        // zero.
        fastest =
            fastest == 0 ? ours->nanosecondsPerPixel : std::min(fastest, ours->nanosecondsPerPixel);
        slowest = std::max(slowest, ours->nanosecondsPerPixel);
      }
      // Windows at 1.0 and 1.2 ns per pixel give 1.200; a value near 1 means that the time hardly
      // depends on the window.
      if (fastest > 0) {
        std::printf("%-20s slowest window / fastest window: %.3f\n", page.name, slowest / fastest);
      }
    }
    std::printf("(0.00: not measured in this run; -1: no agreement figure)\n");
    const Figures* plain = Find("method/sauvola_61");
    if (plain == nullptr || plain->nanosecondsPerPixel <= 0) return;
    std::printf("\nMethods on %s, one thread (ratio = method's time / Sauvola 61's):\n",
                kPages[0].name);
    std::printf("(_t15: on 15 threads, against Sauvola 61's on 15)\n");
    std::printf("%-17s %9s %8s %7s\n", "method", "ns/px", "B/px", "ratio");
    const Figures* plainThreaded = Find("method/sauvola_61_t15");
    for (const MethodCase& method : MethodCases()) {
      const Figures* f = Find(std::string("method/") + method.name);
      if (f == nullptr) continue;
      // Those on 15 threads against the plain kernel on 15.
      const bool threaded = method.settings.threads == 15 && plainThreaded != nullptr;
      // If sauvola_61_t15 was not run, the one-thread figure serves as the base, and a threaded
      // method's ratio then includes its gain from the threads.
      const Figures* base = threaded ? plainThreaded : plain;
      std::printf("%-17s %9.3f %8.4f %7.2f\n", method.name, f->nanosecondsPerPixel,
                  f->workBytesPerPixel, f->nanosecondsPerPixel / base->nanosecondsPerPixel);
    }
  }
};

// The kernel alone by window and thread count, on raw buffers: the tool's path and the
// double-precision bound it replaced where the single-precision one serves, side by side.
const int kThreadWindows[] = {3, 31, 101, 181, 301, 1001};

// A view of a cached page: the pixels still belong to the bitmap in Page().
struct RawPage {
  int width;
  int height;
  const std::uint8_t* pixels;
  std::size_t pitch;
};

RawPage Raw(const PageKind& kind) {
  FIBITMAP* page = Page(kind);
  return {static_cast<int>(FreeImage_GetWidth(page)), static_cast<int>(FreeImage_GetHeight(page)),
          FreeImage_GetBits(page), FreeImage_GetPitch(page)};
}

void BenchKernelThreads(benchmark::State& state, SauvolaPath path, int window, int threads) {
  const RawPage page = Raw(kPages[0]);
  // Rows packed to whole bytes, so a width of 10 takes 2 bytes, with no padding to 4 as in a
  // FreeImage bitmap.
  const std::size_t pitch = (static_cast<std::size_t>(page.width) + 7) / 8;
  // Allocated once, before the loop, so the times are the kernel's without the cost of a new
  // output.
  std::vector<std::uint8_t> out(pitch * static_cast<std::size_t>(page.height));
  for (auto _ : state) {
    ThresholdSauvolaOnPath(path, page.pixels, page.pitch, page.width, page.height, window >> 1,
                           kWeight, out.data(), pitch, threads);
    benchmark::DoNotOptimize(out.data());
  }
  // The cast comes first so that the whole product is computed in 64 bits.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * page.width * page.height);
}

// In ascending order and without repeats, ending with the number of usable processors: 6 of them
// give 1, 2, 4, 6, and 8 give 1, 2, 4, 8. PrintKernelThreads relies on that order when it takes
// the last as the full count.
std::vector<int> ThreadCounts() {
  std::vector<int> counts;
  for (int threads : {1, 2, 4, 8, UsableProcessors()}) {
    if (threads <= UsableProcessors() &&
        std::find(counts.begin(), counts.end(), threads) == counts.end()) {
      counts.push_back(threads);
    }
  }
  return counts;
}

// Used both to register and to look up, so the two cannot drift apart. The "/threads:" part is
// plain text in the name: the kernel starts the threads, not the benchmark library.
std::string ThreadKey(const char* path, int window, int threads) {
  return std::string("kernel_") + path + "/" + kPages[0].name + "/" + std::to_string(window) +
         "/threads:" + std::to_string(threads);
}

void RegisterKernelThreads() {
  for (int window : kThreadWindows) {
    for (int threads : ThreadCounts()) {
      // Real time matters here: the library's default is the processor time of the calling thread,
      // which would miss the work done on other threads.
      benchmark::RegisterBenchmark(ThreadKey("tool", window, threads).c_str(), BenchKernelThreads,
                                   SauvolaPath::kAuto, window, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      // The table compares the two paths on one thread, so the bound is not run on more.
      if (threads == 1) {
        benchmark::RegisterBenchmark(ThreadKey("bound", window, threads).c_str(),
                                     BenchKernelThreads, SauvolaPath::kAvx2Bound, window, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

// ns per pixel by window and threads, the parallel efficiency (one thread's time / (T times
// T threads' time)) relative to window 31's, and the tool's time over the double bound's.
void PrintKernelThreads(const SummaryReporter& reporter) {
  const std::vector<int> counts = ThreadCounts();
  auto ns = [&](const char* path, int window, int threads) {
    const SummaryReporter::Figures* f = reporter.Find(ThreadKey(path, window, threads));
    return f != nullptr ? f->nanosecondsPerPixel : 0.0;
  };
  // One thread at 2.0 ns and eight at 0.3125 ns give 2.0 / (8 * 0.3125) = 0.8; perfect scaling
  // would be 1. An unmeasured thread count gives 0.
  auto efficiency = [&](int window, int threads) {
    const double t = ns("tool", window, threads);
    return t > 0 ? ns("tool", window, 1) / (threads * t) : 0.0;
  };
  std::printf(
      "\nThe kernel by window and threads (%s, ns per pixel; eff: parallel efficiency at\n"
      "%d threads, and relative to window 31's; tool/bound: one thread, tool's path over\n"
      "the double-precision bound's):\n",
      kPages[0].name, counts.back());
  std::printf("%6s", "window");
  for (int threads : counts) std::printf(" %8d", threads);
  std::printf(" %8s %8s %10s\n", "eff", "eff/31", "tool/bound");
  for (int window : kThreadWindows) {
    // The one-thread run is the numerator of both the efficiency and the last column, so a window
    // without it gets no row.
    if (ns("tool", window, 1) == 0) continue;
    std::printf("%6d", window);
    for (int threads : counts) std::printf(" %8.3f", ns("tool", window, threads));
    const double bound = ns("bound", window, 1);
    const double own = efficiency(window, counts.back());
    // Needs 31 to stay in kThreadWindows. An efficiency of 0.76 against 0.80 there prints 0.950,
    // which separates the window's own effect from what the machine loses on any window.
    const double reference = efficiency(31, counts.back());
    std::printf(" %8.3f %8.3f %10.3f\n", own, reference > 0 ? own / reference : 0.0,
                bound > 0 ? ns("tool", window, 1) / bound : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef LUMIVANE_BENCH_OPENCV
  // Puts OpenCV on the same footing as lumivane's single thread.
  cv::setNumThreads(1);
#endif
#ifdef LUMIVANE_BENCH_LEPTONICA
  LeptonicaQuiet();
#endif
  for (const PageKind& page : kPages) {
    for (int window : kWindows) {
      const std::string key = std::string("/") + page.name + "/" + std::to_string(window);
      // The reference refers to an element of kPages itself, not a loop copy, so its address is
      // still valid when the benchmark runs later.
      benchmark::RegisterBenchmark(("lumivane" + key).c_str(), BenchLumivane, &page, window)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("lumivane_exact32" + key).c_str(), BenchLumivaneExact32, &page,
                                   window)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("literal" + key).c_str(), BenchLiteral, &page, window)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
#ifdef LUMIVANE_BENCH_OPENCV
      benchmark::RegisterBenchmark(("opencv" + key).c_str(), BenchOpenCv, &page, window)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("opencv_reused" + key).c_str(), BenchOpenCvReused, &page,
                                   window)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
#endif
#ifdef LUMIVANE_BENCH_LEPTONICA
      // Window 3 halves to 1 and is skipped; the summary then shows 0.00 for leptonica's time and
      // -1 for its agreement.
      if (window / 2 >= 2) {  // leptonica's smallest half window is 2
        benchmark::RegisterBenchmark(("leptonica" + key).c_str(), BenchLeptonica, &page, window)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
#endif
    }
  }
  RegisterKernelThreads();
  for (const MethodCase& method : MethodCases()) {
    benchmark::RegisterBenchmark((std::string("method/") + method.name).c_str(), BenchMethod,
                                 &method)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  // The benchmarks run here, and the reporter gathers their figures as they finish, so both
  // summaries have to come after this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  PrintKernelThreads(reporter);
  benchmark::Shutdown();
  return 0;
}
