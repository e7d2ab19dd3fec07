// What bounds a run: the memory and processor time a decoder may take, judged by what its
// header claims; the real-time watchdog; the most bytes read from a pipe; and what becomes of
// a run that runs out of descriptors or writes into a closed pipe.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/oracle.h"
#include "support/pictures.h"
#include "support/process.h"

namespace {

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
    limits.environment = {{"LD_PRELOAD", LUMIVANE_DECODER_FAULTS},
                          {"LUMIVANE_DECODER_FAULT", fault},
                          // The stand-in comes before a sanitizer's runtime.
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return Run({input, "31", "0.2"}, limits);
  }

  void SavePng(const std::string& name, std::size_t paddedTo = 0) {
    const Picture picture = MakeGrayBitmap(RandomPicture(45, 30, 7));
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), dir_.File(name).c_str(), 0));
    // Bytes after the end of a PNG are ignored by its decoder, not by the budgets.
    std::string bytes = ReadFile(dir_.File(name));
    if (bytes.size() < paddedTo) bytes.resize(paddedTo, '\0');
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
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
};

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
  cpu_set_t processors;
  CPU_ZERO(&processors);
  ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
  const long floor = (256L << 20) + (80L << 20) * CPU_COUNT(&processors);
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

// The processor time of a decode is set by the header's claim, 10 s and a little for 1,350
// pixels, not by the input's size (110 s for a megabyte where no header can be read).
TEST_F(LumivaneLimits, ProcessorTimeIsBoundedByTheClaim) {
  SavePng("page.png", 1 << 20);
  WritePrevious();
  const ProcessResult result = RunWithDecoderFault("page.png", "spin");
  ExpectFailedRun(result, "",
                  "lumivane: decoding page.png failed: it took too long (more than 11 s of "
                  "processor time)\n",
                  {"filtered.tif", "page.png"});
  EXPECT_LT(result.cpuSeconds, 30.0);
}

// A decoder that waits on nothing uses no processor time: it is stopped after ten times its
// budget in real time (100 s here), not waited for for ever.
TEST_F(LumivaneLimits, DecoderThatWaitsOnNothingIsStopped) {
  SavePng("page.png");
  WritePrevious();
  // Bounded here too: a run still going after four times that is stopped and fails the test.
  std::atomic<pid_t> tool{0};
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};
  ProcessLimits limits;
  limits.started = [&](pid_t pid) { tool = pid; };
  std::thread watch([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done.load() && tool.load() != 0) {
      stopped = true;
      kill(tool.load(), SIGKILL);
    }
  });
  const ProcessResult result = RunWithDecoderFault("page.png", "hang", limits);
  done = true;
  watch.join();
  EXPECT_FALSE(stopped.load()) << "the run went on for 400 s";
  ExpectFailedRun(result, "",
                  "lumivane: decoding page.png failed: the decoder stopped responding\n",
                  {"filtered.tif", "page.png"});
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

}  // namespace
