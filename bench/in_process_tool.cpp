// The tool as it would be without its jail, for bench/jail_cost only: the same command line,
// input, binarization and save as lumivane's, the input decoded in this process (which is
// sandboxed as the tool is, but keeps its files), its pages one at a time.
// Usage: lumivane_in_process <input_file> <size> <weight>
#include <csignal>
#include <cstdio>
#include <optional>

#include "binarization/binarization.h"
#include "imaging/library_messages.h"
#include "input/document.h"
#include "jail/confinement.h"
#include "output/tiff_result.h"
#include "system/machine.h"
#include "tool/options.h"
#include "tool/run.h"

namespace {

class Binarizer : public PageReceiver {
 public:
  Binarizer(int size, double weight) : size_(size), weight_(weight) {}
  bool Begin(int pageCount) override {
    output_.emplace(kOutputName, pageCount, ThreadsFromEnvironment());
    return true;
  }
  bool Page(int, FIBITMAP* picture) override {
    if (picture == nullptr || FreeImage_GetImageType(picture) != FIT_BITMAP ||
        FreeImage_GetBPP(picture) != 8) {
      return false;
    }
    const BitmapPtr binarized(BinarizeSauvola(picture, size_, weight_, ThreadsFromEnvironment()));
    return binarized && output_->Add(binarized.get());
  }
  bool Commit() { return output_ && output_->Commit(); }

 private:
  int size_;
  double weight_;
  std::optional<PageOutput> output_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: lumivane_in_process <input_file> <size> <weight>\n", stderr);
    return kExitUsage;
  }
  RegisterLibraryMessages();
  std::signal(SIGXFSZ, SIG_IGN);
  const int size = ParseSizeArgument(argv[2]);
  Binarizer binarizer(size, ParseWeightArgument(argv[3]));
  if (size < 0) return kExitUsage;
  ReadMachineFacts();
  InputFile input;
  int error = 0;
  const InputOpening opening = input.Open(argv[1], &error);
  if (opening != InputOpening::kOpened) {
    ReportInputOpeningFailure(argv[1], opening, error);
    return kExitFailure;
  }
  EnterSandbox();
  InputDocument document(input, argv[1], 0);
  if (!document.Open(nullptr)) return kExitFailure;
  if (document.pageCount() > 1) {
    return document.DecodePages(binarizer) && binarizer.Commit() ? kExitSuccess : kExitFailure;
  }
  const BitmapPtr picture(document.DecodePicture());
  return picture && binarizer.Begin(1) && binarizer.Page(0, picture.get()) && binarizer.Commit()
             ? kExitSuccess
             : kExitFailure;
}
