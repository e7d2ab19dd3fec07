#include "output/g4_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace {

// A code of the T.4 / T.6 tables: its bits, the first in the highest place, and their count.
struct Code {
  std::uint16_t bits;
  std::uint8_t length;
};

// Terminating codes of runs 0 to 63, white then black.
constexpr Code kTerminating[2][64] = {
    {{0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
     {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
     {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
     {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
     {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
     {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
     {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
     {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8}},
    {{0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},
     {0x03, 5},  {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},
     {0x07, 8},  {0x18, 9},  {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11},
     {0x6C, 11}, {0x37, 11}, {0x28, 11}, {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12},
     {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12}, {0x6A, 12}, {0x6B, 12}, {0xD2, 12},
     {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12}, {0x6C, 12}, {0x6D, 12},
     {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12}, {0x64, 12},
     {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
     {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12},
     {0x67, 12}}};

// Make-up codes of runs 64 k, k 1 to 40, at k - 1, white then black: from 1792 on, both
// colours share them.
constexpr Code kMakeUp[2][40] = {
    {{0x1B, 5},  {0x12, 5},  {0x17, 6},  {0x37, 7},  {0x36, 8},  {0x37, 8},  {0x64, 8},
     {0x65, 8},  {0x68, 8},  {0x67, 8},  {0xCC, 9},  {0xCD, 9},  {0xD2, 9},  {0xD3, 9},
     {0xD4, 9},  {0xD5, 9},  {0xD6, 9},  {0xD7, 9},  {0xD8, 9},  {0xD9, 9},  {0xDA, 9},
     {0xDB, 9},  {0x98, 9},  {0x99, 9},  {0x9A, 9},  {0x18, 6},  {0x9B, 9},  {0x08, 11},
     {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},
     {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12}},
    {{0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
     {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
     {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
     {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}, {0x08, 11},
     {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},
     {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12}}};

constexpr Code kPass{0x1, 4};
constexpr Code kHorizontal{0x1, 3};
// Vertical modes by b1 - a1 + 3: VR3, VR2, VR1, V0, VL1, VL2, VL3.
constexpr Code kVertical[7] = {{0x03, 7}, {0x03, 6}, {0x03, 3}, {0x1, 1},
                               {0x02, 3}, {0x02, 6}, {0x02, 7}};

// Codes written one after the other into a growing array of bytes, the first in the top
// bit of the first byte. Growing throws std::bad_alloc where memory cannot be had.
class CodeWriter {
 public:
  explicit CodeWriter(std::vector<std::uint8_t>* bytes) : bytes_(bytes) { bytes_->clear(); }

  void Put(Code code) {
    pending_ = (pending_ << code.length) | code.bits;
    count_ += code.length;
    if (count_ >= 32) {
      if (used_ + 4 > bytes_->size()) bytes_->resize(std::max<std::size_t>(4096, 2 * used_));
      count_ -= 32;
      const auto word = static_cast<std::uint32_t>(pending_ >> count_);
      std::uint8_t* out = bytes_->data() + used_;
      out[0] = static_cast<std::uint8_t>(word >> 24);
      out[1] = static_cast<std::uint8_t>(word >> 16);
      out[2] = static_cast<std::uint8_t>(word >> 8);
      out[3] = static_cast<std::uint8_t>(word);
      used_ += 4;
    }
  }

  // A run of length pixels of one colour (0 white, 1 black), as libtiff writes it: make-up
  // codes of 2560 while 2624 or more are left, then one make-up code if 64 or more are, then
  // the terminating code.
  void PutRun(std::uint32_t length, unsigned colour) {
    while (length >= 2624) {
      Put(kMakeUp[colour][39]);
      length -= 2560;
    }
    if (length >= 64) {
      Put(kMakeUp[colour][length / 64 - 1]);
      length %= 64;
    }
    Put(kTerminating[colour][length]);
  }

  // The codes' bit count; the array cut to their bytes, the last padded with zero bits.
  std::uint64_t Finish() {
    const std::uint64_t bits = std::uint64_t{used_} * 8 + count_;
    bytes_->resize(used_ + (count_ + 7) / 8);
    std::uint8_t* out = bytes_->data() + used_;
    for (unsigned left = count_; left > 0;) {
      const unsigned take = std::min(left, 8u);
      left -= take;
      *out++ = static_cast<std::uint8_t>(((pending_ >> left) & ((1u << take) - 1)) << (8 - take));
    }
    return bits;
  }

 private:
  std::vector<std::uint8_t>* bytes_;
  std::size_t used_ = 0;
  std::uint64_t pending_ = 0;
  unsigned count_ = 0;
};

// A row's bits as 64-bit words, pixel x in bit 63 - x % 64 of word x / 64; the bits past
// the width are whatever the row's last byte held, then zeros.
void LoadRow(const std::uint8_t* bytes, std::uint32_t width, std::uint64_t* words) {
  const std::uint32_t full = width / 64;
  for (std::uint32_t word = 0; word < full; ++word) {
    std::uint64_t value;
    std::memcpy(&value, bytes + std::size_t{word} * 8, 8);
    words[word] = __builtin_bswap64(value);
  }
  const std::uint32_t rest = (width % 64 + 7) / 8;
  if (rest == 0) return;
  std::uint64_t value = 0;
  for (std::uint32_t byte = 0; byte < rest; ++byte) {
    value |= std::uint64_t{bytes[std::size_t{full} * 8 + byte]} << (56 - 8 * byte);
  }
  words[full] = value;
}

// The changing elements of a row, from its words: the columns x below bits whose pixel
// differs from pixel x - 1 (pixel -1 white), in order, then bits three times, the changes
// alternately to black and to white. Returns their count, without the three.
std::uint32_t FindChanges(const std::uint64_t* words, std::uint32_t bits, std::uint32_t* changes) {
  const std::uint32_t count = (bits + 63) / 64;
  std::uint32_t found = 0;
  std::uint64_t before = 0;  // the pixel left of the word, in the top bit
  for (std::uint32_t word = 0; word < count; ++word) {
    const std::uint64_t value = words[word];
    std::uint64_t differs = value ^ ((value >> 1) | before);
    before = value << 63;
    if (word + 1 == count && bits % 64 != 0) differs &= ~(~std::uint64_t{0} >> (bits % 64));
    while (differs != 0) {
      const auto at = static_cast<unsigned>(__builtin_clzll(differs));
      changes[found++] = word * 64 + at;
      differs &= ~(std::uint64_t{1} << 63 >> at);
    }
  }
  changes[found] = changes[found + 1] = changes[found + 2] = bits;
  return found;
}

// The codes of one row, given its changing elements, against the row above, given its,
// making libtiff's choices: a 0 pixel is the colour a row starts with (coded with the white
// tables), as libtiff codes the bits as they lie.
void EncodeRow(const std::uint32_t* row, const std::uint32_t* above, std::uint32_t bits,
               CodeWriter* writer) {
  // The writer's state held here, where it can stay in registers.
  CodeWriter codes = *writer;
  CodeWriter* const out = &codes;
  // a0 and the colour of its pixel (white for the imaginary a0 before the row); next and
  // reference index the first changing elements of the row and of the row above past a0.
  std::uint32_t a0 = 0;
  unsigned colour = 0;
  std::uint32_t next = 0;
  std::uint32_t reference = 0;
  for (;;) {
    const std::uint32_t a1 = row[next];
    // b1 the first change past a0 to the colour opposite a0's: change k is to black for
    // k even.
    const std::uint32_t first = reference + ((reference & 1) == colour ? 0 : 1);
    const std::uint32_t b1 = above[first];
    const std::uint32_t b2 = above[first + 1];
    if (b2 < a1) {
      out->Put(kPass);
      a0 = b2;
    } else if (b1 + 3 >= a1 && a1 + 3 >= b1) {
      out->Put(kVertical[b1 + 3 - a1]);
      a0 = a1;
      colour ^= 1;
      ++next;
    } else {
      const std::uint32_t a2 = row[next + 1];
      out->Put(kHorizontal);
      out->PutRun(a1 - a0, colour);
      out->PutRun(a2 - a1, colour ^ 1);
      a0 = a2;
      next += 2;
    }
    if (a0 >= bits) break;
    while (row[next] <= a0) ++next;
    while (above[reference] <= a0) ++reference;
  }
  *writer = codes;
}

}  // namespace

std::uint64_t EncodeG4Rows(const G4Picture& picture, std::uint32_t first, std::uint32_t end,
                           std::vector<std::uint8_t>* bytes) {
  const std::size_t words = (std::size_t{picture.width} + 63) / 64;
  std::vector<std::uint64_t> loaded(words, 0);
  const std::size_t most = std::size_t{picture.width} + 3;
  std::vector<std::uint32_t> changes(2 * most);
  std::uint32_t* row = changes.data();
  std::uint32_t* above = changes.data() + most;
  if (first > 0) {
    LoadRow(picture.row(picture.picture, first - 1), picture.width, loaded.data());
    FindChanges(loaded.data(), picture.width, above);
  } else {
    above[0] = above[1] = above[2] = picture.width;
  }
  CodeWriter out(bytes);
  for (std::uint32_t y = first; y < end; ++y) {
    LoadRow(picture.row(picture.picture, y), picture.width, loaded.data());
    FindChanges(loaded.data(), picture.width, row);
    EncodeRow(row, above, picture.width, &out);
    std::swap(row, above);
  }
  return out.Finish();
}
