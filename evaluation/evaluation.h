#ifndef LUMIVANE_EVALUATION_EVALUATION_H
#define LUMIVANE_EVALUATION_EVALUATION_H

// The document-binarization measures of the DIBCO contests, for scoring a binarized page
// against its ground truth. Pictures are raw masks: one byte per pixel, 1 for ink (black,
// the foreground) and 0 for paper, scan lines `pitch` bytes apart, the first scan line at
// the top. Both masks of a comparison have the same width and height, in pixels.

#include <cstddef>
#include <cstdint>

// How the pixels of a result and its ground truth agree.
struct InkAgreement {
  std::uint64_t truePositive = 0;   // ink in both
  std::uint64_t falsePositive = 0;  // ink in the result, paper in the truth
  std::uint64_t falseNegative = 0;  // paper in the result, ink in the truth
  std::uint64_t pixels = 0;         // width * height
};

// Counts the agreement of result and truth, pixel by pixel.
InkAgreement CountInkAgreement(const std::uint8_t* result, std::size_t resultPitch,
                               const std::uint8_t* truth, std::size_t truthPitch, int width,
                               int height);

// Precision, in percent: the share of the result's ink that is ink in the truth. NaN when
// the result has no ink.
double Precision(const InkAgreement& agreement);

// Recall, in percent: the share of the truth's ink that the result keeps. NaN when the
// truth has no ink.
double Recall(const InkAgreement& agreement);

// The share of the truth's pixels that are ink, in percent; NaN for an empty picture.
double InkShare(const InkAgreement& agreement);

// The F-measure, in percent: the harmonic mean of precision and recall. 0 when either has
// ink and they share none; NaN when neither has any.
double FMeasure(const InkAgreement& agreement);

// The peak signal-to-noise ratio of the result, in decibels, with the 0/1 masks as the
// signal (peak C = 1): 10 log10(1 / MSE). +infinity when the masks are the same; NaN for
// an empty picture.
double PeakSignalToNoise(const InkAgreement& agreement);

// The number of 8 by 8 blocks of the truth, tiled from the top left corner, that hold both
// ink and paper. Only whole blocks count, as in the contests' tools: the strips of fewer
// than 8 columns or rows left at the right and bottom edges are not blocks. (Counting
// them too, as this library once did, makes DRD up to some 2.4% lower.)
std::uint64_t CountNonUniformBlocks(const std::uint8_t* truth, std::size_t truthPitch, int width,
                                    int height);

// The distance-reciprocal distortion of Lu, Kot and Shi (2004): for every pixel the result
// gets wrong, the ground truth's pixels in the 5 by 5 block around it that differ from the
// result's value there, each weighted by the reciprocal of its distance from the centre
// (weights normalized to sum to 1 over the block); the total divided by the number of
// non-uniform whole 8 by 8 blocks of the truth (CountNonUniformBlocks). Every wrong pixel
// counts, those in the edge strips too. Neighbours outside the picture count as nothing.
// 0 when the masks are the same; NaN when they differ and the truth has no non-uniform
// block.
double DistanceReciprocalDistortion(const std::uint8_t* result, std::size_t resultPitch,
                                    const std::uint8_t* truth, std::size_t truthPitch, int width,
                                    int height);

#endif
