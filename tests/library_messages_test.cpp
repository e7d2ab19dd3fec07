/*
 * Checks the text printed for a library's report and the counting of libtiff's reports, capturing
 * output by pointing a stream's file descriptor at a temporary file while a callable runs. Working
 * on the descriptor also catches what C libraries write. The second test nests two captures so
 * that one run of its calls is watched on both streams.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "imaging/library_messages.h"

namespace {

// What print writes on stream, captured.
template <typename Print>
std::string Captured(FILE* stream, Print print) {
  // Text already buffered must go out first, or it would land in the capture.
  std::fflush(stream);
  FILE* capture = std::tmpfile();
  // dup2 closes the descriptor it replaces, so this duplicate is the only way back to the original
  // target.
  const int saved = dup(fileno(stream));
  dup2(fileno(capture), fileno(stream));
  print();
  // Still before the restore: output left in the buffer would otherwise reach the original target
  // and be missing from the result.
  std::fflush(stream);
  dup2(saved, fileno(stream));
  close(saved);
  std::string text;
  // Both descriptors share one file offset, which the writes left at the end.
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

// What ReportLibraryMessage prints for one report, captured from standard output.
std::string Report(FREE_IMAGE_FORMAT format, const char* message) {
  return Captured(stdout, [&] { ReportLibraryMessage(format, message); });
}

TEST(ReportLibraryMessage, FramesTheMessageWithTheFormatName) {
  struct Case {
    FREE_IMAGE_FORMAT format;
    const char* message;
    const char* printed;
  };
  const Case cases[] = {
      {FIF_TIFF, "write failed", "\n*** TIFF Format\nwrite failed ***\n"},
      {FIF_PNG, "bad %s and %d%%", "\n*** PNG Format\nbad %s and %d%% ***\n"},
      {FIF_UNKNOWN, "no format", "\n*** (null) Format\nno format ***\n"},
      {FIF_JPEG, "", "\n*** JPEG Format\n ***\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Report(c.format, c.message), c.printed) << c.message;
}

// libtiff's reports reach neither stream; while recorded, they are counted and the first
// error kept, as the save needs to learn of the encoder's failures.
TEST(TiffReportsRecorded, CountsLibtiffsReportsAndPrintsNothing) {
  RegisterLibraryMessages();
  int errors = -1;
  int warnings = -1;
  std::string firstError;
  int errorsAfter = -1;
  std::string firstErrorAfter = "?";
  const auto report = [&] {
    TIFFError("TIFFReadDirectory", "before any recording");
    {
      const TiffReportsRecorded reports;
      TIFFWarning("TIFFWriteDirectory", "a warning %d", 1);
      TIFFError("TIFFWriteBufferSetup", "No space for %s", "output buffer");
      // Raises the count to 2 but must not replace the first error's text.
      TIFFErrorExt(nullptr, "", "a second error");
      errors = reports.errors();
      warnings = reports.warnings();
      firstError = reports.firstError();
    }
    TIFFError("TIFFWriteScanline", "after the recording");
    // Starts from zero: neither the ended recording nor the error reported between the two carries
    // over.
    const TiffReportsRecorded fresh;
    errorsAfter = fresh.errors();
    firstErrorAfter = fresh.firstError();
  };
  std::string printedOnStandardError;
  const std::string printed =
      Captured(stdout, [&] { printedOnStandardError = Captured(stderr, report); });
  EXPECT_EQ(printed + printedOnStandardError, "");
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(firstError, "TIFFWriteBufferSetup: No space for output buffer");
  EXPECT_EQ(errorsAfter, 0);
  EXPECT_EQ(firstErrorAfter, "");
}

}  // namespace
