// method_table: binarizes the synthetic degraded pages (degraded_pages.h) at 300 and 600 dpi
// with every method at its settings for the page's resolution, scores each result against
// the page's truth, and prints the tables of docs/methods.md: F-measure, PSNR and DRD per
// method and per kind of page.
//   method_table                        the tables
//   method_table --sample PAGE TRUTH    the same methods on a page and its truth
//   method_table --write DIR            also writes every page and truth as PNG into DIR
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "binarization/binarization.h"
#include "binarization/methods/methods.h"
#include "degraded_pages.h"
#include "evaluation/evaluation.h"

namespace {

// Pages travel as top-first rows of one byte per pixel and become FreeImage bitmaps in ToBitmap.
// ScoreAll runs the entries of kEntries over one bitmap and appends one Scores per entry, so an
// entry's position is what ties a score to its column under PrintHeader. The default run gathers
// the scores of both resolutions before it prints, while --sample prints a single row. A page that
// cannot be made, binarized or written ends the run with status 1 before any table appears.
struct Scores {
  double fMeasure;
  double psnr;
  // A distortion, so lower is better, unlike the two above.
  double drd;
};

// One column of the tables: its heading and how its settings follow from the resolution. The plain
// function pointer means a lambda in kEntries can capture nothing.
struct Entry {
  const char* name;
  BinarizationSettings (*settings)(double dotsPerInch);
};

// Rounds to the nearest whole size, then up by one if that is even, so that the window has a
// centre pixel: 31 at 600 dpi gives 62, hence 63.
int OddWindow(double size) {
  int window = static_cast<int>(std::lround(size));
  return window % 2 == 0 ? window + 1 : window;
}

// The fixed form's Sauvola at a size given for 300 dpi, scaled.
BinarizationSettings FixedSauvola(int size, double weight, double dotsPerInch) {
  // The fields not set here, the method among them, keep the defaults of BinarizationSettings.
  BinarizationSettings settings;
  settings.size = OddWindow(size * dotsPerInch / 300);
  settings.weight = weight;
  return settings;
}

// The order here is the order of the columns. The loops take their count from this array, so a new
// entry needs no change elsewhere.
const Entry kEntries[] = {
    {"Sauvola 31 0.2", [](double dpi) { return FixedSauvola(31, 0.2, dpi); }},
    {"Sauvola 61 0.5", [](double dpi) { return FixedSauvola(61, 0.5, dpi); }},
    {"Sauvola auto",
     [](double dpi) { return SettingsForResolution(BinarizationMethod::kSauvola, dpi); }},
    {"page range",
     [](double dpi) { return SettingsForResolution(BinarizationMethod::kSauvolaPageRange, dpi); }},
    {"Wolf", [](double dpi) { return SettingsForResolution(BinarizationMethod::kWolf, dpi); }},
    {"normalised",
     [](double dpi) { return SettingsForResolution(BinarizationMethod::kNormalisedOtsu, dpi); }},
    {"degraded mode", DegradedPageSettings},
};

// A picture in FreeImage's storage, bottom scan line first, from rows given top first.
BitmapPtr ToBitmap(const std::vector<std::uint8_t>& rows, int width, int height, int dpi) {
  BitmapPtr bitmap(FreeImage_Allocate(width, height, 8));
  // The empty pointer is the failure signal; callers test it before use.
  if (!bitmap) return bitmap;
  for (int y = 0; y < height; ++y) {
    // Copied line by line because FreeImage pads scan lines to a multiple of four bytes (a width
    // of 10 takes 12), while the rows are packed. Row 0 goes to scan line height - 1.
    std::memcpy(FreeImage_GetScanLine(bitmap.get(), height - 1 - y),
                rows.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                static_cast<std::size_t>(width));
  }
  // An 8 bit bitmap holds palette indices; this palette makes each index its own gray level.
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  // FreeImage keeps resolution in dots per metre, at 0.0254 m to the inch: 300 dpi becomes 11811.
  const auto dpm = static_cast<unsigned>(std::lround(dpi / 0.0254));
  FreeImage_SetDotsPerMeterX(bitmap.get(), dpm);
  FreeImage_SetDotsPerMeterY(bitmap.get(), dpm);
  return bitmap;
}

// Expects a result of one bit per pixel, width by height, and a truth of the same size in packed
// rows.
Scores Score(FIBITMAP* result, const std::vector<std::uint8_t>& truth, int width, int height) {
  std::vector<std::uint8_t> ink(truth.size());
  for (int y = 0; y < height; ++y) {
    const BYTE* bits = FreeImage_GetScanLine(result, height - 1 - y);
    for (int x = 0; x < width; ++x) {
      // Eight pixels to a byte, the leftmost in the highest bit: x = 10 is byte 1, shifted by 5. A
      // clear bit is ink, so it is turned over to match the truth's 1 for ink.
      ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
          static_cast<std::size_t>(x)] = ((bits[x / 8] >> (7 - x % 8)) & 1) == 0 ? 1 : 0;
    }
  }
  const auto pitch = static_cast<std::size_t>(width);
  const InkAgreement agreement =
      CountInkAgreement(ink.data(), pitch, truth.data(), pitch, width, height);
  return {FMeasure(agreement), PeakSignalToNoise(agreement),
          DistanceReciprocalDistortion(ink.data(), pitch, truth.data(), pitch, width, height)};
}

// Stops at the first method that fails and returns false; scores may then hold fewer than one per
// entry, and both callers drop it.
bool ScoreAll(FIBITMAP* page, const std::vector<std::uint8_t>& truth, int width, int height,
              int dpi, std::vector<Scores>* scores) {
  for (const Entry& entry : kEntries) {
    const BitmapPtr result(BinarizeWithMethod(page, entry.settings(dpi)));
    if (!result) {
      std::fprintf(stderr, "method_table: %s failed\n", entry.name);
      return false;
    }
    scores->push_back(Score(result.get(), truth, width, height));
  }
  return true;
}

void PrintHeader(const char* first) {
  std::printf("| %s |", first);
  for (const Entry& entry : kEntries) std::printf(" %s |", entry.name);
  std::printf("\n|---|");
  // One more rule cell per entry, after the one for the first column.
  for (std::size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) std::printf("---|");
  std::printf("\n");
}

bool SavePng(const std::vector<std::uint8_t>& rows, int width, int height, int dpi,
             const std::string& path) {
  const BitmapPtr bitmap = ToBitmap(rows, width, height, dpi);
  return bitmap && FreeImage_Save(FIF_PNG, bitmap.get(), path.c_str(), 0);
}

// Reads a picture as gray rows, top first; for --sample.
bool ReadGray(const char* path, std::vector<std::uint8_t>* rows, int* width, int* height,
              int* dpi) {
  BitmapPtr picture(FreeImage_Load(FreeImage_GetFileType(path, 0), path, 0));
  // The conversion runs before reset frees the loaded picture. If it fails, picture becomes empty
  // and the next test catches it.
  if (picture) picture.reset(FreeImage_ConvertToGreyscale(picture.get()));
  if (!picture) return false;
  *width = static_cast<int>(FreeImage_GetWidth(picture.get()));
  *height = static_cast<int>(FreeImage_GetHeight(picture.get()));
  *dpi = static_cast<int>(std::lround(ResolutionOf(FreeImage_GetDotsPerMeterX(picture.get()),
                                                   FreeImage_GetDotsPerMeterY(picture.get()))
                                          .dotsPerInch));
  rows->resize(static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height));
  for (int y = 0; y < *height; ++y) {
    std::memcpy(rows->data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(*width),
                FreeImage_GetScanLine(picture.get(), *height - 1 - y),
                static_cast<std::size_t>(*width));
  }
  return true;
}

int Sample(const char* pagePath, const char* truthPath) {
  std::vector<std::uint8_t> gray;
  std::vector<std::uint8_t> truthGray;
  int width = 0, height = 0, dpi = 0, truthWidth = 0, truthHeight = 0, truthDpi = 0;
  // The sizes are compared only after both reads succeed. The truth's resolution is read but not
  // used; the page's sets the methods.
  if (!ReadGray(pagePath, &gray, &width, &height, &dpi) ||
      !ReadGray(truthPath, &truthGray, &truthWidth, &truthHeight, &truthDpi) ||
      width != truthWidth || height != truthHeight) {
    std::fprintf(stderr, "method_table: cannot read %s and %s as a page and its truth\n", pagePath,
                 truthPath);
    return 1;
  }
  std::vector<std::uint8_t> truth(truthGray.size());
  // Dark is ink: 127 counts as ink, 128 as paper.
  for (std::size_t i = 0; i < truth.size(); ++i) truth[i] = truthGray[i] < 128 ? 1 : 0;
  const BitmapPtr page = ToBitmap(gray, width, height, dpi);
  std::vector<Scores> scores;
  if (!page || !ScoreAll(page.get(), truth, width, height, dpi, &scores)) return 1;
  PrintHeader("page");
  std::printf("| %s |", pagePath);
  for (const Scores& s : scores) std::printf(" %.2f / %.2f / %.2f |", s.fMeasure, s.psnr, s.drd);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--sample") == 0) return Sample(argv[2], argv[3]);
  std::string writeDir;
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    writeDir = argv[2];
  } else if (argc != 1) {
    std::fputs("usage: method_table [--write DIR | --sample PAGE TRUTH]\n", stderr);
    return 2;
  }
  const int resolutions[] = {300, 600};
  // One row per page, all kinds at 300 dpi and then all at 600; names runs in step with it.
  std::vector<std::vector<Scores>> rows;
  std::vector<std::string> names;
  for (const int dpi : resolutions) {
    for (const PageKind kind : AllPageKinds()) {
      const DegradedPage made = MakeDegradedPage(kind, dpi);
      const BitmapPtr page = ToBitmap(made.gray, made.width, made.height, dpi);
      std::vector<Scores> scores;
      if (!page || !ScoreAll(page.get(), made.ink, made.width, made.height, dpi, &scores)) return 1;
      names.push_back(PageKindName(kind) + ", " + std::to_string(dpi) + " dpi");
      rows.push_back(scores);
      if (!writeDir.empty()) {
        std::string base = writeDir + "/" + PageKindName(kind) + "-" + std::to_string(dpi);
        for (char& c : base) {
          if (c == ' ' || c == ',') c = '-';
        }
        std::vector<std::uint8_t> truth(made.ink.size());
        // Ink is written black and paper white, which is how Sample reads a truth back.
        for (std::size_t i = 0; i < truth.size(); ++i) truth[i] = made.ink[i] != 0 ? 0 : 255;
        if (!SavePng(made.gray, made.width, made.height, dpi, base + ".png") ||
            !SavePng(truth, made.width, made.height, dpi, base + "-truth.png")) {
          std::fprintf(stderr, "method_table: cannot write %s.png\n", base.c_str());
          return 1;
        }
      }
    }
  }
  // One table per resolution, each cell F-measure / PSNR / DRD, and the means.
  const std::size_t kinds = AllPageKinds().size();
  // Each table is a run of kinds consecutive rows: with seven kinds, table 1 takes rows 7 to 13.
  for (std::size_t table = 0; table < rows.size() / kinds; ++table) {
    std::printf("%s%d dpi, F-measure / PSNR (dB) / DRD:\n\n", table == 0 ? "" : "\n",
                resolutions[table]);
    PrintHeader("page");
    std::vector<Scores> mean(rows[0].size(), Scores{0, 0, 0});
    for (std::size_t r = table * kinds; r < (table + 1) * kinds; ++r) {
      // Cuts the resolution off again: "bleed-through, 300 dpi" prints as "bleed-through".
      std::printf("| %s |", names[r].substr(0, names[r].rfind(',')).c_str());
      for (std::size_t m = 0; m < rows[r].size(); ++m) {
        const Scores& s = rows[r][m];
        std::printf(" %.2f / %.2f / %.2f |", s.fMeasure, s.psnr, s.drd);
        // Each score is divided as it is added, so the sums are already the means after the last
        // row.
        mean[m].fMeasure += s.fMeasure / static_cast<double>(kinds);
        mean[m].psnr += s.psnr / static_cast<double>(kinds);
        mean[m].drd += s.drd / static_cast<double>(kinds);
      }
      std::printf("\n");
    }
    std::printf("| mean |");
    for (const Scores& s : mean) std::printf(" %.2f / %.2f / %.2f |", s.fMeasure, s.psnr, s.drd);
    std::printf("\n");
  }
  return 0;
}
