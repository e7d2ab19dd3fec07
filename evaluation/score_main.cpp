// lumivane-score: scores a binarized page against its ground truth with the DIBCO measures.
#include <tiffio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "evaluation/evaluation.h"
#include "imaging/bitmap.h"

namespace {

constexpr const char* kUsage = "Usage : lumivane-score <result> <ground_truth>\n";
constexpr const char* kHelp =
    "Scores a binarized page against its ground truth with the measures of the DIBCO\n"
    "contests. Both pictures are read at any depth that FreeImage reads; pixels darker\n"
    "than mid-gray are ink. Prints, one a line on standard output: F-measure, precision\n"
    "and recall (percent), PSNR (dB) and DRD, or n/a where a measure is undefined.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 scored, 1 a picture cannot be read or the two differ in size,\n"
    "2 usage error. See lumivane-score(1).\n";
// A truth with more ink than this share, in percent, is most likely inverted.
constexpr double kMostlyInk = 50;
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Gray levels below this are ink: the middle of the range, so black-and-white pictures of
// any depth or palette read as they look.
constexpr unsigned kInkBelow = 128;

struct InkMask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> ink;  // width bytes per row, the top row first
};

// The picture as a standard bitmap of the same look. 16-bit gray and colour keep their
// levels' high bytes, so mid-gray stays mid-gray: the library's scaling to the standard
// type stretches each picture by its own brightest pixel, which would make the ink of a
// page whose paper is below full white read as paper. The other types, which have no fixed
// white, are scaled so. Null where the library cannot convert.
BitmapPtr StandardBitmap(BitmapPtr picture) {
  switch (FreeImage_GetImageType(picture.get())) {
    case FIT_BITMAP:
      return picture;
    case FIT_UINT16:
      return BitmapPtr(FreeImage_ConvertTo8Bits(picture.get()));
    case FIT_RGB16:
    case FIT_RGBA16:
      return BitmapPtr(FreeImage_ConvertTo24Bits(picture.get()));
    default:
      return BitmapPtr(FreeImage_ConvertToStandardType(picture.get(), TRUE));
  }
}

// Reads the picture at path as ink and paper by the gray level of each pixel's colour.
// Returns false after naming the cause on standard error.
bool ReadInkMask(const char* path, InkMask* mask) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "lumivane-score: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  std::fclose(file);
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN) {
    std::fprintf(stderr, "lumivane-score: %s: not a picture format that can be read\n", path);
    return false;
  }
  BitmapPtr picture(FreeImage_Load(format, path, 0));
  if (picture) picture = StandardBitmap(std::move(picture));
  if (picture) picture.reset(FreeImage_ConvertToGreyscale(picture.get()));
  if (!picture) {
    std::fprintf(stderr, "lumivane-score: cannot read %s as a picture\n", path);
    return false;
  }
  mask->width = static_cast<int>(FreeImage_GetWidth(picture.get()));
  mask->height = static_cast<int>(FreeImage_GetHeight(picture.get()));
  mask->ink.resize(static_cast<std::size_t>(mask->width) * static_cast<std::size_t>(mask->height));
  for (int y = 0; y < mask->height; ++y) {
    // The library keeps the bottom scan line first; the 8 by 8 blocks of DRD start at the top.
    const BYTE* gray = FreeImage_GetScanLine(picture.get(), mask->height - 1 - y);
    std::uint8_t* ink =
        mask->ink.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(mask->width);
    for (int x = 0; x < mask->width; ++x) ink[x] = gray[x] < kInkBelow ? 1 : 0;
  }
  return true;
}

// The library's reports go to standard error, which carries every diagnostic of this tool.
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fprintf(stderr, "lumivane-score: %s: %s\n", name != nullptr ? name : "picture",
               message != nullptr ? message : "");
}

void PrintMeasure(const char* name, double value) {
  if (std::isnan(value)) {
    std::printf("%s: n/a\n", name);
  } else {
    std::printf("%s: %.4f\n", name, value);
  }
}

int Score(const char* resultPath, const char* truthPath) {
  InkMask result;
  InkMask truth;
  if (!ReadInkMask(resultPath, &result) || !ReadInkMask(truthPath, &truth)) return kExitFailure;
  if (result.width != truth.width || result.height != truth.height) {
    std::fprintf(stderr, "lumivane-score: %s is %d by %d pixels but %s is %d by %d\n", resultPath,
                 result.width, result.height, truthPath, truth.width, truth.height);
    return kExitFailure;
  }
  const auto pitch = static_cast<std::size_t>(truth.width);
  const InkAgreement agreement = CountInkAgreement(result.ink.data(), pitch, truth.ink.data(),
                                                   pitch, truth.width, truth.height);
  const double inkShare = InkShare(agreement);
  if (inkShare > kMostlyInk) {
    std::fprintf(stderr,
                 "lumivane-score: warning: %.1f%% of %s is ink (dark); a ground truth is black "
                 "ink on white paper\n",
                 inkShare, truthPath);
  }
  PrintMeasure("F-measure", FMeasure(agreement));
  PrintMeasure("precision", Precision(agreement));
  PrintMeasure("recall", Recall(agreement));
  PrintMeasure("PSNR", PeakSignalToNoise(agreement));
  PrintMeasure("DRD", DistanceReciprocalDistortion(result.ink.data(), pitch, truth.ink.data(),
                                                   pitch, truth.width, truth.height));
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  FreeImage_SetOutputMessage(ReportLibraryMessage);
  // FreeImage reads TIFF through the system's libtiff, whose default handlers print a line
  // for every tag they do not know; FreeImage reports what matters itself.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  int status = kExitSuccess;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
  } else if (argc == 2 &&
             (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("lumivane-score %s\n", LUMIVANE_VERSION);
  } else if (argc != 3) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  } else {
    try {
      status = Score(argv[1], argv[2]);
    } catch (const std::bad_alloc&) {
      std::fputs("lumivane-score: not enough memory for the two pictures\n", stderr);
      return kExitFailure;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "lumivane-score: cannot write to standard output: %s\n",
                 std::strerror(errno));
    return kExitFailure;
  }
  return status;
}
