#ifndef LUMIVANE_DRIVER_PAGE_RUN_H
#define LUMIVANE_DRIVER_PAGE_RUN_H

#include <FreeImage.h>

#include <memory>

#include "driver/input_pages.h"
#include "driver/page_output.h"

// Binarizes each page of an input of several pages as it comes (size and weight as for one
// picture) and adds it to a result of as many pages, saved as kOutputName all or nothing;
// the first page that fails ends the run as that fault ends a run on one picture, the page
// named on standard error. An input of one page it declines, for the run on one picture.
class BinarizingReceiver : public PageReceiver {
 public:
  BinarizingReceiver(const char* path, int size, double weight)
      : path_(path), size_(size), weight_(weight) {}

  bool Begin(int pageCount) override;
  bool Page(int pageIndex, FIBITMAP* page) override;

  // Whether the input was taken as pages, and so the run's outcome is Finish's.
  bool began() const { return pageCount_ > 0; }
  // The run's exit status: success once every page was added and the result committed.
  int Finish();

 private:
  const char* path_;
  int size_;
  double weight_;
  int pageCount_ = 0;
  int pagesAdded_ = 0;
  std::unique_ptr<PageOutput> output_;
};

#endif
