#ifndef LUMIVANE_TOOL_PAGE_METHOD_H
#define LUMIVANE_TOOL_PAGE_METHOD_H

#include <FreeImage.h>

#include <string>

#include "imaging/bitmap.h"
#include "tool/tool_options.h"

// The work on one page that the options ask for: its gray levels and the method with its
// settings, each auto setting from the page's resolution.
class PageMethod {
 public:
  // options must outlive the object.
  explicit PageMethod(const ToolOptions& options) : options_(options) {}

  // The picture the method reads for page: with --gray, a page that is not already 8-bit
  // gray levels (colour, a palette other than the gray ramp, fewer bits, 16-bit gray or
  // colour) converted by FreeImage into *converted, which owns it, with the page's
  // resolution; else page itself, which may then be of a kind the method refuses.
  // Null when the conversion finds no memory.
  FIBITMAP* GrayLevels(FIBITMAP* page, BitmapPtr* converted) const;

  // For a page of a kind the method refuses that --gray would convert, without --gray: the
  // line that says so, without "lumivane: " or a line end; else empty.
  std::string GrayLevelsHint(FIBITMAP* page) const;

  // For an 8-bit page that is read by its index values, without --gray, whose palette is not
  // the gray ramp (reversed, as a min-is-white TIFF's, or colours): what that reading does,
  // after the page's name, without a line end; else empty.
  std::string PaletteWarning(FIBITMAP* page) const;

  // The settings for an 8-bit page: SIZE, WEIGHT and --despeckle as given, each auto one the
  // method's setting measured on the page, its first pass scaled to the resolution the page
  // records, or else the one --dpi assumes, or else kAssumedDotsPerInch after
  // kAssumedResolutionNote on standard error (once a run).
  // recorded false says that the file records none, whatever resolution the page has.
  BinarizationSettings SettingsFor(FIBITMAP* page, bool recorded = true);

 private:
  const ToolOptions& options_;
  bool noted_ = false;
};

#endif
