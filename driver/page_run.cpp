/*
 * Builds a result of several pages through callbacks that share one output and one counter. Begin
 * creates the output, Page binarizes and appends, and Finish commits only when as many pages were
 * added as Begin was told of.
 */
#include "driver/page_run.h"

#include <cstdio>
#include <new>

#include "binarization/binarization.h"
#include "driver/driver.h"
#include "driver/thread_setting.h"

bool BinarizingReceiver::Begin(int pageCount) {
  if (pageCount <= 1) return false;  // one picture: the run loads it as such
  // Set before the allocation: if that fails, began() is still true and the run ends with Finish's
  // failure, not as a run on one picture.
  pageCount_ = pageCount;
  output_.reset(new (std::nothrow) PageOutput(kOutputName, pageCount));
  if (!output_) ReportError("not enough memory to save %s", kOutputName);
  return output_ != nullptr;
}

bool BinarizingReceiver::Page(int pageIndex, FIBITMAP* page) {
  const int number = pageIndex + 1;
  if (page == nullptr) {
    std::printf("File \"%s\" not found.\n", path_);
    ReportError("%s: page %d of %d cannot be decoded", path_, number, pageCount_);
    return false;
  }
  if (FreeImage_GetImageType(page) != FIT_BITMAP || FreeImage_GetBPP(page) != 8) {
    std::fputs("Unsupported color mode.\n", stdout);
    ReportError("%s: page %d of %d is not an 8-bit picture", path_, number, pageCount_);
    return false;
  }
  const BitmapPtr binarized(BinarizeSauvola(page, size_, weight_, ThreadsFromEnvironment()));
  if (!binarized) {
    ReportError(
        "not enough memory to binarize page %d of %d of %s (%u by %u "
        "pixels)",
        number, pageCount_, path_, FreeImage_GetWidth(page), FreeImage_GetHeight(page));
    return false;
  }
  // Pages must arrive in order from 0: after two, only index 2 is accepted. The counter rises only
  // once Add succeeds, so a failed page leaves Finish short.
  if (!output_ || pageIndex != pagesAdded_ || !output_->Add(binarized.get())) return false;
  ++pagesAdded_;
  return true;
}

int BinarizingReceiver::Finish() {
  return output_ && pagesAdded_ == pageCount_ && output_->Commit() ? kExitSuccess : kExitFailure;
}
