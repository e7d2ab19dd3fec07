// The decoder's jail, seen from outside the tool: every format decodes confined, hostile
// inputs fail in one line each, and the decoding child holds only what it needs and ends with
// the run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tool_process.h"

namespace {

// Every format FreeImage reads, decoded by the tool in its confined decoder: a picture that
// loads here as 8 bits gives the result of the pixels loaded here, any other is refused by
// kind, and none is cut short. The formats FreeImage can write are written by it; of those
// it only reads, small pictures are made by hand.
TEST_F(LumivaneProcess, EveryReadableFormatLoadsConfined) {
  const Picture gray = MakeGrayBitmap(page_);
  const Picture colour(FreeImage_ConvertTo24Bits(gray.get()));
  std::vector<std::string> names;
  for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
    if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsReading(format)) continue;
    // Debian's JPEG XR encoder copies between overlapping buffers (AddressSanitizer stops
    // it): the fixture cannot be made safely in this process.
    if (format == FIF_JXR) continue;
    FIBITMAP* picture = FreeImage_FIFSupportsExportBPP(format, 8) ? gray.get() : colour.get();
    if (!FreeImage_FIFSupportsExportBPP(format, static_cast<int>(FreeImage_GetBPP(picture))))
      continue;
    const std::string name = std::string("picture.") + FreeImage_GetFormatFromFIF(format);
    if (FreeImage_Save(format, picture, dir_.File(name).c_str(), 0)) names.push_back(name);
  }
  auto big = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::ofstream(dir_.File("picture.xbm"))
      << "#define p_width 8\n#define p_height 2\nstatic char p_bits[] = {\n0x0f, 0xf0 };\n";
  std::string sun;  // 4 by 2, 8 bits, no colour map
  for (std::uint32_t field : {0x59a66a95u, 4u, 2u, 8u, 8u, 1u, 0u, 0u}) big(sun, field, 4);
  sun += std::string("\x10\x50\x90\xd0\x20\x60\xa0\xe0", 8);
  std::string pcx = "\x0a\x05\x01\x08";  // 4 by 2, 8 bits, one plane, a palette at the end
  for (std::uint32_t field : {0u, 0u, 3u, 1u, 72u, 72u}) little(pcx, field, 2);
  pcx += std::string(48, '\0') + '\0' + '\x01';
  little(pcx, 4, 2);
  little(pcx, 1, 2);
  pcx += std::string(128 - pcx.size(), '\0') + std::string("\x10\x50\x90\xa0\x20\x60\xa0\xb0", 8) +
         '\x0c';
  for (int i = 0; i < 256; ++i) pcx += std::string(3, static_cast<char>(i));
  std::string sgi;  // 4 by 2, one 8-bit channel, stored verbatim
  big(sgi, 474, 2);
  sgi += std::string("\0\x01", 2);
  for (std::uint32_t field : {2u, 4u, 2u, 1u}) big(sgi, field, 2);
  big(sgi, 0, 4);
  big(sgi, 255, 4);
  sgi += std::string(512 - sgi.size(), '\0') + std::string("\x10\x50\x90\xa0\x20\x60\xa0\xb0", 8);
  std::string koala = std::string("\x00\x60", 2);  // a Commodore 64 picture at its usual address
  for (int i = 0; i < 10001; ++i) koala += static_cast<char>(i * 7);
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"picture.ras", sun},
                                                        {"picture.pcx", pcx},
                                                        {"picture.sgi", sgi},
                                                        {"picture.koa", koala}}) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
  }
  const std::vector<std::string> made = {"picture.xbm", "picture.ras", "picture.pcx", "picture.sgi",
                                         "picture.koa"};
  names.insert(names.end(), made.begin(), made.end());

  int tried = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(dir_.File(name).c_str(), 0);
    const Picture loaded(FreeImage_Load(format, dir_.File(name).c_str(), 0));
    // What the library writes it does not always read back (its PSD of 8 bits).
    if (!loaded) {
      EXPECT_EQ(std::count(made.begin(), made.end(), name), 0)
          << "the picture made here does not load";
      continue;
    }
    ++tried;
    const bool eightBit =
        FreeImage_GetImageType(loaded.get()) == FIT_BITMAP && FreeImage_GetBPP(loaded.get()) == 8;
    const ProcessResult result = Run({name, "7", "0.2"});
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, GrayHint(name, loaded.get(), "7", "0.2") +
                              PaletteWarning(name, loaded.get(), "7", "0.2"));
    EXPECT_EQ(result.status, eightBit ? 0 : 1) << result.out;
    if (eightBit) {
      GrayPicture pixels;
      pixels.width = static_cast<int>(FreeImage_GetWidth(loaded.get()));
      pixels.height = static_cast<int>(FreeImage_GetHeight(loaded.get()));
      for (int y = 0; y < pixels.height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(loaded.get(), y);
        pixels.pixels.insert(pixels.pixels.end(), row, row + pixels.width);
      }
      ExpectResult(OracleSauvola(pixels, 7, 0.2), FreeImage_GetDotsPerMeterX(loaded.get()));
    } else {
      EXPECT_EQ(result.out, "Unsupported color mode.\n");
    }
    std::remove(dir_.File("filtered.tif").c_str());
  }
  EXPECT_GE(tried, 20);
}

// Soft limits that a decode in the tool's own process would stay within (a few descriptors,
// a user at the process limit) are no bar to the decoder's process: the tool raises them as
// far as their hard limits, as any program may.
TEST_F(LumivaneProcess, JailFindsRoomBelowSoftLimits) {
  SaveGray(page_, FIF_PNG, "page.png");
  ProcessLimits descriptors;
  descriptors.openFiles = 5;
  ProcessLimits processes;
  // This process and its own are the user's: one is the limit already.
  processes.processes = 1;
  // The tool that the run of another user starts: a copy, where a clone closed to others
  // (one in root's home) keeps the build out of that user's reach.
  ReachableByOthers reachable;
  std::string tool = LUMIVANE_BINARY;
  if (geteuid() == 0) {
    // Root is above the limit: the run is another user's, in a directory it may write. The
    // user is one of this run's own: a process of any other test under the same user would
    // count against the limit and fail the start of the tool itself.
    processes.user = static_cast<uid_t>(200000 + getpid() % 100000);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    tool = reachable.Path(LUMIVANE_BINARY);
    processes.environment = reachable.Environment();
    if (!reachable.reason().empty()) GTEST_SKIP() << reachable.reason();
    if (!OpenToOthers(dir_.path())) GTEST_SKIP() << dir_.path() << " is not open to other users";
  }
  for (const auto& [name, limits] :
       {std::pair<const char*, ProcessLimits>{"descriptors", descriptors},
        std::pair<const char*, ProcessLimits>{"processes", processes}}) {
    SCOPED_TRACE(name);
    // The sanitizers' runtime probes memory through a pipe of its own, from the first line
    // of the run: at five descriptors it fails in any process.
    if (LUMIVANE_SANITIZED && limits.openFiles != RLIM_INFINITY) continue;
    std::remove(dir_.File("filtered.tif").c_str());
    const ProcessResult result = RunProcess(
        {limits.user != 0 ? tool : LUMIVANE_BINARY, "page.png", "7", "0.2"}, dir_.path(), limits);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ExpectResult(OracleSauvola(page_, 7, 0.2));
  }
}

// Pictures that crash the decoder or make it spin, each a few bytes made here: the run
// fails in one line that names the input and what became of the decoder, in bounded time,
// and leaves the earlier result alone. (The jail is off under valgrind, which cannot run
// seccomp filters: these run outside memcheck.)
TEST_F(LumivaneProcess, JailHostileInputsFailCleanly) {
  std::ofstream(dir_.File("assert.tif"), std::ios::binary) << AbortingTiff();
  std::ofstream(dir_.File("colour.xpm")) << "/* XPM */\nstatic char *x[] = {\n\"1 1 1 1\",\n\"a c "
                                         << std::string(600, 'c') << "\",\n\"a\"\n};\n";
  {
    const Picture colour(FreeImage_ConvertTo24Bits(MakeGrayBitmap(RandomPicture(40, 30, 3)).get()));
    Save(colour.get(), FIF_PSD, "whole.psd");
    std::ofstream(dir_.File("cut.psd"), std::ios::binary)
        << ReadFile(dir_.File("whole.psd")).substr(0, 107);
    std::remove(dir_.File("whole.psd").c_str());
  }
  auto big = [](std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string sun;  // a Sun raster, 24 bits with a colour map, whose width is 2^31 - 1
  for (std::uint32_t field : {0x59a66a95u, 0x7fffffffu, 4u, 24u, 64u, 1u, 1u, 768u})
    big(sun, field);
  for (int i = 0; i < 768; ++i) sun += static_cast<char>(i);
  for (int i = 0; i < 30; ++i) sun += "\x80\x05\x33";
  std::ofstream(dir_.File("wide.ras"), std::ios::binary) << sun;
  std::ofstream(dir_.File("spin.xbm"))
      << "#define a_width 8\n#define a_height 1\nstatic char a_bits[] = {\n";
  std::ofstream(dir_.File("spin.pict"), std::ios::binary)
      << std::string(512, '\0') << std::string("\0\x0a", 2);
  // A chunk of no known type and no length leaves 4 of the form's 12 bytes: the reader
  // then subtracts chunk headers it cannot read, past zero and round for ever. (A form that
  // ends inside its first chunk's header leaves the length unread, and whether that spins
  // depends on what the reader's stack held.)
  std::ofstream(dir_.File("spin.iff"), std::ios::binary)
      << std::string("FORM\0\0\0\x10ILBMXXXX\0\0\0\0", 20);
  WritePrevious();
  struct Case {
    const char* input;
    const char* what;
  };
  const Case cases[] = {
      {"assert.tif", "the decoder aborted"},
      {"colour.xpm", "the decoder aborted"},
      {"cut.psd", "the decoder crashed (SIGSEGV)"},
      {"wide.ras", "the decoder crashed (SIGSEGV)"},
      {"spin.xbm", "it took too long (more than 11 s of processor time)"},
      {"spin.pict", "it took too long (more than 11 s of processor time)"},
      {"spin.iff", "it took too long (more than 11 s of processor time)"},
  };
  // All at once: the slowest sets the test's time.
  std::vector<ProcessResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] { results[i] = Run({cases[i].input, "31", "0.2"}); });
  }
  for (std::thread& run : runs) run.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_EQ(results[i].out, "");
    const std::string failed = std::string("lumivane: decoding ") + cases[i].input + " failed: ";
#if LUMIVANE_SANITIZED
    // AddressSanitizer catches some of the crashes first, in its own words, and its report
    // is itself stopped by the filter: the tool's line ends what it printed.
    EXPECT_NE(results[i].err.find(failed), std::string::npos) << results[i].err;
    EXPECT_TRUE(EndsWith(results[i].err, "\n"));
#else
    EXPECT_EQ(results[i].err, failed + cases[i].what + "\n");
#endif
    EXPECT_EQ(results[i].status, 1);
  }
  EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
  ExpectNothingWritten({"assert.tif", "colour.xpm", "cut.psd", "filtered.tif", "spin.iff",
                        "spin.pict", "spin.xbm", "wide.ras"});
}

// The line of /proc/<pid>/status that starts with key, or "".
std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::istringstream text(
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child; text >> child;) children.push_back(child);
  return children;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return 0;
  while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
  closedir(fds);
  return count;
}

// The decoding is seen to happen in a separate process with its seccomp filter and
// no_new_privs, holding only the input and its channel back; and an ending signal to the
// tool ends that process too. (Not under valgrind, where the jail is off.)
TEST_F(LumivaneProcess, JailDecodesInAConfinedChildThatEndsWithTheRun) {
  std::ofstream(dir_.File("spin.xbm"))
      << "#define a_width 8\n#define a_height 1\nstatic char a_bits[] = {\n";
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    std::atomic<pid_t> tool{0};
    pid_t decoder = 0;
    std::string seccomp, noNewPrivs, toolSeccomp;
    std::size_t descriptors = 0;
    const auto decoding = [&] {
      const std::vector<pid_t> children = ChildrenOf(tool.load());
      if (children.size() != 1) return false;
      decoder = children.front();
      seccomp = StatusLine(decoder, "Seccomp:");
      noNewPrivs = StatusLine(decoder, "NoNewPrivs:");
      descriptors = OpenDescriptors(decoder);
      toolSeccomp = StatusLine(tool.load(), "Seccomp:");
      // Both confine themselves as the decoder starts, each in its own time.
      return seccomp == "Seccomp:\t2" && toolSeccomp == "Seccomp:\t2";
    };
    ProcessLimits limits;
    limits.started = [&](pid_t pid) { tool = pid; };
    std::atomic<bool> signalled{false};
    std::thread watcher([&] {
      while (tool.load() == 0) std::this_thread::yield();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline && !decoding()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      kill(tool.load(), signalNumber);
      signalled = true;
    });
    const ProcessResult result = Run({"spin.xbm", "31", "0.2"}, limits);
    watcher.join();
    ASSERT_TRUE(signalled.load());
    EXPECT_EQ(seccomp, "Seccomp:\t2");
    EXPECT_EQ(noNewPrivs, "NoNewPrivs:\t1");
    EXPECT_EQ(toolSeccomp, "Seccomp:\t2");                 // the tool's own deny list
    EXPECT_EQ(descriptors, LUMIVANE_SANITIZED ? 3u : 2u);  // sanitizers keep standard error
    EXPECT_EQ(result.signal, signalNumber);
    // The decoder goes with the tool: it is gone, or dead and left for init to reap.
    const auto running = [&] {
      const std::string state = StatusLine(decoder, "State:");
      return !state.empty() && state.find("zombie") == std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(running()) << "the decoder outlived the run";
    ExpectNothingWritten({"spin.xbm"});
  }
}

}  // namespace
