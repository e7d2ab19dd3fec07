// The decoder client alone, with the floor of processor time and the watchdog's factor given
// on the command line, for the tests that the budget's bounds hold without waiting for the
// tool's own figures (tens of seconds). It is built for the tests only, never installed:
//   lumivane_short_decode <floor seconds> <real time per budget> <input>
// It takes the input's first page and exits 0, or 1 after the client has told the cause.
#include <cstdlib>

#include "jail/budget.h"
#include "jail/client.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  DecodeTime time;
  time.floorSeconds = std::atof(argv[1]);
  time.realTimePerBudget = std::atof(argv[2]);
  DecoderClient client(argv[3], ".", time);
  if (!client.Start(0)) return 1;
  DecodedPicture page;
  return client.Next(&page) == NextPage::kPage ? 0 : 1;
}
