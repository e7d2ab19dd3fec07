// What bounds a run: the memory and processor time a decoder may take, judged by what its
// header claims; the real-time watchdog; the most bytes read from a pipe; and what becomes of
// a run that runs out of descriptors or writes into a closed pipe.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// libjpeg's header needs the standard types declared first.
#include <jpeglib.h>

#include "input/document.h"
#include "jail/budget.h"
#include "jail/jpeg_scans.h"
#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/tool_process.h"

namespace {

// How a JPEG's scans code it.
enum class Scans { kOne, kProgressive, kOneForEachComponent };

// Writes a JPEG of the given size and components (1, 3 or 4, CMYK) through libjpeg itself:
// FreeImage writes no CMYK, and no scans but one.
bool WriteJpeg(const std::string& path, unsigned width, unsigned height, int components,
               Scans scans) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct compress{};
  jpeg_error_mgr errors{};
  compress.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compress);
  jpeg_stdio_dest(&compress, file);
  compress.image_width = width;
  compress.image_height = height;
  compress.input_components = components;
  compress.in_color_space = components == 4 ? JCS_CMYK : components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&compress);
  if (scans == Scans::kProgressive) jpeg_simple_progression(&compress);
  jpeg_scan_info each[4] = {};
  if (scans == Scans::kOneForEachComponent) {
    for (int i = 0; i < components; ++i) {
      each[i].comps_in_scan = 1;
      each[i].component_index[0] = i;
      each[i].Se = 63;
    }
    compress.scan_info = each;
    compress.num_scans = components;
  }
  jpeg_start_compress(&compress, TRUE);
  const auto samples = static_cast<std::size_t>(components);
  std::vector<JSAMPLE> line(static_cast<std::size_t>(width) * samples);
  for (unsigned y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < line.size(); ++x) {
      line[x] = static_cast<JSAMPLE>((x / samples + 3 * y) & 0xff);
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&compress, &row, 1);
  }
  jpeg_finish_compress(&compress);
  jpeg_destroy_compress(&compress);
  return std::fclose(file) == 0;
}

// What a header claims, as the decoder hears it.
struct HeardClaim : LoadObserver {
  void Claimed(unsigned w, unsigned h, unsigned bits) override {
    width = w;
    height = h;
    bitsPerPixel = bits;
  }
  unsigned width = 0, height = 0, bitsPerPixel = 0;
};

// The bytes of address space this process has mapped.
double MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stod(line.substr(7)) * 1024;
  }
  return -1;
}

// A copy of a program or library that any user may run, in a directory any user may reach:
// the build may lie under a directory that only its owner can enter.
class ReachableCopies {
 public:
  ReachableCopies() { chmod(dir_.path().c_str(), 0755); }
  std::string Copy(const std::string& path) {
    const std::string copy = dir_.File(path.substr(path.rfind('/') + 1));
    std::ofstream(copy, std::ios::binary) << ReadFile(path);
    chmod(copy.c_str(), 0755);
    return copy;
  }
  // The leak checker's suppressions, where a sanitizer's build names them, copied too.
  void CopySuppressions(ProcessLimits* limits) {
    const char* options = std::getenv("LSAN_OPTIONS");
    const std::string prefix = "suppressions=";
    if (options == nullptr || std::string(options).rfind(prefix, 0) != 0) return;
    limits->environment.emplace_back("LSAN_OPTIONS",
                                     prefix + Copy(std::string(options).substr(prefix.size())));
  }

 private:
  TemporaryDirectory dir_;
};

// A user of this run's own, whose processes no other test's count against.
uid_t OwnUser(int which) { return static_cast<uid_t>(300000 + 2 * (getpid() % 100000) + which); }

constexpr const char* kPrevious = "the earlier result";

class LumivaneLimits : public testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& args, const ProcessLimits& limits = {}) {
    std::vector<std::string> argv = {LUMIVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path(), limits);
  }

  // A run whose decoder misbehaves as fault says, once past its header's claim.
  ProcessResult RunWithDecoderFault(const std::string& input, const std::string& fault,
                                    ProcessLimits limits = {}) {
    return Run({input, "31", "0.2"}, WithDecoderFault(fault, std::move(limits)));
  }

  // The decoder client alone on input, its decoder misbehaving as fault says, with a floor of
  // processor time of floorSeconds and its watchdog at realTimePerBudget times its budget.
  ProcessResult RunShortDecode(const std::string& input, const std::string& fault,
                               const std::string& floorSeconds,
                               const std::string& realTimePerBudget, ProcessLimits limits = {}) {
    return RunProcess({LUMIVANE_SHORT_DECODE, floorSeconds, realTimePerBudget, input}, dir_.path(),
                      WithDecoderFault(fault, std::move(limits)));
  }

  void SavePng(const std::string& name, std::size_t paddedTo = 0) {
    const Picture picture = MakeGrayBitmap(RandomPicture(45, 30, 7));
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File(name).c_str(), 0));
    // Bytes after the end of a PNG are ignored by its decoder, not by the budgets.
    std::string bytes = ReadFile(dir_.File(name));
    if (bytes.size() < paddedTo) bytes.resize(paddedTo, '\0');
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
  }

  // A PNG of the given size, padded with zeros, whose header claims 16000 by 16000 pixels of
  // 8 bits of gray, and whose pixels are none.
  void SaveClaimingPng(const std::string& name, std::size_t bytes) {
    const auto big = [](std::string& out, std::uint32_t value) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
      }
    };
    const auto chunk = [&](std::string& out, const char* type, const std::string& data) {
      big(out, static_cast<std::uint32_t>(data.size()));
      const std::string typed = type + data;
      std::uint32_t crc = 0xffffffffu;
      for (const char byte : typed) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
      }
      out += typed;
      big(out, ~crc);
    };
    std::string header;
    big(header, 16000);
    big(header, 16000);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits of gray, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk(png, "IEND", "");
    ASSERT_LE(png.size(), bytes);
    png.resize(bytes, '\0');
    std::ofstream(dir_.File(name), std::ios::binary) << png;
  }

  // Runs args (the program first) with its decoder spinning once past the claim and, where
  // the test is root, as a user of this run's own, from copies that user may run: a raise of
  // the decoder's limit then has no privilege behind it.
  ProcessResult RunSpinningUnprivileged(std::vector<std::string> args, ProcessLimits limits = {}) {
    limits.environment = {{"LUMIVANE_DECODER_FAULT", "spin"},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    std::string faults = LUMIVANE_DECODER_FAULTS;
    ReachableCopies copies;
    if (geteuid() == 0) {
      limits.user = OwnUser(0);
      EXPECT_EQ(chmod(dir_.path().c_str(), 0777), 0);
      args[0] = copies.Copy(args[0]);
      faults = copies.Copy(faults);
      copies.CopySuppressions(&limits);
    }
    limits.environment.emplace_back("LD_PRELOAD", faults);
    return RunProcess(args, dir_.path(), limits);
  }

  // The client alone, stopped (*stopped false) by no bound of the test's after 30 s but for
  // its processor time past the budget of seconds that it states, within 5 s of it.
  static void ExpectStoppedForTime(const ProcessResult& result, bool stopped,
                                   const std::string& input, int seconds) {
    EXPECT_FALSE(stopped) << "the client went on for 30 s";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "lumivane: decoding " + input + " failed: it took too long (more than " +
                              std::to_string(seconds) + " s of processor time)\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_LT(result.cpuSeconds, 5.0);
  }

  // run(limits), its process killed if it is still going after seconds, which *stopped tells.
  template <typename Run>
  static ProcessResult RunStoppedAfter(int seconds, bool* stopped, Run run) {
    std::atomic<pid_t> process{0};
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    ProcessLimits limits;
    limits.started = [&](pid_t pid) { process = pid; };
    std::thread watch([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!done.load() && process.load() != 0) {
        killed = true;
        kill(process.load(), SIGKILL);
      }
    });
    const ProcessResult result = run(limits);
    done = true;
    watch.join();
    *stopped = killed.load();
    return result;
  }

  void WritePrevious() { std::ofstream(dir_.File("filtered.tif"), std::ios::binary) << kPrevious; }

  void ExpectFailedRun(const ProcessResult& result, const std::string& out, const std::string& err,
                       const std::vector<std::string>& left) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    EXPECT_EQ(dir_.List(), left);
  }

  TemporaryDirectory dir_;

 private:
  static ProcessLimits WithDecoderFault(const std::string& fault, ProcessLimits limits) {
    limits.environment = {{"LD_PRELOAD", LUMIVANE_DECODER_FAULTS},
                          {"LUMIVANE_DECODER_FAULT", fault},
                          // The stand-in comes before a sanitizer's runtime.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return limits;
  }
};

// The tool's own budgets, which take tens of seconds to run out: each has a companion that
// runs out a budget of about a second in the decoder client alone.
class LumivaneLimitsSlow : public LumivaneLimits {};

// The decoder's memory floor as written out here, not taken from the code under test:
// 256 MB, and 80 MB for each processor this process may run on.
long DecoderMemoryFloor() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return -1;  // unknown
  return (256L << 20) + (80L << 20) * CPU_COUNT(&processors);
}

// An 83 KB icon whose header claims 16777092 by 176 pixels of 8 bits: 2.8 GB that no 83 KB
// can hold. It is refused as the header is read, before anything is allocated for it.
TEST_F(LumivaneLimits, ClaimBeyondWhatTheInputCanHoldIsRefusedAtOnce) {
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string image;  // BITMAPINFOHEADER, a gray palette, then far too few pixels
  for (std::uint32_t field : {40u, 16777092u, 352u}) little(image, field, 4);
  little(image, 1, 2);
  little(image, 8, 2);
  for (int i = 0; i < 6; ++i) little(image, 0, 4);
  for (std::uint32_t i = 0; i < 256; ++i) little(image, i * 0x010101u, 4);
  for (int i = 0; i < 320 * 256; ++i) image += static_cast<char>(i);
  std::string icon;
  for (std::uint32_t field : {0u, 1u, 1u}) little(icon, field, 2);
  little(icon, 0, 4);  // width and height 256, no colour count
  little(icon, 1, 2);
  little(icon, 8, 2);
  little(icon, static_cast<std::uint32_t>(image.size()), 4);
  little(icon, 22, 4);
  std::ofstream(dir_.File("claim.ico"), std::ios::binary) << icon << image;
  WritePrevious();
  const ProcessResult result = Run({"claim.ico", "31", "0.2"});
  ExpectFailedRun(result, "",
                  "lumivane: claim.ico: a picture of 16777092 by 176 pixels would need 2816 MB, "
                  "more than 83006 bytes of input can hold\n",
                  {"claim.ico", "filtered.tif"});
  // Nothing of the picture was decoded: the run took no time to speak of.
  EXPECT_LT(result.cpuSeconds, 1.0);
}

// A pipe or device is read up to 256 MB, then refused: one that never ends is not read for
// ever. (Here it begins as a PNG: one whose first bytes are of no format is refused at once,
// below.)
TEST_F(LumivaneLimits, PipeOrDeviceBeyondTheLimitFails) {
  WritePrevious();
  const std::string line =
      "more than 256 MB, the most read from a pipe or device; read a larger picture from a "
      "file\n";
  // Exactly the limit is read whole; one byte more is refused.
  for (const std::pair<long, bool>& bytes :
       {std::pair<long, bool>{256L << 20, true}, std::pair<long, bool>{(256L << 20) + 1, false}}) {
    const ProcessResult result = RunProcess(
        {"sh", "-c",
         "{ printf '\\211PNG\\r\\n\\032\\n'; head -c " + std::to_string(bytes.first - 8) +
             " /dev/zero; } | exec \"$0\" /dev/stdin 31 0.2",
         LUMIVANE_BINARY},
        dir_.path());
    EXPECT_EQ(result.status, 1) << bytes.first;
    EXPECT_EQ(result.err, bytes.second ? "lumivane: /dev/stdin exists but could not be decoded as "
                                         "PNG, the format of its content: [00][00][00][00]: "
                                         "invalid chunk type\n"
                                       : "lumivane: cannot read /dev/stdin: it gives " + line)
        << bytes.first;
  }
}

// A FIFO that would never end, fed by a writer here until the run closes it: where its first
// bytes are of no format and its name gives none (zeros, noise), it is refused at once, with
// no more read than its first look; where its name gives a format it is read, as a CUT or
// WBMP picture must be, up to the limit. A run that waited for the end is stopped by timeout.
TEST_F(LumivaneLimits, EndlessInputOfNoFormatIsRefusedAtOnce) {
  signal(SIGPIPE, SIG_IGN);
  const std::string limit =
      "more than 256 MB, the most read from a pipe or device; read a larger picture from a "
      "file\n";
  const std::string none =
      ": not a picture format that can be read (its first 64 KB are of none, and its name "
      "gives none)\n";
  struct Case {
    const char* name;
    bool noise;
    std::string err;
    std::uint64_t mostWritten;
  };
  const std::uint64_t megabyte = 1 << 20;
  const std::vector<Case> cases = {
      {"zeros", false, "lumivane: zeros" + none, 4 * megabyte},
      {"noise", true, "lumivane: noise" + none, 4 * megabyte},
      {"zeros.wbmp", false, "lumivane: cannot read zeros.wbmp: it gives " + limit, UINT64_MAX},
      {"zeros.cut", false, "lumivane: cannot read zeros.cut: it gives " + limit, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_.File(c.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        done = true;
        return;
      }
      std::vector<char> block(64 * 1024, 0);
      std::uint32_t state = 12345;
      for (;;) {
        if (c.noise) {
          for (char& byte : block) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 24);
          }
        }
        const ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0) break;  // the reader is gone
        written += static_cast<std::uint64_t>(n);
      }
      close(fd);
      done = true;
    });
    const ProcessResult result =
        RunProcess({"timeout", "60", LUMIVANE_BINARY, c.name, "31", "0.2"}, dir_.path());
    // A writer still waiting for a reader, where the run never opened the FIFO, is let go.
    while (!done) {
      const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reader >= 0) close(reader);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    writer.join();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
    EXPECT_LE(written.load(), c.mostWritten);
    EXPECT_FALSE(FileExists(dir_.File("filtered.tif")));
    ASSERT_EQ(std::remove(fifo.c_str()), 0);
  }
}

// Through a pipe, a picture of every format FreeImage writes gives what the file gives,
// however far past the first look it goes: no format that the content tells is refused by
// its first bytes.
TEST_F(LumivaneLimits, EveryFormatThroughAPipeGivesTheFilesResult) {
  const Picture page = MakeGrayBitmap(RandomPicture(400, 300, 11));
  int formats = 0;
  for (int index = 0; index < FreeImage_GetFIFCount(); ++index) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(index);
    const char* extension = FreeImage_GetFormatFromFIF(format);
    // JPEG XR's encoder copies between overlapping buffers, which AddressSanitizer stops in
    // this process: it is left out (its content is told by its first bytes, as JPEG's).
    if (!FreeImage_FIFSupportsWriting(format) || !FreeImage_FIFSupportsReading(format) ||
        !FreeImage_FIFSupportsExportBPP(format, 8) || extension == nullptr || format == FIF_JXR) {
      continue;
    }
    SCOPED_TRACE(extension);
    const std::string name = std::string("page.") + extension;
    if (!FreeImage_Save(format, page.get(), dir_.File(name).c_str(), 0)) continue;
    // Past the look at the first bytes, with what the writer left after its end.
    std::string bytes = ReadFile(dir_.File(name));
    if (bytes.size() <= (64u << 10)) bytes.resize((64u << 10) + 1, '\0');
    std::ofstream(dir_.File(name), std::ios::binary | std::ios::trunc) << bytes;
    ++formats;
    const ProcessResult file = Run({name, "31", "0.2"});
    const std::string fromFile = ReadFile(dir_.File("filtered.tif"));
    std::remove(dir_.File("filtered.tif").c_str());
    const ProcessResult pipe = RunProcess(
        {"sh", "-c", "cat \"$1\" | exec \"$0\" /dev/stdin 31 0.2", LUMIVANE_BINARY, name},
        dir_.path());
    EXPECT_EQ(pipe.status, file.status) << pipe.err;
    EXPECT_EQ(pipe.err.find("not a picture format"), std::string::npos) << pipe.err;
    EXPECT_TRUE(ReadFile(dir_.File("filtered.tif")) == fromFile);
    std::remove(dir_.File("filtered.tif").c_str());
    std::remove(dir_.File(name).c_str());
  }
  EXPECT_GE(formats, 8);
}

// A decoder that allocates beyond what its header claims justifies runs out of memory there
// (the load fails), although the machine has the memory: its address space is the floor
// (256 MB and 80 MB for each processor) plus three times the claimed picture's bytes.
TEST_F(LumivaneLimits, DecoderMemoryIsBoundedByTheClaim) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  SavePng("page.png");
  const long floor = DecoderMemoryFloor();
  ASSERT_GT(floor, 0) << "the processors this process may run on are unknown";
  const std::string beyond = "allocate:" + std::to_string(floor + (512L << 20));
  WritePrevious();
  ExpectFailedRun(RunWithDecoderFault("page.png", beyond), "File \"page.png\" not found.\n",
                  "lumivane: page.png exists but could not be decoded as PNG, the format of its "
                  "content\n",
                  {"filtered.tif", "page.png"});
  // Within the floor, it decodes.
  const ProcessResult within =
      RunWithDecoderFault("page.png", "allocate:" + std::to_string(64 << 20));
  EXPECT_EQ(within.status, 0) << within.err;
}

// The factor of the claim holds for a large claim too: a 10000 by 10000 gray PNG (100 MB of
// pixels) gives its decoder the floor and 300 MB, and an allocation of 64 MB more than that
// fails the load. (At twice the factor it would decode.)
TEST_F(LumivaneLimits, DecoderMemoryIsThreeTimesALargeClaim) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  {
    const Picture blank(FreeImage_Allocate(10000, 10000, 8));
    ASSERT_TRUE(blank);
    RGBQUAD* palette = FreeImage_GetPalette(blank.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, blank.get(), dir_.File("large.png").c_str(), 0));
  }
  const long floor = DecoderMemoryFloor();
  ASSERT_GT(floor, 0) << "the processors this process may run on are unknown";
  const long budget = floor + 3 * 100000000L;
  const std::string beyond = "allocate:" + std::to_string(budget + (64L << 20));
  WritePrevious();
  ExpectFailedRun(RunWithDecoderFault("large.png", beyond), "File \"large.png\" not found.\n",
                  "lumivane: large.png exists but could not be decoded as PNG, the format of its "
                  "content\n",
                  {"filtered.tif", "large.png"});
}

// A progressive JPEG, or one whose first scan holds fewer than all its components, is decoded
// whole into DCT coefficients (2 bytes a pixel for each component) before its picture is
// allocated: for CMYK, 8 bytes a pixel beside a picture of 3, more than three times the
// claim. What the budget gives beyond its floor holds both: a decode limited to that much
// more than it holds already succeeds. (14000 by 20000 pixels used to fail so on one or
// two processors, the floor's share of the processors covering the rest on fifteen.)
TEST(DecoderBudget, HoldsTheCoefficientsOfAProgressiveOrMultiScanJpeg) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  TemporaryDirectory dir;
  struct Case {
    const char* name;
    int components;
    Scans scans;
    unsigned buffered;  // the components the decoder holds whole
    // Bytes put after the first segment, which the library skips with a warning: none, or
    // stray bytes, a stuffed zero and fill bytes before the next marker.
    bool extraneous = false;
  };
  const Case cases[] = {{"cmyk-progressive.jpg", 4, Scans::kProgressive, 4},
                        {"cmyk-scan-a-component.jpg", 4, Scans::kOneForEachComponent, 4},
                        {"gray-progressive.jpg", 1, Scans::kProgressive, 1},
                        {"rgb-one-scan.jpg", 3, Scans::kOne, 0},
                        {"cmyk-progressive-extraneous.jpg", 4, Scans::kProgressive, 4, true},
                        {"rgb-one-scan-extraneous.jpg", 3, Scans::kOne, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    ASSERT_TRUE(WriteJpeg(path, 1500, 2000, c.components, c.scans));
    if (c.extraneous) {
      std::string bytes = ReadFile(path);
      ASSERT_GT(bytes.size(), 6U);
      // Past the start of image (2 bytes) and the first segment's marker and length.
      const std::size_t next = 4 + std::size_t{static_cast<unsigned char>(bytes[4])} * 256 +
                               static_cast<unsigned char>(bytes[5]);
      bytes.insert(next, std::string("\x00\x7f\xff\x00\xff\xff", 6));
      std::ofstream(path, std::ios::binary) << bytes;
    }
    InputFile input;
    int error = 0;
    ASSERT_EQ(input.Open(path.c_str(), &error), InputOpening::kOpened);
    InputDocument document(input, path.c_str(), 0);
    HeardClaim claim;
    ASSERT_TRUE(document.Open(&claim));
    const long position = input.Tell();
    const unsigned buffered = JpegBufferedComponents(input);
    EXPECT_EQ(buffered, c.buffered);
    EXPECT_EQ(input.Tell(), position);
    const double beyondFloor =
        DecodeMemoryBytes(ClaimedPictureBytes(claim.width, claim.height, claim.bitsPerPixel),
                          JpegCoefficientBytes(claim.width, claim.height, buffered), 1, 1e18) -
        DecodeMemoryBytes(0, 0, 1, 1e18);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto bytes = static_cast<rlim_t>(MappedBytes() + beyondFloor);
      const rlimit space{bytes, bytes};
      if (setrlimit(RLIMIT_AS, &space) != 0) _exit(2);
      FIBITMAP* picture = document.DecodePicture();
      _exit(picture != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": the decode needed more than the budget gives";
  }
}

// Such a picture, decoded on one processor and on two as on every other count, is taken
// whole and refused for its colour, as a plain load of it is.
TEST_F(LumivaneLimits, ProgressiveCmykJpegIsDecodedOnAnyNumberOfProcessors) {
  ASSERT_TRUE(WriteJpeg(dir_.File("cmyk.jpg"), 300, 200, 4, Scans::kProgressive));
  for (const char* processors : {"0", "0-1"}) {
    SCOPED_TRACE(processors);
    const ProcessResult result = RunProcess(
        {"taskset", "-c", processors, LUMIVANE_BINARY, "cmyk.jpg", "31", "0.2"}, dir_.path());
    EXPECT_EQ(result.out, "Unsupported color mode.\n");
    // The library gives the CMYK picture as RGB, and the run says what reads it.
    EXPECT_EQ(result.err,
              "lumivane: cmyk.jpg: --gray reads a picture of 24 bits per pixel as gray levels: "
              "lumivane --gray cmyk.jpg 31 0.2\n");
    EXPECT_EQ(result.status, 1);
  }
}

// The processor time of a decode is set by the header's claim, 10 s and a little for 1,350
// pixels, not by the input's size (110 s for a megabyte where no header can be read).
TEST_F(LumivaneLimitsSlow, ProcessorTimeIsBoundedByTheClaim) {
  SavePng("page.png", 1 << 20);
  WritePrevious();
  const ProcessResult result = RunWithDecoderFault("page.png", "spin");
  ExpectFailedRun(result, "",
                  "lumivane: decoding page.png failed: it took too long (more than 11 s of "
                  "processor time)\n",
                  {"filtered.tif", "page.png"});
  EXPECT_LT(result.cpuSeconds, 30.0);
}

// So too with a floor of half a second: the claim of 1,350 pixels gives the decode half a
// second and a little, which the kernel counts in whole seconds (1 s), not the 100 s that a
// megabyte without a header would give.
TEST_F(LumivaneLimits, ProcessorTimeIsBoundedByTheClaimOfASmallBudget) {
  SavePng("page.png", 1 << 20);
  // A client still going after 30 s is stopped, and fails the test.
  bool stopped = false;
  const ProcessResult result = RunStoppedAfter(30, &stopped, [&](const ProcessLimits& limits) {
    return RunShortDecode("page.png", "spin", "0.5", "10", limits);
  });
  ExpectStoppedForTime(result, stopped, "page.png", 1);
}

// A claim counts no more pixels than the input's size can hold: a 400-byte PNG that claims
// 16000 by 16000 pixels gets 10 s and 200 ns for each of 40 million pixels, 18 s, not the
// 62 s of the whole claim. The claim raises the budget of its input's size alone (11 s)
// without any privilege, so that a user's run too is stopped at the budget it states. (Run
// as a user of its own where the test is root.)
TEST_F(LumivaneLimitsSlow, ProcessorTimeOfAClaimIsBoundedByTheInputAndStated) {
  SaveClaimingPng("claim.png", 400);
  WritePrevious();
  const ProcessResult result = RunSpinningUnprivileged({LUMIVANE_BINARY, "claim.png", "31", "0.2"});
  ExpectFailedRun(result, "",
                  "lumivane: decoding claim.png failed: it took too long (more than 18 s of "
                  "processor time)\n",
                  {"claim.png", "filtered.tif"});
  // Stopped at the 18 s it states, not the 11 s before the claim. (The kernel counts the time
  // against the limit in ticks, which on a loaded machine can run 15% ahead of the time
  // measured: 13 s counted was 11.4 s measured.)
  EXPECT_GT(result.cpuSeconds, 14.5);
  EXPECT_LT(result.cpuSeconds, 40.0);
}

// So too with a floor of a tenth of a second: a 75-byte PNG that claims 16000 by 16000
// pixels gets 0.1 s and 200 ns for each of 7.5 million pixels, 1.6 s, which the kernel counts
// in whole seconds (2 s), not the 51 s of the whole claim; the claim raises, without any
// privilege, the 1 s of its input's size alone. (A client still going after 30 s is stopped,
// and fails the test.)
TEST_F(LumivaneLimits, ProcessorTimeOfAClaimIsBoundedByTheInputAndStatedInASmallBudget) {
  SaveClaimingPng("claim.png", 75);
  bool stopped = false;
  const ProcessResult result = RunStoppedAfter(30, &stopped, [&](const ProcessLimits& limits) {
    return RunSpinningUnprivileged({LUMIVANE_SHORT_DECODE, "0.1", "10", "claim.png"}, limits);
  });
  ExpectStoppedForTime(result, stopped, "claim.png", 2);
  // Stopped at the 2 s it states, not the 1 s before the claim: the kernel's ticks run no
  // more than 15% ahead of the time measured.
  EXPECT_GT(result.cpuSeconds, 1.4);
}

// A decoder that waits on nothing uses no processor time: it is stopped after ten times its
// budget in real time (100 s here), not waited for for ever.
TEST_F(LumivaneLimitsSlow, DecoderThatWaitsOnNothingIsStopped) {
  SavePng("page.png");
  WritePrevious();
  // Bounded here too: a run still going after four times that is stopped and fails the test.
  bool stopped = false;
  const ProcessResult result = RunStoppedAfter(400, &stopped, [&](const ProcessLimits& limits) {
    return RunWithDecoderFault("page.png", "hang", limits);
  });
  EXPECT_FALSE(stopped) << "the run went on for 400 s";
  ExpectFailedRun(result, "",
                  "lumivane: decoding page.png failed: the decoder stopped responding\n",
                  {"filtered.tif", "page.png"});
}

// So too with a floor of a tenth of a second: the decoder is stopped after ten times that,
// a second, though it has used no processor time. (A client still waiting after 30 s is
// stopped, and fails the test.)
TEST_F(LumivaneLimits, DecoderThatWaitsOnNothingIsStoppedAfterASmallBudget) {
  SavePng("page.png");
  bool stopped = false;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = RunStoppedAfter(30, &stopped, [&](const ProcessLimits& limits) {
    return RunShortDecode("page.png", "hang", "0.1", "10", limits);
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(stopped) << "the client went on for 30 s";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "lumivane: decoding page.png failed: the decoder stopped responding\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.signal, 0);
  // Not stopped before the second that ten times its budget gives it.
  EXPECT_GE(seconds, 1.0);
}

// With too few descriptors to receive a page, the run says so; at no limit does it blame
// the decoder's answer. (How many the run starts with depends on what it inherits: every
// limit from the fewest to enough is tried.)
TEST_F(LumivaneLimits, OutOfDescriptorsIsNamed) {
  ASSERT_TRUE(
      WriteGrayPages(dir_.File("two.tif"), {RandomPicture(20, 20, 1), RandomPicture(20, 20, 2)}));
  const std::string named =
      "lumivane: decoding two.tif failed: no file descriptor was left to receive its picture "
      "(Too many open files: see ulimit -n)\n";
  int namedAt = 0;
  for (int limit = 4; limit <= 32; ++limit) {
    SCOPED_TRACE(limit);
    WritePrevious();
    const ProcessResult result = RunProcess(
        {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" two.tif 31 0.2",
         LUMIVANE_BINARY},
        dir_.path());
    EXPECT_EQ(result.err.find("made no sense"), std::string::npos) << result.err;
    if (result.status == 0) break;
    if (result.status > 2) continue;  // too few for the shell to start the tool at all
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadFile(dir_.File("filtered.tif")), kPrevious);
    if (result.err == named) namedAt = limit;
  }
  EXPECT_NE(namedAt, 0) << "no limit gave the line that names the cause";
}

// Each page's memory file is closed as the page goes, in both processes: a document of many
// more pages than the descriptors there are is read whole.
TEST_F(LumivaneLimits, ManyPagesNeedNoMoreDescriptorsThanOne) {
  std::vector<GrayPicture> pages;
  for (int i = 0; i < 40; ++i) pages.push_back(RandomPicture(12, 10, static_cast<unsigned>(i)));
  ASSERT_TRUE(WriteGrayPages(dir_.File("forty.tif"), pages));
  const ProcessResult result = RunProcess(
      {"sh", "-c", "ulimit -n 32 && exec \"$0\" forty.tif 31 0.2", LUMIVANE_BINARY}, dir_.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  FIMULTIBITMAP* written =
      FreeImage_OpenMultiBitmap(FIF_TIFF, dir_.File("filtered.tif").c_str(), FALSE, TRUE, FALSE, 0);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(FreeImage_GetPageCount(written), 40);
  FreeImage_CloseMultiBitmap(written, 0);
}

// A user at the hard limit of processes, which no program may raise, is told that this is
// why no decoder could start.
TEST_F(LumivaneLimits, ProcessLimitIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user of its own at that limit";
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "the leak checker starts its tracer as the run ends, which the limit refuses";
#endif
  SavePng("g.png");
  ReachableCopies copies;
  ProcessLimits limits;
  limits.user = OwnUser(1);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  // prlimit, then the tool in its place, is the user's one process.
  const ProcessResult result =
      RunProcess({"prlimit", "--nproc=1:1", copies.Copy(LUMIVANE_BINARY), "g.png", "31", "0.2"},
                 dir_.path(), limits);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumivane: cannot start a process to decode g.png: the limit of processes is reached "
            "(Resource temporarily unavailable: see ulimit -u)\n");
  EXPECT_EQ(result.status, 1);
}

// Into a pipe whose reader has gone, as `lumivane --help | head -0` makes it: a failed write,
// exit status 1, and nothing said of it; never death by SIGPIPE.
TEST_F(LumivaneLimits, WritingIntoAClosedPipeFailsQuietly) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execl(LUMIVANE_BINARY, LUMIVANE_BINARY, "--help", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A header that claims more pixels than any memory holds is refused before the library
// allocates them.
TEST_F(LumivaneProcess, ClaimBeyondAllMemoryIsRefusedUpFront) {
  // A BMP header of 2000000000 by 2000000000 pixels of 8 bits, a gray palette, no pixels.
  auto little = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  std::string bmp = "BM";
  little(bmp, 14 + 40 + 1024, 4);
  little(bmp, 0, 4);
  little(bmp, 14 + 40 + 1024, 4);
  for (std::uint32_t field : {40u, 2000000000u, 2000000000u}) little(bmp, field, 4);
  little(bmp, 1, 2);
  little(bmp, 8, 2);
  for (std::uint32_t field : {0u, 0u, 2835u, 2835u, 0u, 0u}) little(bmp, field, 4);
  for (int i = 0; i < 256; ++i) little(bmp, static_cast<std::uint32_t>(i * 0x010101), 4);
  std::ofstream(dir_.File("claim.bmp"), std::ios::binary) << bmp;
  const ProcessResult result = Run({"claim.bmp", "31", "0.2"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "lumivane: claim.bmp: a picture of 2000000000 by 2000000000 pixels would need "
            "3814697265625 MB, more memory than there is\n");
  EXPECT_EQ(result.status, 1);
  ExpectNothingWritten({"claim.bmp"});
}

TEST_F(LumivaneProcess, BinarizerOutOfMemoryIsReportedAndWritesNothing) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // A picture whose one-bit result is 8 MB: find the smallest address space in which the
  // run gets past the binarizer (to succeed, or to fail in the save), then take half the
  // result's size away. The input still loads, the result cannot be allocated.
  // Uncompressed, so that each try is quick.
  constexpr int kSide = 8000;
  {
    Picture big(FreeImage_Allocate(kSide, kSide, 8));
    ASSERT_TRUE(big);
    for (int y = 0; y < kSide; ++y) std::memset(FreeImage_GetScanLine(big.get(), y), 128, kSide);
    Save(big.get(), FIF_BMP, "big.bmp");
  }
  WritePrevious();
  const rlim_t megabyte = 1 << 20;
  // On one thread: more threads need more address space for their stacks, and where they
  // cannot start the binarizer's own thread does their work, so the limit would move.
  const std::vector<std::pair<std::string, std::string>> oneThread = {{"LUMIVANE_THREADS", "1"}};
  const auto succeeds = [&](rlim_t megabytes) {
    ProcessLimits limits;
    limits.environment = oneThread;
    limits.addressSpace = megabytes * megabyte;
    const ProcessResult result = Run({"big.bmp", "31", "0.2"}, limits);
    return result.status == 0 || result.err.rfind("lumivane: cannot save", 0) == 0;
  };
  rlim_t low = 64;  // the input alone
  rlim_t high = 4096;
  ASSERT_TRUE(succeeds(high));
  while (high - low > 1) {
    const rlim_t middle = (low + high) / 2;
    (succeeds(middle) ? high : low) = middle;
  }
  WritePrevious();
  ProcessLimits limits;
  limits.environment = oneThread;
  limits.addressSpace = (high - 4) * megabyte;
  ExpectFailedRun(Run({"big.bmp", "31", "0.2"}, limits), "",
                  "lumivane: not enough memory to binarize big.bmp (8000 by 8000 pixels)\n",
                  {"big.bmp", "filtered.tif"});

  // With 8 MB less again, the library cannot load the picture: the claim of 61 MB still
  // fits the limit, the whole load does not.
  limits.addressSpace = (high - 12) * megabyte;
  const ProcessResult load = Run({"big.bmp", "31", "0.2"}, limits);
  EXPECT_TRUE(EndsWith(load.out, "File \"big.bmp\" not found.\n")) << load.err;
  ExpectFailedRun(load, load.out,
                  "lumivane: big.bmp exists but could not be decoded as BMP, the format of its "
                  "content: DIB allocation failed, maybe caused by an invalid image size or by "
                  "a lack of memory\n",
                  {"big.bmp", "filtered.tif"});
}

// Headers that claim more than the decoder's address space holds: refused before the
// library allocates it, or failing inside the library.
TEST_F(LumivaneProcess, JailClaimBeyondTheDecodersMemoryFailsCleanly) {
#if LUMIVANE_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const std::string crashes = std::string(LUMIVANE_SOURCE_DIR) + "/fuzz/crashes/";
  for (const char* input : {"tiff-claims-4gb.tif", "psd-claims-1gb.psd"}) {
    std::ofstream(dir_.File(input), std::ios::binary) << ReadFile(crashes + input);
  }
  // An 18-byte run-length TGA header claiming 65535 by 65535 pixels of 8 bits: no spin, but
  // a real 4 GB decode, which takes about as long as its budget allows; where the memory
  // cannot hold it, it is refused before it starts.
  std::ofstream(dir_.File("huge.tga"), std::ios::binary)
      << std::string("\0\0\x0b\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff\x08\0", 18);
  WritePrevious();
  ProcessLimits limits;
  limits.addressSpace = rlim_t{2} << 30;
  ExpectFailedRun(
      Run({"tiff-claims-4gb.tif", "31", "0.2"}, limits), "",
      "lumivane: tiff-claims-4gb.tif: a picture of 65497 by 65535 pixels would need 4094 "
      "MB, more memory than there is\n",
      {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
  ExpectFailedRun(Run({"huge.tga", "31", "0.2"}, limits), "",
                  "lumivane: huge.tga: a picture of 65535 by 65535 pixels would need 4096 MB, "
                  "more memory than there is\n",
                  {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
  limits.addressSpace = rlim_t{600} << 20;
  ExpectFailedRun(Run({"psd-claims-1gb.psd", "31", "0.2"}, limits),
                  "\n*** PSD Format\nstd::bad_alloc ***\nFile \"psd-claims-1gb.psd\" not found.\n",
                  "lumivane: psd-claims-1gb.psd exists but could not be decoded as PSD, the format "
                  "of its content: std::bad_alloc\n",
                  {"filtered.tif", "huge.tga", "psd-claims-1gb.psd", "tiff-claims-4gb.tif"});
}

}  // namespace
