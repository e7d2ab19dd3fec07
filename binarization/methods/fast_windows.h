#ifndef LUMIVANE_BINARIZATION_METHODS_FAST_WINDOWS_H
#define LUMIVANE_BINARIZATION_METHODS_FAST_WINDOWS_H

// Inside the methods: the page's deviation figures and the decisions of the methods that
// take them, on the integer window sums of WindowRows, each pixel estimated without a
// division and sent to the exact chain only where the estimate cannot settle it
// (deviation_bounds.h). Only where WindowRowsServe; the results are those of the exact
// chain on every pixel. Each returns false when memory cannot be obtained.

#include <cstddef>
#include <cstdint>

#include "binarization/methods/local_range.h"
#include "binarization/methods/window_statistics.h"

// The largest variance v_c of the windows of rows firstRow to endRow - 1, into *most (0
// for a band of flat windows).
bool MostWindowVariance(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double* most);

// Adds the windows of rows firstRow to endRow - 1 to counts, each to the bin
// floor(s_c / binWidth), bins above the last counted in the last; binWidth a power of two.
bool CountDeviationBins(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                        double binWidth, std::uint64_t* counts, int bins);

// Decide the rows firstRow to endRow - 1 as Wolf's threshold (WolfThreshold with the
// page's figures) and Sauvola's with a range (SauvolaRangeThreshold) decide them from
// (m_c, s_c), writing them as PackRow does.
bool DecideWolfWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                       std::uint8_t* dst, std::size_t dstPitch, double weight,
                       const WolfFigures& page);
bool DecideSauvolaRangeWindows(const GrayView& picture, int halfWindow, int firstRow, int endRow,
                               std::uint8_t* dst, std::size_t dstPitch, double weight,
                               double range);

#endif
