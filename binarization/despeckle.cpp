#include "binarization/despeckle.h"

#include <algorithm>
#include <new>
#include <vector>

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
    // No record carries -2, since rows count from 0 and new components start at -1, so everything
    // left in previous_ counts as ended.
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
      // The tail is linked to the free list, which returns the whole list in one step however long
      // it is.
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
    // The second walk points every record on the path straight at the root, which shortens later
    // searches.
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
    // The same id can arrive here more than once; entered twice in the free list, it would later
    // be given to two different components.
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

StrokeWidths MeasureStrokeWidths(const std::uint8_t* bits, std::size_t pitch, int width,
                                 int height) {
  StrokeWidths widths{0, 0};
  if (width <= 0 || height <= 0) return widths;
  // The pixels in runs of each length, lengths past kLongestRun counted with it.
  std::vector<std::uint64_t> across;
  std::vector<std::uint64_t> down;
  std::vector<std::uint32_t> open;  // the length of each column's run so far
  // Whether any of a byte's columns has a run open: its bits in the last row were not all
  // white.
  std::vector<std::uint8_t> openInByte;
  const std::size_t bytes = (static_cast<std::size_t>(width) + 7) / 8;
  try {
    across.assign(kLongestRun + 1, 0);
    down.assign(kLongestRun + 1, 0);
    open.assign(static_cast<std::size_t>(width), 0);
    openInByte.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return {-1, -1};
  }
  auto count = [](std::vector<std::uint64_t>& lengths, std::uint64_t run) {
    lengths[static_cast<std::size_t>(std::min<std::uint64_t>(run, kLongestRun))] += run;
  };
  const std::size_t wholeBytes = static_cast<std::size_t>(width) / 8;
  std::uint64_t ink = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = bits + static_cast<std::size_t>(y) * pitch;
    std::uint64_t run = 0;
    for (std::size_t b = 0; b < bytes; ++b) {
      const int first = static_cast<int>(8 * b);
      // Eight white pixels end the runs open across and down, and nothing more.
      if (b < wholeBytes && row[b] == 0xff) {
        if (run > 0) count(across, run);
        run = 0;
        if (openInByte[b] != 0) {
          for (int x = first; x < first + 8; ++x) {
            std::uint32_t& column = open[static_cast<std::size_t>(x)];
            if (column > 0) count(down, column);
            column = 0;
          }
          openInByte[b] = 0;
        }
        continue;
      }
      const int end = std::min(first + 8, width);
      std::uint8_t anyBlack = 0;
      for (int x = first; x < end; ++x) {
        const bool black = ((row[b] >> (7 - (x & 7))) & 1) == 0;
        std::uint32_t& column = open[static_cast<std::size_t>(x)];
        if (black) {
          ++run;
          ++column;
          ++ink;
          anyBlack = 1;
        } else {
          if (run > 0) count(across, run);
          if (column > 0) count(down, column);
          run = 0;
          column = 0;
        }
      }
      openInByte[b] = anyBlack;
    }
    if (run > 0) count(across, run);
  }
  for (const std::uint32_t column : open) {
    if (column > 0) count(down, column);
  }
  if (ink == 0) return widths;
  // The length at which the pixels counted so far first reach half the ink.
  auto median = [ink](const std::vector<std::uint64_t>& lengths) {
    std::uint64_t seen = 0;
    for (std::size_t length = 1; length < lengths.size(); ++length) {
      seen += lengths[length];
      if (2 * seen >= ink) return static_cast<int>(length);
    }
    return static_cast<int>(lengths.size() - 1);
  };
  widths.across = median(across);
  widths.down = median(down);
  return widths;
}
