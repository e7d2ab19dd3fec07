/*
 * Scores one ink mask against another along two paths. CountInkAgreement passes over the pixels
 * once and leaves tallies, from which the percentages and the signal-to-noise ratio follow without
 * the masks. DistanceReciprocalDistortion needs the surroundings of each wrong pixel, so it reads
 * the masks itself and divides by what CountNonUniformBlocks finds in the truth. Any nonzero byte
 * counts as ink, and an undefined ratio comes back as NaN.
 */
#include "evaluation/evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// NaN compares unequal even to itself, so callers must test for it with std::isnan.
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr int kDistortionRadius = 2;  // the 5 by 5 block of Lu, Kot and Shi
constexpr int kBlockSide = 8;

const std::uint8_t* Row(const std::uint8_t* mask, std::size_t pitch, int y) {
  // Widened before multiplying, so the offset into a large mask is not computed in int; y must not
  // be negative.
  return mask + static_cast<std::size_t>(y) * pitch;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return kNotANumber;
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// W(i, j) = 1 / sqrt(i^2 + j^2) off the centre, 0 at it, divided by the sum over the block.
struct DistortionWeights {
  double at[2 * kDistortionRadius + 1][2 * kDistortionRadius + 1] = {};
  DistortionWeights() {
    double sum = 0;
    for (int i = -kDistortionRadius; i <= kDistortionRadius; ++i) {
      for (int j = -kDistortionRadius; j <= kDistortionRadius; ++j) {
        if (i == 0 && j == 0) continue;
        const double weight = 1.0 / std::sqrt(static_cast<double>(i * i + j * j));
        at[i + kDistortionRadius][j + kDistortionRadius] = weight;
        sum += weight;
      }
    }
    // The raw weights sum to about 13.82, so a direct neighbour ends at 1 / 13.82, about 0.072,
    // and a corner of the block at about 0.026.
    for (auto& row : at) {
      for (double& weight : row) weight /= sum;
    }
  }
};

}  // namespace

InkAgreement CountInkAgreement(const std::uint8_t* result, std::size_t resultPitch,
                               const std::uint8_t* truth, std::size_t truthPitch, int width,
                               int height) {
  InkAgreement agreement;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* resultRow = Row(result, resultPitch, y);
    const std::uint8_t* truthRow = Row(truth, truthPitch, y);
    for (int x = 0; x < width; ++x) {
      const bool resultInk = resultRow[x] != 0;
      const bool truthInk = truthRow[x] != 0;
      // Each condition adds 0 or 1. Paper in both masks is not tallied; it is what remains of
      // pixels after the other three.
      agreement.truePositive += resultInk && truthInk;
      agreement.falsePositive += resultInk && !truthInk;
      agreement.falseNegative += !resultInk && truthInk;
    }
  }
  // A negative side runs no loop above, and clamping it to 0 keeps the area at 0 too; cast
  // directly, it would become a huge unsigned number.
  agreement.pixels = static_cast<std::uint64_t>(std::max(width, 0)) *
                     static_cast<std::uint64_t>(std::max(height, 0));
  return agreement;
}

double Precision(const InkAgreement& agreement) {
  return Percent(agreement.truePositive, agreement.truePositive + agreement.falsePositive);
}

double Recall(const InkAgreement& agreement) {
  return Percent(agreement.truePositive, agreement.truePositive + agreement.falseNegative);
}

double InkShare(const InkAgreement& agreement) {
  return Percent(agreement.truePositive + agreement.falseNegative, agreement.pixels);
}

double FMeasure(const InkAgreement& agreement) {
  // 2PR / (P + R) = 2TP / (2TP + FP + FN), which stays defined when TP is 0.
  return Percent(2 * agreement.truePositive,
                 2 * agreement.truePositive + agreement.falsePositive + agreement.falseNegative);
}

double PeakSignalToNoise(const InkAgreement& agreement) {
  // Tested before the count of wrong pixels, which is 0 for an empty picture as well and would
  // give infinity.
  if (agreement.pixels == 0) return kNotANumber;
  const std::uint64_t wrong = agreement.falsePositive + agreement.falseNegative;
  if (wrong == 0) return std::numeric_limits<double>::infinity();
  // A wrong pixel is off by exactly 1, so its squared error is 1 and the mean is the share of
  // wrong pixels: 1 in 100 gives 20 dB.
  const double meanSquareError = static_cast<double>(wrong) / static_cast<double>(agreement.pixels);
  return 10.0 * std::log10(1.0 / meanSquareError);
}

std::uint64_t CountNonUniformBlocks(const std::uint8_t* truth, std::size_t truthPitch, int width,
                                    int height) {
  std::uint64_t blocks = 0;
  // Whole blocks only, as the contests' tools count them: a strip narrower than a block at
  // the right or bottom edge is left out.
  for (int top = 0; top + kBlockSide <= height; top += kBlockSide) {
    for (int left = 0; left + kBlockSide <= width; left += kBlockSide) {
      int ink = 0;
      for (int y = top; y < top + kBlockSide; ++y) {
        const std::uint8_t* row = Row(truth, truthPitch, y);
        for (int x = left; x < left + kBlockSide; ++x) ink += row[x] != 0;
      }
      // Ink counts of 0 and 64 are the uniform blocks; 1 to 63 adds one.
      blocks += ink != 0 && ink != kBlockSide * kBlockSide;
    }
  }
  return blocks;
}

double DistanceReciprocalDistortion(const std::uint8_t* result, std::size_t resultPitch,
                                    const std::uint8_t* truth, std::size_t truthPitch, int width,
                                    int height) {
  // Built on the first call and only read afterwards.
  static const DistortionWeights weights;
  double distortion = 0;
  bool anyWrong = false;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* resultRow = Row(result, resultPitch, y);
    const std::uint8_t* truthRow = Row(truth, truthPitch, y);
    for (int x = 0; x < width; ++x) {
      const bool resultInk = resultRow[x] != 0;
      if (resultInk == (truthRow[x] != 0)) continue;
      anyWrong = true;
      for (int i = -kDistortionRadius; i <= kDistortionRadius; ++i) {
        if (y + i < 0 || y + i >= height) continue;
        const std::uint8_t* neighbours = Row(truth, truthPitch, y + i);
        for (int j = -kDistortionRadius; j <= kDistortionRadius; ++j) {
          if (x + j < 0 || x + j >= width) continue;
          // The truth around the pixel is compared with the result's value at the centre, not with
          // the result's own neighbours. A lone false ink pixel deep in paper adds the full 1; in
          // a corner of the picture only 8 neighbours exist and it adds about 0.36. The centre
          // always differs but weighs 0.
          if ((neighbours[x + j] != 0) != resultInk) {
            distortion += weights.at[i + kDistortionRadius][j + kDistortionRadius];
          }
        }
      }
    }
  }
  // Decided before the blocks are counted, so equal masks score 0 even where the truth is blank or
  // smaller than a block.
  if (!anyWrong) return 0;
  const std::uint64_t blocks = CountNonUniformBlocks(truth, truthPitch, width, height);
  if (blocks == 0) return kNotANumber;
  return distortion / static_cast<double>(blocks);
}
