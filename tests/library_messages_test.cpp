#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/driver.h"

namespace {

// What ReportLibraryMessage prints for one report, captured from standard output.
std::string Report(FREE_IMAGE_FORMAT format, const char* message) {
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  const int saved = dup(fileno(stdout));
  dup2(fileno(capture), fileno(stdout));
  ReportLibraryMessage(format, message);
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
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

}  // namespace
