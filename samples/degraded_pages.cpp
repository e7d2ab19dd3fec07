#include "degraded_pages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small generator with a fixed sequence: the pages must be the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
  // A linear congruential step modulo 2^64, the wrap-around of unsigned arithmetic being part of
  // it. The top 31 bits are returned, because the low bits of such a generator repeat after short
  // periods.
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  double Uniform() { return Next() / 2147483648.0; }  // [0, 1)
  double Between(double low, double high) { return low + (high - low) * Uniform(); }
  int Below(int bound) { return static_cast<int>(Next() % static_cast<std::uint32_t>(bound)); }
  // Box-Muller: two uniform draws make one value of mean 0 and deviation 1. The floor under u
  // keeps the logarithm finite when Uniform gives 0, and so limits the result to about 7.4 either
  // way.
  double Normal() {
    const double u = std::max(Uniform(), 1e-12);
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * kPi * Uniform());
  }

 private:
  std::uint64_t state_;
};

struct Point {
  double x;
  double y;
};

// A plane of doubles.
struct Plane {
  int width;
  int height;
  std::vector<double> at;
  Plane(int w, int h, double value)
      : width(w), height(h), at(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), value) {}
  // Row by row and unchecked: callers keep x and y inside the plane. In a plane 10 wide, (3, 2) is
  // element 23.
  double& operator()(int x, int y) {
    return at[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)];
  }
};

// Ink laid down as thick polylines: the mask of the pixels whose centre lies within half
// the width of a segment, and the darkness of the ink there (the darkest stroke wins).
class InkLayer {
 public:
  InkLayer(int width, int height) : mask_(width, height, 0), level_(width, height, 255) {}

  // Clips the stroke's bounding box to the plane, then measures each pixel centre's distance to
  // the segment. A stroke partly or wholly off the page just leaves the loops less or nothing to
  // cover.
  void Segment(Point a, Point b, double width, double level) {
    const double half = width / 2;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - half)));
    const int x1 =
        std::min(mask_.width - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + half)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - half)));
    const int y1 =
        std::min(mask_.height - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + half)));
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5 - a.x;
        const double py = y + 0.5 - a.y;
        // t tells how far along the segment the nearest point lies, 0 at a and 1 at b. Clamping it
        // makes the ends round, and a segment of no length keeps t at 0 and gives a disc.
        double t = length2 > 0 ? (px * dx + py * dy) / length2 : 0;
        t = std::clamp(t, 0.0, 1.0);
        const double ex = px - t * dx;
        const double ey = py - t * dy;
        if (ex * ex + ey * ey <= half * half) {
          mask_(x, y) = 1;
          level_(x, y) = std::min(level_(x, y), level);
        }
      }
    }
  }

  void Polyline(const std::vector<Point>& points, double width, double level) {
    for (std::size_t i = 1; i < points.size(); ++i) Segment(points[i - 1], points[i], width, level);
  }

  Plane& Mask() { return mask_; }
  Plane& Level() { return level_; }

 private:
  Plane mask_;
  Plane level_;
};

// How a kind writes: the glyphs' size, the strokes' width and slant, in pixels at 300 dpi.
struct Hand {
  double xHeight;
  double stroke;
  double slant;  // horizontal shift per pixel up
  double advance;
  double lineGap;
  bool curvy;
};

Hand HandOf(PageKind kind) {
  switch (kind) {
    case PageKind::kThickScript:
      return {96, 18, 0.0, 70, 230, false};
    case PageKind::kThinScript:
      return {20, 2.0, 0.3, 17, 60, true};
    default:
      return {24, 3.6, 0.0, 22, 66, false};
  }
}

// One glyph at (x, baseline): a few strokes in the manner of a letter.
void Glyph(InkLayer& ink, Random& random, const Hand& hand, double scale, double x, double baseline,
           double level, double gapChance) {
  const double h = hand.xHeight * scale;
  const double w = hand.advance * scale * 0.75;
  const double stroke = hand.stroke * scale * random.Between(0.85, 1.15);
  // Heights are subtracted because y grows downwards. In the print hand at 300 dpi, h is 24 and w
  // 16.5, so at(0.5, 1) lies 8.25 right of x and 24 above the baseline. Ascenders and descenders
  // take v outside [0, 1].
  auto at = [&](double u, double v) {  // u across the glyph, v up from the baseline, in [0, 1]
    return Point{x + u * w + hand.slant * v * h, baseline - v * h};
  };
  std::vector<std::vector<Point>> strokes;
  const int shape = random.Below(7);
  auto arc = [&](double cu, double cv, double ru, double rv, double from, double to) {
    std::vector<Point> points;
    const int steps = 24;
    for (int i = 0; i <= steps; ++i) {
      const double angle = from + (to - from) * i / steps;
      points.push_back(at(cu + ru * std::cos(angle), cv + rv * std::sin(angle)));
    }
    return points;
  };
  switch (shape) {
    case 0:  // o
      strokes.push_back(arc(0.5, 0.5, 0.45, 0.5, 0, 2 * kPi));
      break;
    case 1:  // n
      strokes.push_back({at(0.1, 0), at(0.1, 1)});
      strokes.push_back(arc(0.5, 0.55, 0.4, 0.45, kPi, 2 * kPi));
      strokes.push_back({at(0.9, 0.55), at(0.9, 0)});
      break;
    case 2:  // l, an ascender
      strokes.push_back({at(0.4, 0), at(0.4, 1.6)});
      break;
    case 3:  // v
      strokes.push_back({at(0.05, 1), at(0.5, 0), at(0.95, 1)});
      break;
    case 4:  // e
      strokes.push_back(arc(0.5, 0.5, 0.45, 0.5, 0.2, 2 * kPi - 0.3));
      strokes.push_back({at(0.05, 0.5), at(0.95, 0.5)});
      break;
    case 5:  // p, a descender
      strokes.push_back({at(0.1, 1), at(0.1, -0.6)});
      strokes.push_back(arc(0.5, 0.5, 0.4, 0.5, 0, 2 * kPi));
      break;
    default:  // t
      strokes.push_back({at(0.45, 1.35), at(0.45, 0.1), at(0.75, 0)});
      strokes.push_back({at(0.1, 1), at(0.85, 1)});
      break;
  }
  if (hand.curvy) strokes.push_back(arc(0.95, 0.25, 0.2, 0.25, kPi, 2.2 * kPi));  // a joining
  for (const std::vector<Point>& points : strokes) {
    if (gapChance > 0) {
      // Broken strokes: pieces of the line are missing, in the truth as on the page.
      std::vector<Point> fine;
      for (std::size_t i = 1; i < points.size(); ++i) {
        for (int part = 0; part < 4; ++part) {
          const double t = part / 4.0;
          fine.push_back({points[i - 1].x + t * (points[i].x - points[i - 1].x),
                          points[i - 1].y + t * (points[i].y - points[i - 1].y)});
        }
      }
      fine.push_back(points.back());
      std::vector<Point> piece;
      for (const Point& p : fine) {
        piece.push_back(p);
        // A piece needs two points to be drawn, so breaks are tried from the second on. The next
        // piece starts at the following point, which leaves out the quarter segment between: 9.6
        // pixels in an l at 300 dpi, less the stroke's width for the two round ends.
        if (piece.size() >= 2 && random.Uniform() < gapChance) {
          ink.Polyline(piece, stroke, level);
          piece.clear();
        }
      }
      ink.Polyline(piece, stroke, level);
    } else {
      ink.Polyline(points, stroke, level);
    }
  }
}

// Lines of words over the page, as a kind writes them.
void Write(InkLayer& ink, Random& random, const Hand& hand, double scale, int width, int height,
           double inkLevel, double levelSpread, double gapChance) {
  const double margin = 80 * scale;
  const double lineGap = hand.lineGap * scale;
  // The first baseline leaves two x-heights for ascenders, which need 1.6. Print at 300 dpi starts
  // at 128 and steps by 66 up to 1674, which gives 24 lines.
  for (double baseline = margin + 2 * hand.xHeight * scale; baseline < height - margin;
       baseline += lineGap) {
    double x = margin;
    // Limits and steps scale together, so the loops make the same draws at 300 and 600 dpi and the
    // same words come out.
    while (x < width - margin - hand.advance * scale) {
      const int letters = 2 + random.Below(7);
      const double level =
          std::clamp(inkLevel + random.Between(-levelSpread, levelSpread), 0.0, 255.0);
      for (int i = 0; i < letters && x < width - margin - hand.advance * scale; ++i) {
        Glyph(ink, random, hand, scale, x, baseline, level, gapChance);
        x += hand.advance * scale * random.Between(0.9, 1.1);
      }
      x += hand.advance * scale * 0.8;
    }
  }
}

// A box blur of radius r, separable, in place.
void Blur(Plane& plane, int radius) {
  if (radius <= 0) return;
  std::vector<double> line;
  // Each line is copied first, since the results overwrite values that the running sum still has
  // to subtract.
  auto pass = [&](int count, int length, auto get) {
    line.resize(static_cast<std::size_t>(length));
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < length; ++j) line[static_cast<std::size_t>(j)] = get(i, j);
      double sum = 0;
      int n = 0;
      for (int j = 0; j < std::min(radius, length); ++j) {
        sum += line[static_cast<std::size_t>(j)];
        ++n;
      }
      for (int j = 0; j < length; ++j) {
        // The window reaches radius each way and is cut at the ends, with n counting what is left,
        // so edges are not pulled towards 0. With radius 1 and 4 values, the first result averages
        // 2 of them, the second 3.
        if (j + radius < length) {
          sum += line[static_cast<std::size_t>(j + radius)];
          ++n;
        }
        if (j - radius - 1 >= 0) {
          sum -= line[static_cast<std::size_t>(j - radius - 1)];
          --n;
        }
        get(i, j) = sum / n;
      }
    }
  };
  pass(plane.height, plane.width, [&](int y, int x) -> double& { return plane(x, y); });
  pass(plane.width, plane.height, [&](int x, int y) -> double& { return plane(x, y); });
}

// The other side's text, seen through the paper, mirrored left to right.
void AddBleedThrough(Plane& gray, PageKind kind, double paper, double scale) {
  const int width = gray.width;
  const int height = gray.height;
  InkLayer back(width, height);
  Random other(static_cast<std::uint64_t>(kind) + 1017);
  Write(back, other, HandOf(PageKind::kClean), scale * 1.1, width, height, 60, 10, 0.0);
  Plane& mask = back.Mask();
  Blur(mask, static_cast<int>(std::lround(2 * scale)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Mirrored left to right, as the other side is seen through the paper.
      const double seen = mask(width - 1 - x, y);
      gray(x, y) = paper - seen * 0.55 * (paper - 60);
    }
  }
}

// The front's ink laid on the paper, softened by the optics.
void AddInk(Plane& gray, InkLayer& front, double scale) {
  const int width = gray.width;
  const int height = gray.height;
  Plane& mask = front.Mask();
  Plane& level = front.Level();
  Plane soft = mask;
  Blur(soft, static_cast<int>(std::lround(scale)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Ink where the stroke is, its darkness spread by the blur to the edge pixels around.
      double inkLevel = level(x, y);
      if (inkLevel > 254) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int u = std::clamp(x + dx, 0, width - 1);
            const int v = std::clamp(y + dy, 0, height - 1);
            inkLevel = std::min(inkLevel, level(u, v));
          }
        }
      }
      const double cover = soft(x, y);
      gray(x, y) = gray(x, y) * (1 - cover) + std::min(inkLevel, gray(x, y)) * cover;
    }
  }
}

// Blotches: smooth dark rings of water and patches of dirt, as dark as faded ink.
void AddStains(Plane& gray, Random& random, double scale) {
  const int width = gray.width;
  const int height = gray.height;
  for (int i = 0; i < 14; ++i) {
    const double cx = random.Between(0, width);
    const double cy = random.Between(0, height);
    const double radius = random.Between(60, 220) * scale;
    const double depth = random.Between(0.35, 0.6);
    const bool ring = random.Below(2) == 0;
    const int x0 = std::max(0, static_cast<int>(cx - 2 * radius));
    const int x1 = std::min(width - 1, static_cast<int>(cx + 2 * radius));
    const int y0 = std::max(0, static_cast<int>(cy - 2 * radius));
    const int y1 = std::min(height - 1, static_cast<int>(cy + 2 * radius));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double r = std::hypot(x - cx, y - cy) / radius;
        const double shape = ring
                                 ? std::exp(-std::pow((r - 1) / 0.12, 2)) * 0.8 + (r < 1 ? 0.35 : 0)
                                 : std::exp(-r * r * 1.5);
        gray(x, y) *= 1 - depth * std::min(shape, 1.0);
      }
    }
  }
}

// Light that falls off across the page, and on the page of uneven light the binding's shadow.
// Old pages of script lie under milder light than the page of uneven light.
void DimLight(Plane& gray, bool uneven, double scale) {
  const int width = gray.width;
  const int height = gray.height;
  const double falloff = uneven ? 0.55 : 0.3;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width;
      const double fy = static_cast<double>(y) / height;
      double light = 1 - falloff * fx * fy;
      if (uneven) light *= 1 - 0.6 * std::exp(-x / (70.0 * scale));  // the binding
      gray(x, y) *= light;
    }
  }
}

// The paper's grain, of the size of a few pixels at 300 dpi, and the sensor's noise.
void AddGrainAndNoise(Plane& gray, Random& texture, double noise, double scale) {
  const int width = gray.width;
  const int height = gray.height;
  Plane grain(width, height, 0);
  for (double& g : grain.at) g = texture.Normal();
  Blur(grain, static_cast<int>(std::lround(2 * scale)));
  const double grainGain = 4.0 * static_cast<double>(2 * std::lround(2 * scale) + 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      gray(x, y) += grain(x, y) * grainGain + noise * texture.Normal();
    }
  }
}

}  // namespace

const std::vector<PageKind>& AllPageKinds() {
  static const std::vector<PageKind> kinds = {
      PageKind::kClean,       PageKind::kFaint,       PageKind::kStains,    PageKind::kBleedThrough,
      PageKind::kUnevenLight, PageKind::kThickScript, PageKind::kThinScript};
  return kinds;
}

// With no default case, a compiler that warns about unhandled enumerators points out a kind that
// has no name yet.
std::string PageKindName(PageKind kind) {
  switch (kind) {
    case PageKind::kClean:
      return "clean";
    case PageKind::kFaint:
      return "faint, broken";
    case PageKind::kStains:
      return "stains";
    case PageKind::kBleedThrough:
      return "bleed-through";
    case PageKind::kUnevenLight:
      return "uneven light";
    case PageKind::kThickScript:
      return "thick script";
    case PageKind::kThinScript:
      return "thin script";
  }
  return "";
}

DegradedPage MakeDegradedPage(PageKind kind, int dotsPerInch) {
  const double scale = dotsPerInch / 300.0;
  DegradedPage page;
  page.dotsPerInch = dotsPerInch;
  page.width = static_cast<int>(std::lround(1240 * scale));
  page.height = static_cast<int>(std::lround(1754 * scale));
  const int width = page.width;
  const int height = page.height;
  // The text is the same at every resolution: the seed follows the kind alone.
  Random random(static_cast<std::uint64_t>(kind) + 17);
  const Hand hand = HandOf(kind);
  const bool faint = kind == PageKind::kFaint;
  const double paper = faint ? 200 : 225;
  InkLayer front(width, height);
  Write(front, random, hand, scale, width, height, faint ? 150 : 45, faint ? 25 : 15,
        faint ? 0.12 : 0.0);

  // The scan: paper, the other side's text, the front's ink softened by the optics.
  Plane gray(width, height, paper);
  Random texture(static_cast<std::uint64_t>(kind) * 31 + 5);
  if (kind == PageKind::kBleedThrough) AddBleedThrough(gray, kind, paper, scale);
  AddInk(gray, front, scale);
  if (kind == PageKind::kStains) AddStains(gray, random, scale);
  const bool uneven = kind == PageKind::kUnevenLight;
  if (uneven || kind == PageKind::kThickScript || kind == PageKind::kThinScript) {
    DimLight(gray, uneven, scale);
  }
  AddGrainAndNoise(gray, texture, faint ? 7 : 6, scale);

  const Plane& mask = front.Mask();
  page.gray.resize(gray.at.size());
  page.ink.resize(gray.at.size());
  for (std::size_t i = 0; i < gray.at.size(); ++i) {
    page.gray[i] = static_cast<std::uint8_t>(std::lround(std::clamp(gray.at[i], 0.0, 255.0)));
    page.ink[i] = mask.at[i] > 0.5 ? 1 : 0;
  }
  return page;
}
