#include "binarization/methods/despeckle.h"

#include <algorithm>
#include <new>
#include <vector>

#include "binarization/bands.h"

namespace {

constexpr int kNone = -1;

struct Run {
  int first;  // columns, both inclusive
  int last;
  int component;
};

// A run kept for erasing its component later.
struct StoredRun {
  int y;
  int first;
  int last;
  int next;
};

struct Component {
  int parent;
  std::int64_t size;
  int head;  // stored runs while the component may still be erased; kNone once it is kept
  int tail;
  bool kept;    // at least minPixels pixels and a seed: it stays whatever joins it
  bool seeded;  // holds a seed (every component does where there are no seeds)
  bool used;
  std::int64_t liveRow;  // the last row whose runs have it as their root
};

// The black pixels of 64 columns from column 64 * k of a row of width pixels, column
// 64 * k + i in bit 63 - i; the columns past the last as white.
std::uint64_t BlackWord(const std::uint8_t* row, int width, int k) {
  const std::size_t first = 8 * static_cast<std::size_t>(k);
  const std::size_t bytes = (static_cast<std::size_t>(width) + 7) / 8;
  std::uint64_t white = 0;
  for (std::size_t b = first; b < first + 8; ++b) {
    white = (white << 8) | (b < bytes ? row[b] : 0xffu);
  }
  const int past = 64 * k + 64 - width;  // columns of the word past the last
  if (past > 0) white |= (std::uint64_t{1} << past) - 1;
  return ~white;
}

// Calls run(first, last) for every run of black pixels of a row of width pixels, left to
// right, finding their ends 64 columns at a time.
template <typename Run>
void ForEachRun(const std::uint8_t* row, int width, Run run) {
  int open = -1;  // the first column of a run that the last word ended in
  const int words = (width + 63) / 64;
  for (int k = 0; k < words; ++k) {
    const std::uint64_t black = BlackWord(row, width, k);
    int at = 0;  // the word's bits before at are done
    while (at < 64) {
      if (open < 0) {
        const std::uint64_t ahead = black << at;
        if (ahead == 0) break;
        at += __builtin_clzll(ahead);
        open = 64 * k + at;
      }
      const std::uint64_t whiteAhead = ~black << at;
      if (whiteAhead == 0) break;  // the run goes on into the next word
      at += __builtin_clzll(whiteAhead);
      run(open, 64 * k + at - 1);
      open = -1;
    }
  }
  if (open >= 0) run(open, width - 1);
}

class SmallInkRemover {
 public:
  SmallInkRemover(std::uint8_t* bits, std::size_t pitch, const std::uint8_t* seeds,
                  std::size_t seedsPitch, int width, std::int64_t minPixels)
      : bits_(bits),
        pitch_(pitch),
        seeds_(seeds),
        seedsPitch_(seedsPitch),
        width_(width),
        minPixels_(minPixels) {}

  void Row(int y) {
    current_.clear();
    fresh_.clear();
    ForEachRun(bits_ + static_cast<std::size_t>(y) * pitch_, width_, [&](int first, int last) {
      const int id = NewComponent(y, first, last);
      current_.push_back({first, last, id});
      fresh_.push_back(id);
    });
    // Runs of the two rows touch when they overlap or meet at a corner.
    std::size_t p = 0;
    for (const Run& run : current_) {
      while (p < previous_.size() && previous_[p].last < run.first - 1) ++p;
      for (std::size_t q = p; q < previous_.size() && previous_[q].first <= run.last + 1; ++q) {
        Unite(previous_[q].component, run.component);
      }
    }
    for (Run& run : current_) {
      run.component = Find(run.component);
      components_[static_cast<std::size_t>(run.component)].liveRow = y;
    }
    CloseUnlessLive(y);
    previous_.swap(current_);
  }

  // After the last row: every component still open is complete.
  void Finish() {
    current_.clear();
    fresh_.clear();
    CloseUnlessLive(-2);
    previous_.clear();
  }

 private:
  static bool Black(const std::uint8_t* row, int x) {
    return ((row[x >> 3] >> (7 - (x & 7))) & 1) == 0;
  }

  // Whether a pixel of the run is a seed: always where there are no seeds.
  bool Seeded(int y, int first, int last) const {
    if (seeds_ == nullptr) return true;
    const std::uint8_t* row = seeds_ + static_cast<std::size_t>(y) * seedsPitch_;
    for (int x = first; x <= last; ++x) {
      if (Black(row, x)) return true;
    }
    return false;
  }

  int NewComponent(int y, int first, int last) {
    int id;
    if (!freeComponents_.empty()) {
      id = freeComponents_.back();
      freeComponents_.pop_back();
    } else {
      id = static_cast<int>(components_.size());
      components_.push_back({});
    }
    Component& c = components_[static_cast<std::size_t>(id)];
    const bool seeded = Seeded(y, first, last);
    c = Component{id, last - first + 1, kNone, kNone, false, seeded, true, -1};
    if (c.size >= minPixels_ && c.seeded) {
      c.kept = true;
    } else {
      c.head = c.tail = Store(y, first, last);
    }
    return id;
  }

  int Store(int y, int first, int last) {
    int index;
    if (freeStored_ != kNone) {
      index = freeStored_;
      freeStored_ = stored_[static_cast<std::size_t>(index)].next;
    } else {
      index = static_cast<int>(stored_.size());
      stored_.push_back({});
    }
    stored_[static_cast<std::size_t>(index)] = {y, first, last, kNone};
    return index;
  }

  void ReleaseStored(Component& c) {
    if (c.head != kNone) {
      stored_[static_cast<std::size_t>(c.tail)].next = freeStored_;
      freeStored_ = c.head;
    }
    c.head = c.tail = kNone;
  }

  int Find(int id) {
    int root = id;
    while (components_[static_cast<std::size_t>(root)].parent != root) {
      root = components_[static_cast<std::size_t>(root)].parent;
    }
    while (components_[static_cast<std::size_t>(id)].parent != root) {
      const int next = components_[static_cast<std::size_t>(id)].parent;
      components_[static_cast<std::size_t>(id)].parent = root;
      id = next;
    }
    return root;
  }

  void Unite(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (components_[static_cast<std::size_t>(a)].size <
        components_[static_cast<std::size_t>(b)].size)
      std::swap(a, b);
    Component& root = components_[static_cast<std::size_t>(a)];
    Component& child = components_[static_cast<std::size_t>(b)];
    child.parent = a;
    root.size += child.size;
    root.seeded = root.seeded || child.seeded;
    if (root.kept || child.kept || (root.size >= minPixels_ && root.seeded)) {
      root.kept = true;
      ReleaseStored(root);
      ReleaseStored(child);
    } else if (child.head != kNone) {
      stored_[static_cast<std::size_t>(root.tail)].next = child.head;
      root.tail = child.tail;
      child.head = child.tail = kNone;
    }
  }

  // The components of the previous row that no run of row y continues are complete: those
  // not kept are erased. Then every record no longer a root of row y's runs is freed.
  void CloseUnlessLive(std::int64_t y) {
    for (const Run& run : previous_) {
      Component& c = components_[static_cast<std::size_t>(run.component)];
      // The previous row's components were roots; one that was joined is live under its
      // new root, one that was not is its own root still.
      if (Find(run.component) != run.component || c.liveRow == y || !c.used) continue;
      if (!c.kept) {
        for (int s = c.head; s != kNone; s = stored_[static_cast<std::size_t>(s)].next) {
          const StoredRun& r = stored_[static_cast<std::size_t>(s)];
          std::uint8_t* row = bits_ + static_cast<std::size_t>(r.y) * pitch_;
          for (int x = r.first; x <= r.last; ++x) {
            row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80u >> (x & 7)));
          }
        }
      }
      Free(run.component);
    }
    for (const Run& run : previous_) {
      if (components_[static_cast<std::size_t>(run.component)].liveRow != y) Free(run.component);
    }
    for (int id : fresh_) {
      if (components_[static_cast<std::size_t>(id)].liveRow != y) Free(id);
    }
  }

  void Free(int id) {
    Component& c = components_[static_cast<std::size_t>(id)];
    if (!c.used) return;
    ReleaseStored(c);
    c.used = false;
    freeComponents_.push_back(id);
  }

  std::uint8_t* bits_;
  std::size_t pitch_;
  const std::uint8_t* seeds_;
  std::size_t seedsPitch_;
  int width_;
  std::int64_t minPixels_;
  std::vector<Run> previous_;
  std::vector<Run> current_;
  std::vector<int> fresh_;
  std::vector<Component> components_;
  std::vector<int> freeComponents_;
  std::vector<StoredRun> stored_;
  int freeStored_ = kNone;
};

}  // namespace

bool RemoveSmallInk(std::uint8_t* bits, std::size_t pitch, int width, int height,
                    std::int64_t minPixels) {
  if (minPixels <= 1 && width >= 0 && height >= 0) return true;
  return RemoveUnseededInk(bits, pitch, nullptr, 0, width, height, minPixels);
}

bool RemoveUnseededInk(std::uint8_t* bits, std::size_t pitch, const std::uint8_t* seeds,
                       std::size_t seedsPitch, int width, int height, std::int64_t minPixels) {
  if (width < 0 || height < 0) return false;
  if ((minPixels <= 1 && seeds == nullptr) || width == 0 || height == 0) return true;
  try {
    SmallInkRemover remover(bits, pitch, seeds, seedsPitch, width, minPixels);
    for (int y = 0; y < height; ++y) remover.Row(y);
    remover.Finish();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

// The runs of black of a band of rows: those across, those down that begin and end within
// the band, and per column the lengths of the runs down that touch the band's first row
// (top) and its last (bottom), both the band's height where the column is black throughout;
// those are counted when the bands are joined.
struct BandRuns {
  std::vector<std::uint64_t> across;  // the pixels in runs of each length, past kLongestRun
  std::vector<std::uint64_t> down;    // counted with it
  std::vector<std::uint32_t> top;
  std::vector<std::uint32_t> bottom;
  std::uint64_t ink = 0;
};

void CountRun(std::vector<std::uint64_t>& lengths, std::uint64_t run) {
  lengths[static_cast<std::size_t>(std::min<std::uint64_t>(run, kLongestRun))] += run;
}

// The runs of rows first to end - 1 into band (its vectors sized).
void MeasureBand(const std::uint8_t* bits, std::size_t pitch, int width, int first, int end,
                 BandRuns& band) {
  // The length of each column's run so far, and whether any of a byte's columns has a run
  // open: its bits in the last row were not all white.
  std::vector<std::uint32_t> open(static_cast<std::size_t>(width), 0);
  std::vector<std::uint8_t> openInByte((static_cast<std::size_t>(width) + 7) / 8, 0);
  const std::size_t bytes = openInByte.size();
  const std::size_t wholeBytes = static_cast<std::size_t>(width) / 8;
  for (int y = first; y < end; ++y) {
    // A run down ending above row y began at the band's first row when it is as long as
    // the rows above y.
    const auto above = static_cast<std::uint32_t>(y - first);
    auto endDown = [&](int x) {
      std::uint32_t& column = open[static_cast<std::size_t>(x)];
      if (column == above) {
        band.top[static_cast<std::size_t>(x)] = column;
      } else if (column > 0) {
        CountRun(band.down, column);
      }
      column = 0;
    };
    const std::uint8_t* row = bits + static_cast<std::size_t>(y) * pitch;
    std::uint64_t run = 0;
    for (std::size_t b = 0; b < bytes; ++b) {
      const int firstColumn = static_cast<int>(8 * b);
      // Eight white pixels end the runs open across and down, and nothing more.
      if (b < wholeBytes && row[b] == 0xff) {
        if (run > 0) CountRun(band.across, run);
        run = 0;
        if (openInByte[b] != 0) {
          for (int x = firstColumn; x < firstColumn + 8; ++x) endDown(x);
          openInByte[b] = 0;
        }
        continue;
      }
      const int endColumn = std::min(firstColumn + 8, width);
      std::uint8_t anyBlack = 0;
      for (int x = firstColumn; x < endColumn; ++x) {
        if (((row[b] >> (7 - (x & 7))) & 1) == 0) {
          ++run;
          ++open[static_cast<std::size_t>(x)];
          ++band.ink;
          anyBlack = 1;
        } else {
          if (run > 0) CountRun(band.across, run);
          run = 0;
          endDown(x);
        }
      }
      openInByte[b] = anyBlack;
    }
    if (run > 0) CountRun(band.across, run);
  }
  const auto height = static_cast<std::uint32_t>(end - first);
  for (std::size_t x = 0; x < open.size(); ++x) {
    band.bottom[x] = open[x];
    if (open[x] == height) band.top[x] = height;
  }
}

// The length at which the pixels counted so far first reach half the ink.
int MedianRun(const std::vector<std::uint64_t>& lengths, std::uint64_t ink) {
  std::uint64_t seen = 0;
  for (std::size_t length = 1; length < lengths.size(); ++length) {
    seen += lengths[length];
    if (2 * seen >= ink) return static_cast<int>(length);
  }
  return static_cast<int>(lengths.size() - 1);
}

// The widths from the bands' runs, joined top to bottom: each column's run down from the
// bands above goes on through a band black throughout, and otherwise ends with the band's
// top run, its bottom run going on below. Into the first band's counts.
StrokeWidths JoinedWidths(std::vector<BandRuns>& bands, int height) {
  BandRuns& all = bands[0];
  std::vector<std::uint32_t> carried(all.top.size(), 0);
  const int count = static_cast<int>(bands.size());
  for (int k = 0; k < count; ++k) {
    const BandRuns& band = bands[static_cast<std::size_t>(k)];
    const auto rows = static_cast<std::uint32_t>(FirstRowOfBand(height, count, k + 1) -
                                                 FirstRowOfBand(height, count, k));
    for (std::size_t x = 0; x < carried.size(); ++x) {
      if (band.top[x] == rows) {
        carried[x] += rows;
        continue;
      }
      if (carried[x] + band.top[x] > 0) CountRun(all.down, carried[x] + band.top[x]);
      carried[x] = band.bottom[x];
    }
    if (k == 0) continue;
    for (std::size_t length = 0; length <= kLongestRun; ++length) {
      all.across[length] += band.across[length];
      all.down[length] += band.down[length];
    }
    all.ink += band.ink;
  }
  for (const std::uint32_t run : carried) {
    if (run > 0) CountRun(all.down, run);
  }
  if (all.ink == 0) return {0, 0};
  return {MedianRun(all.across, all.ink), MedianRun(all.down, all.ink)};
}

}  // namespace

StrokeWidths MeasureStrokeWidths(const std::uint8_t* bits, std::size_t pitch, int width, int height,
                                 int threads) {
  if (width <= 0 || height <= 0) return {0, 0};
  const int count = BandsFor(width, height, std::max(threads, 0));
  std::vector<BandRuns> bands;
  try {
    bands.resize(static_cast<std::size_t>(count));
    for (BandRuns& band : bands) {
      band.across.assign(kLongestRun + 1, 0);
      band.down.assign(kLongestRun + 1, 0);
      band.top.assign(static_cast<std::size_t>(width), 0);
      band.bottom.assign(static_cast<std::size_t>(width), 0);
    }
    const bool measured = RunInBands(height, count, [&](int k, int first, int end) {
      try {
        MeasureBand(bits, pitch, width, first, end, bands[static_cast<std::size_t>(k)]);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    });
    if (!measured) return {-1, -1};
  } catch (const std::bad_alloc&) {
    return {-1, -1};
  }
  return JoinedWidths(bands, height);
}
