// The decoder client alone, asking the decoder to tell the rows of the picture as it fills
// them (or, with --plain, not asking), for the tests of what the parent believes of those:
//   lumivane_follow_rows [--plain] <floor seconds> <real time per budget> <input>
// It takes the input's first page and prints its width, height, bits a pixel, the rows the
// decoder told filled, and a hash of its pixels, and exits 0; or exits 1 after the client has
// told the cause. It is built for the tests only, never installed.
#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jail/budget.h"
#include "jail/client.h"

int main(int argc, char** argv) {
  const bool plain = argc == 5 && std::strcmp(argv[1], "--plain") == 0;
  if (argc != 4 + (plain ? 1 : 0)) return 2;
  char** args = argv + (plain ? 2 : 1);
  DecodeTime time;
  time.floorSeconds = std::atof(args[0]);
  time.realTimePerBudget = std::atof(args[1]);
  DecoderClient client(args[2], ".", time);
  client.FollowRows(!plain);
  if (!client.Start(0)) return 1;
  DecodedPicture page;
  if (client.Next(&page) != NextPage::kPage) return 1;
  FIBITMAP* picture = page.get();
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned y = 0; y < FreeImage_GetHeight(picture); ++y) {
    const BYTE* row = FreeImage_GetScanLine(picture, static_cast<int>(y));
    for (unsigned x = 0; x < FreeImage_GetLine(picture); ++x)
      hash = (hash ^ row[x]) * 1099511628211ULL;
  }
  std::printf("%u %u %u %u %016llx\n", FreeImage_GetWidth(picture), FreeImage_GetHeight(picture),
              FreeImage_GetBPP(picture), client.rowsFilled(),
              static_cast<unsigned long long>(hash));
  return 0;
}
