#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "binarization/binarization.h"
#include "driver/driver.h"
#include "driver/input_pages.h"
#include "driver/page_output.h"
#include "driver/thread_setting.h"

namespace {

// Binarizes each page as it comes and adds it to the result; the first page that fails
// ends the run as that fault ends a run on one picture, the page named on standard error.
class BinarizingReceiver : public PageReceiver {
 public:
  BinarizingReceiver(const char* path, int size, double weight)
      : path_(path), size_(size), weight_(weight) {}

  bool Begin(int pageCount) override {
    if (pageCount <= 1) return false;  // one picture: the run loads it as such
    pageCount_ = pageCount;
    output_.reset(new (std::nothrow) PageOutput(kOutputName, pageCount));
    if (!output_) {
      std::fprintf(stderr, "lumivane: not enough memory to save %s\n", kOutputName);
      failed_ = true;
    }
    return output_ != nullptr;
  }

  bool Page(int pageIndex, FIBITMAP* page) override {
    const int number = pageIndex + 1;
    if (page == nullptr) {
      std::printf("File \"%s\" not found.\n", path_);
      std::fprintf(stderr, "lumivane: %s: page %d of %d cannot be decoded\n", path_, number,
                   pageCount_);
      return false;
    }
    if (FreeImage_GetImageType(page) != FIT_BITMAP || FreeImage_GetBPP(page) != 8) {
      std::fputs("Unsupported color mode.\n", stdout);
      std::fprintf(stderr, "lumivane: %s: page %d of %d is not an 8-bit picture\n", path_, number,
                   pageCount_);
      return false;
    }
    const BitmapPtr binarized(BinarizeSauvola(page, size_, weight_, ThreadsFromEnvironment()));
    if (!binarized) {
      std::fprintf(stderr,
                   "lumivane: not enough memory to binarize page %d of %d of %s (%u by %u "
                   "pixels)\n",
                   number, pageCount_, path_, FreeImage_GetWidth(page), FreeImage_GetHeight(page));
      return false;
    }
    return output_->Add(binarized.get());
  }

  // Whether the input was taken as pages (and so the run's outcome is told here).
  bool began() const { return output_ != nullptr || failed_; }
  bool Commit() { return output_ != nullptr && output_->Commit(); }

 private:
  const char* path_;
  int size_;
  double weight_;
  int pageCount_ = 0;
  std::unique_ptr<PageOutput> output_;
  bool failed_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int BinarizeInputPages(const char* path, int size, double weight) {
  const Descriptor input(open(path, O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return kOnePicture;
  DescriptorReader reader(input.get());
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  {
    const LibraryMessagesMuted muted;
    format = FreeImage_GetFileTypeFromHandle(reader.io(), reader.handle(), 0);
  }
  if (format != FIF_TIFF || lseek(input.get(), 0, SEEK_SET) != 0) return kOnePicture;
  BinarizingReceiver receiver(path, size, weight);
  const bool everyPage = DecodeInputPages(format, reader.io(), reader.handle(), 0, receiver);
  if (!receiver.began()) return kOnePicture;
  return everyPage && receiver.Commit() ? kExitSuccess : kExitFailure;
}
