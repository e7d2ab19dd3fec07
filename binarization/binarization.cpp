/*
 * Three overloads of one call: the shorter two each supply a default and pass on, and the longest
 * gathers the arguments into settings for BinarizeWithMethod and returns its result.
 */
#include "binarization/binarization.h"

#include "binarization/methods/methods.h"

FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight) {
  return BinarizeSauvola(source, size, weight, 0);
}

FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads) {
  return BinarizeSauvola(source, size, weight, threads, nullptr);
}

FIBITMAP* BinarizeSauvola(FIBITMAP* source, int size, double weight, int threads,
                          const BandsDecided* told) {
  // A negative size is refused here: BinarizeWithMethod would take kSizeFromPage from the page.
  if (size < 0) return nullptr;
  // Fields not assigned below keep the values that BinarizationSettings starts with.
  BinarizationSettings settings;
  settings.told = told;
  settings.method = BinarizationMethod::kSauvola;
  settings.size = size;
  settings.weight = weight;
  settings.threads = threads;
  return BinarizeWithMethod(source, settings);
}
