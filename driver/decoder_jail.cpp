#include "driver/decoder_jail.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/confinement.h"
#include "driver/decoder_channel.h"
#include "driver/decoder_memory.h"
#include "driver/decoder_records.h"
#include "driver/driver.h"
#include "driver/input_file.h"
#include "driver/input_loader.h"

namespace {

// The processor-time budget of a decode (see DecodeBudgetSeconds), from the slowest real
// pictures measured (README, Security).
constexpr double kFloorSeconds = 10.0;
constexpr double kSecondsPerPixel = 200e-9;
constexpr double kMostPixelsPerByte = 1e5;
// A decoder waiting on nothing uses no processor time: it is stopped after this many times
// its budget in real time, which no decode on a loaded machine needs.
constexpr double kRealTimePerBudget = 10.0;

// Where the library's picture is not in a memory file of its own, its pixels are written to
// one in pieces of this size, and the decoder's own copy of each piece is given back as
// soon as it is written.
constexpr std::size_t kPixelPiece = 8 << 20;

using Clock = std::chrono::steady_clock;

// ---- The child ----

int childChannel = -1;

// Standard output and error of the child: each write becomes records.
ssize_t SendText(void* cookie, const char* text, std::size_t size) {
  const RecordKind kind = *static_cast<const RecordKind*>(cookie);
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(size - done, kRecordPayloadMax);
    if (!SendRecord(childChannel, kind, text + done, piece))
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += piece;
  }
  return static_cast<ssize_t>(size);
}

const RecordKind kOutputKind = RecordKind::kOutput;
const RecordKind kErrorKind = RecordKind::kError;

void SendStandardStreamsToParent() {
  const cookie_io_functions_t io{nullptr, SendText, nullptr, nullptr};
  if (FILE* out = fopencookie(const_cast<RecordKind*>(&kOutputKind), "w", io)) stdout = out;
  if (FILE* err = fopencookie(const_cast<RecordKind*>(&kErrorKind), "w", io)) stderr = err;
}

class ClaimSender : public LoadObserver {
 public:
  void Claimed(unsigned width, unsigned height, unsigned bitsPerPixel) override {
    const ClaimRecord claim{width, height, bitsPerPixel};
    SendRecord(childChannel, RecordKind::kClaim, &claim, sizeof claim);
  }
};

// A decoder that throws std::bad_alloc through the library says so before it aborts.
[[noreturn]] void EndUncaught() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      SendRecord(childChannel, RecordKind::kOutOfMemory, nullptr, 0);
    } catch (...) {
    }
  }
  std::abort();
}

// Writes the pixels to file from its start, giving back the picture's own pages as they
// are written.
bool WritePixels(int file, unsigned char* bits, std::uint64_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t done = 0;
  while (done < bytes) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, kPixelPiece));
    const ssize_t written = pwrite(file, bits + done, piece, static_cast<off_t>(done));
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return false;
    }
    // The whole pages now written are not needed here any more.
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(bits + done) + page - 1) & ~(page - 1);
    done += static_cast<std::uint64_t>(written);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(bits + done) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return true;
}

// Sends the picture to the parent: its description, and its pixels in the memory file the
// library decoded them into when handOver says that the parent stops this process before it
// uses them; else in a sealable one written here, or in records where a file-size limit
// leaves no room for any such file.
bool SendPicture(FIBITMAP* picture, std::uint32_t page, rlim_t fileSizeLimit, bool handOver) {
  PictureRecord record{};
  record.page = page;
  record.type = static_cast<std::int32_t>(FreeImage_GetImageType(picture));
  record.width = FreeImage_GetWidth(picture);
  record.height = FreeImage_GetHeight(picture);
  record.bitsPerPixel = FreeImage_GetBPP(picture);
  record.pitch = FreeImage_GetPitch(picture);
  record.redMask = FreeImage_GetRedMask(picture);
  record.greenMask = FreeImage_GetGreenMask(picture);
  record.blueMask = FreeImage_GetBlueMask(picture);
  record.dotsPerMetreX = FreeImage_GetDotsPerMeterX(picture);
  record.dotsPerMetreY = FreeImage_GetDotsPerMeterY(picture);
  if (const RGBQUAD* palette = FreeImage_GetPalette(picture)) {
    record.paletteSize = std::min(FreeImage_GetColorsUsed(picture), 256u);
    std::memcpy(record.palette, palette, record.paletteSize * sizeof(RGBQUAD));
  }
  auto* bits = static_cast<unsigned char*>(FreeImage_GetBits(picture));
  const std::uint64_t bytes = static_cast<std::uint64_t>(record.pitch) * record.height;
  if (bits == nullptr) return false;
  record.pixels = kPixelsInSentFile;
  // Decoded straight into a memory file of its own: handed over as it is.
  std::size_t offset = 0;
  std::size_t fileBytes = 0;
  const int own = handOver ? PictureMemoryFile(picture, &offset, &fileBytes) : -1;
  if (own >= 0 && offset + bytes <= fileBytes) {
    record.offset = offset;
    return SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record, own);
  }
  if (fileSizeLimit == RLIM_INFINITY || bytes <= fileSizeLimit) {
    // Sealable, so that the parent can hold a page unchanged while the next is decoded.
    const UniqueFd file(memfd_create("lumivane-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    return file && WritePixels(file.get(), bits, bytes) &&
           SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record, file.get());
  }
  record.pixels = kPixelsInRecords;
  if (!SendRecord(childChannel, RecordKind::kPicture, &record, sizeof record)) return false;
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, kRecordPayloadMax));
    if (!SendRecord(childChannel, RecordKind::kPixels, bits + done, piece)) return false;
    done += piece;
  }
  return true;
}

void FlushText() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Sends the pages of a file of several pages, each after the reports made while decoding
// it, and holds each until the parent has taken it: the next is decoded only then.
class PageSender : public PageReceiver {
 public:
  explicit PageSender(rlim_t fileSizeLimit) : fileSizeLimit_(fileSizeLimit) {}

  bool Begin(int pageCount) override {
    if (pageCount <= 1) return false;  // one picture: loaded as one
    began_ = true;
    FlushText();
    const auto count = static_cast<std::uint32_t>(pageCount);
    return SendRecord(childChannel, RecordKind::kPages, &count, sizeof count);
  }

  bool Page(int pageIndex, FIBITMAP* picture) override {
    FlushText();
    const auto page = static_cast<std::uint32_t>(pageIndex);
    // Copied: the decoder goes on while the parent holds the page, which it seals.
    if (picture == nullptr || !SendPicture(picture, page, fileSizeLimit_, false)) {
      SendRecord(childChannel, RecordKind::kPageFailed, &page, sizeof page);
      return false;
    }
    return Taken(page);
  }

  bool began() const { return began_; }

 private:
  // Waits for the parent to be done with the page; false when it has gone.
  static bool Taken(std::uint32_t page) {
    unsigned char payload[sizeof(std::uint32_t)];
    for (;;) {
      RecordKind kind{};
      UniqueFd fd;
      const ssize_t size = ReceiveRecord(childChannel, &kind, payload, sizeof payload, &fd);
      if (size < 0) return false;
      std::uint32_t taken = 0;
      if (kind != RecordKind::kPageTaken || size != sizeof taken) continue;
      std::memcpy(&taken, payload, sizeof taken);
      if (taken == page) return true;
    }
  }

  rlim_t fileSizeLimit_;
  bool began_ = false;
};

[[noreturn, maybe_unused]] void RunDecoder(InputFile& input, const char* path, int flags,
                                           bool pages, int channel, double cpuSeconds) {
  childChannel = channel;
  SendStandardStreamsToParent();
  std::set_terminate(EndUncaught);
  rlimit fileSize{RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_FSIZE, &fileSize);
  const int keep[] = {input.descriptor(), channel};
  AllocatePicturesInMemoryFiles();
  ConfineDecoder(keep, 2, channel, cpuSeconds);

  if (pages) {
    PageSender sender(fileSize.rlim_cur);
    DecodePagesFrom(input, flags, sender);
    if (sender.began()) {
      FlushText();
      _exit(0);
    }
  }
  ClaimSender claims;
  FIBITMAP* picture = LoadPictureFrom(input, path, flags, &claims);
  // Handed over as it lies: the parent stops the decoder before it uses the picture.
  if (picture != nullptr && !SendPicture(picture, 0, fileSize.rlim_cur, true)) {
    std::printf("File \"%s\" not found.\n", path);
    picture = nullptr;
  }
  FlushText();
  if (picture == nullptr) SendRecord(channel, RecordKind::kNoPicture, nullptr, 0);
  // The parent holds what it needs and stops this process; it is released only so that a
  // leak checker watching the process finds everything given back.
  if (picture != nullptr) FreeImage_Unload(picture);
  _exit(0);
}

// ---- The parent ----

// A child process and the parent's end of its channel. Killed and reaped at the latest
// when its owner goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts body(channel) in a new process, which ends when body returns or when this
  // process dies. Returns false, errno set, when no process could be made.
  template <typename Body>
  bool Start(Body&& body) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    // Nothing buffered here may be written twice.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      mine.Reset();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      body(theirs.get());
      _exit(0);
    }
    channel_ = std::move(mine);
    start_ = Clock::now();
    return true;
  }

  // Waits for the child to end. A child that closed its channel and goes on is stopped.
  ChildOutcome Wait(bool stop) {
    ChildOutcome outcome;
    if (pid_ <= 0) return outcome;
    if (stop) kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    channel_.Reset();
    cpuSeconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
  }

  void Kill() {
    if (pid_ > 0) Wait(true);
  }

  // Stops the child without waiting for it to finish ending; the result reaps it.
  ReapedChild Stop() {
    if (pid_ <= 0) return ReapedChild();
    kill(pid_, SIGKILL);
    channel_.Reset();
    return ReapedChild(std::exchange(pid_, -1));
  }

  pid_t pid() const { return pid_; }
  int channel() const { return channel_.get(); }
  double cpuSeconds() const { return cpuSeconds_; }
  Clock::time_point start() const { return start_; }

 private:
  pid_t pid_ = -1;
  UniqueFd channel_;
  Clock::time_point start_;
  double cpuSeconds_ = 0;
};

void ReportDecodeFailure(const char* path, const std::string& what) {
  ReportError("decoding %s failed: %s", path, what.c_str());
}

std::string SignalName(int signalNumber) {
  const char* abbreviation = sigabbrev_np(signalNumber);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signalNumber);
}

std::string CallName(int call) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
  std::string text = name != nullptr ? name : "call " + std::to_string(call);
  std::free(name);
  return text;
}

// What the parent has heard from the decoder so far.
struct Heard {
  double budget = 0;
  int forbiddenCall = -1;
  bool outOfMemory = false;
};

// What became of a decoder that ended without an answer, in words.
std::string DescribeEnd(const ChildOutcome& outcome, const Heard& heard, double cpuSeconds) {
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.0f", std::ceil(heard.budget));
  if (outcome.signal == SIGXCPU || (outcome.signal == SIGKILL && cpuSeconds >= heard.budget)) {
    return std::string("it took too long (more than ") + seconds + " s of processor time)";
  }
  if (outcome.signal == SIGSYS) {
    return heard.forbiddenCall >= 0 ? "the decoder attempted a forbidden system call (" +
                                          CallName(heard.forbiddenCall) + ")"
                                    : std::string("the decoder attempted a forbidden system call");
  }
  if (heard.outOfMemory) return "the decoder ran out of memory";
  if (outcome.signal == SIGABRT) return "the decoder aborted";
  if (outcome.signal == SIGKILL)
    return "the decoder was killed (SIGKILL), perhaps for want of memory";
  if (outcome.signal != 0) return "the decoder crashed (" + SignalName(outcome.signal) + ")";
  return "the decoder ended without an answer (status " + std::to_string(outcome.status) + ")";
}

// Gives the bitmap the record's palette and resolution.
void Describe(FIBITMAP* bitmap, const PictureRecord& record) {
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    const unsigned entries = std::min(record.paletteSize, FreeImage_GetColorsUsed(bitmap));
    std::memcpy(palette, record.palette, entries * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(bitmap, record.dotsPerMetreX);
  FreeImage_SetDotsPerMeterY(bitmap, record.dotsPerMetreY);
}

// The picture over pixels, which lie at bits in a mapping, without a copy.
bool WrapPixels(const PictureRecord& record, MemoryMapping pixels, const unsigned char* bits,
                DecodedPicture* picture) {
  if (record.pitch > INT_MAX) {
    // The library wraps no scan lines that long: such a picture is copied into its own.
    BitmapPtr bitmap(FreeImage_AllocateT(
        static_cast<FREE_IMAGE_TYPE>(record.type), static_cast<int>(record.width),
        static_cast<int>(record.height), static_cast<int>(record.bitsPerPixel), record.redMask,
        record.greenMask, record.blueMask));
    if (bitmap) {
      const std::size_t line =
          std::min<std::size_t>(record.pitch, FreeImage_GetPitch(bitmap.get()));
      for (std::uint32_t y = 0; y < record.height; ++y) {
        std::memcpy(FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y)),
                    bits + static_cast<std::size_t>(y) * record.pitch, line);
      }
      Describe(bitmap.get(), record);
      *picture = DecodedPicture(MemoryMapping(), std::move(bitmap));
    }
    return true;
  }
  BitmapPtr bitmap(FreeImage_ConvertFromRawBitsEx(
      FALSE, const_cast<unsigned char*>(bits), static_cast<FREE_IMAGE_TYPE>(record.type),
      static_cast<int>(record.width), static_cast<int>(record.height),
      static_cast<int>(record.pitch), record.bitsPerPixel, record.redMask, record.greenMask,
      record.blueMask, FALSE));
  if (!bitmap) return false;
  Describe(bitmap.get(), record);
  *picture = DecodedPicture(std::move(pixels), std::move(bitmap));
  return true;
}

// Maps the picture's pixels, from offset in file, read-only, and points *bits at them; or
// gives none for want of memory. Only the pages of the pixels are mapped, whatever else the
// file holds. They are all there, written by the decoder: mapping them at once costs less
// than faulting them in one by one.
MemoryMapping MapPixels(int file, std::uint64_t offset, std::uint64_t bytes,
                        const unsigned char** bits) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset / page * page;
  const std::uint64_t length = offset - start + bytes;
  if (length > SIZE_MAX || start > static_cast<std::uint64_t>(INT64_MAX)) return MemoryMapping();
  void* data = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED | MAP_POPULATE,
                    file, static_cast<off_t>(start));
  if (data == MAP_FAILED) return MemoryMapping();
  *bits = static_cast<const unsigned char*>(data) + (offset - start);
  return MemoryMapping(data, static_cast<std::size_t>(length));
}

// Anonymous memory that grows, doubling, to what is asked of it: its pages are taken as they
// are written, not as it grows.
class GrowingMapping {
 public:
  // Makes room for bytes, growing to no more than most; false for want of memory.
  bool Reserve(std::size_t bytes, std::size_t most) {
    if (bytes <= mapping_.size()) return true;
    std::size_t size = std::max(mapping_.size(), kFirstSize);
    while (size < bytes) size = size > most / 2 ? most : 2 * size;
    size = std::max(std::min(size, most), bytes);
    void* data =
        mapping_ ? mremap(mapping_.data(), mapping_.size(), size, MREMAP_MAYMOVE)
                 : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return false;
    mapping_.Release();
    mapping_ = MemoryMapping(data, size);
    return true;
  }

  unsigned char* data() const { return mapping_.data(); }
  MemoryMapping Take() { return std::move(mapping_); }

 private:
  static constexpr std::size_t kFirstSize = 1 << 20;
  MemoryMapping mapping_;
};

}  // namespace

double DecodeBudgetSeconds(std::uint64_t inputBytes, double claimedPixels) {
  const double most = static_cast<double>(inputBytes) * kMostPixelsPerByte;
  const double pixels = claimedPixels >= 0 ? std::min(claimedPixels, most) : most;
  return kFloorSeconds + kSecondsPerPixel * pixels;
}

namespace {

// Receives the decoder's reports and its picture, watching its time.
class DecoderListener {
 public:
  DecoderListener(ChildProcess& child, const char* path, std::uint64_t inputBytes,
                  PageReceiver* pages)
      : child_(child),
        path_(path),
        inputBytes_(inputBytes),
        pages_(pages),
        payload_(new (std::nothrow) unsigned char[kRecordPayloadMax]),
        waitingSince_(child.start()) {
    heard_.budget = DecodeBudgetSeconds(inputBytes, -1);
    expected_.takesPages = pages != nullptr;
  }

  DecodedPicture Listen() {
    if (!payload_) return Fail("the decoder's reports found no memory");
    for (;;) {
      RecordKind kind{};
      UniqueFd fd;
      RecordMeaning meaning{};
      const ssize_t size = NextChecked(&kind, &fd, &meaning);
      if (size == kTimedOut) return Fail("the decoder stopped responding");
      if (size == kChannelClosed) break;
      if (size < 0 || meaning == RecordMeaning::kNonsense) {
        return Fail("the decoder's answer made no sense");
      }
      switch (meaning) {
        case RecordMeaning::kText:
          HoldText(kind, static_cast<std::size_t>(size));
          break;
        case RecordMeaning::kClaim: {
          ClaimRecord claim;
          std::memcpy(&claim, payload_.get(), sizeof claim);
          Claimed(claim);
          break;
        }
        case RecordMeaning::kForbiddenCall:
          std::memcpy(&heard_.forbiddenCall, payload_.get(), sizeof(std::int32_t));
          break;
        case RecordMeaning::kOutOfMemory:
          heard_.outOfMemory = true;
          break;
        case RecordMeaning::kNoPicture:
          child_.Kill();
          ReleaseText();
          return DecodedPicture();
        case RecordMeaning::kPictureInFile:
        case RecordMeaning::kPictureInRecords: {
          PictureRecord record;
          std::memcpy(&record, payload_.get(), sizeof record);
          if (expected_.pageCount == 0) return Accept(record, fd.get());
          if (!TakePage(record, fd.get())) return DecodedPicture();
          break;
        }
        case RecordMeaning::kPages: {
          std::uint32_t count = 0;
          std::memcpy(&count, payload_.get(), sizeof count);
          ReleaseText();
          if (!pages_->Begin(static_cast<int>(count))) {
            child_.Kill();
            return DecodedPicture();
          }
          break;
        }
        case RecordMeaning::kPageFailed: {
          std::uint32_t page = 0;
          std::memcpy(&page, payload_.get(), sizeof page);
          child_.Kill();
          ReleaseText();
          pages_->Page(static_cast<int>(page), nullptr);
          return DecodedPicture();
        }
        default:
          return Fail("the decoder's answer made no sense");
      }
    }
    // The channel closes as the child ends; one that closed it and goes on is stopped.
    const ChildOutcome outcome = child_.Wait(true);
    ReportDecodeFailure(path_, DescribeEnd(outcome, heard_, child_.cpuSeconds()));
    return DecodedPicture();
  }

 private:
  static constexpr ssize_t kTimedOut = -3;

  // The next record, waiting no longer than the decoder's time allows.
  ssize_t Next(RecordKind* kind, UniqueFd* fd, int* descriptors) {
    for (;;) {
      const auto deadline =
          waitingSince_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(heard_.budget * kRealTimePerBudget));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kTimedOut;
      pollfd watch{child_.channel(), POLLIN, 0};
      const int ready = poll(&watch, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      return ReceiveRecord(child_.channel(), kind, payload_.get(), kRecordPayloadMax, fd, 0,
                           descriptors);
    }
  }

  // The next record and what it means, as CheckRecord finds it against what is expected,
  // which it then moves on. A file that came with it is sealed before it is measured.
  ssize_t NextChecked(RecordKind* kind, UniqueFd* fd, RecordMeaning* meaning) {
    int descriptors = 0;
    const ssize_t size = Next(kind, fd, &descriptors);
    if (size < 0) return size;
    const ReceivedFiles files = SealAndMeasure(
        fd->get(), descriptors, expected_.pageCount == 0 ? kPictureSeals : kPageSeals);
    const CheckedRecord checked =
        CheckRecord(*kind, payload_.get(), static_cast<std::size_t>(size), files, expected_);
    *meaning = checked.meaning;
    expected_ = checked.next;
    return size;
  }

  // A claim from the header sets the budget of processor time for the rest of the decode.
  void Claimed(const ClaimRecord& claim) {
    heard_.budget =
        DecodeBudgetSeconds(inputBytes_, static_cast<double>(claim.width) * claim.height);
    const rlim_t seconds = static_cast<rlim_t>(std::ceil(heard_.budget));
    const rlimit time{seconds, seconds + 1};
    prlimit(child_.pid(), RLIMIT_CPU, &time, nullptr);
  }

  // The single picture, checked as it came, its file sealed.
  DecodedPicture Accept(const PictureRecord& record, int file) {
    DecodedPicture picture;
    bool sensible = true;
    ReapedChild stopped;
    if (record.pixels == kPixelsInRecords) {
      sensible = ReceiveInline(record, &picture);
      stopped = child_.Stop();
    } else {
      // Once the decoder is stopped nothing can change the pixels.
      stopped = child_.Stop();
      const unsigned char* bits = nullptr;
      MemoryMapping pixels = MapPixels(file, record.offset, PixelBytes(record), &bits);
      sensible = !pixels || WrapPixels(record, std::move(pixels), bits, &picture);
    }
    if (!sensible) return Fail("the decoder's answer made no sense");
    ReleaseText();
    // No memory for the picture here is a load that failed, as it would be in the decoder.
    if (!picture) std::printf("File \"%s\" not found.\n", path_);
    picture.KeepDecoder(std::move(stopped));
    return picture;
  }

  // The next page of a file of several pages, handed to the receiver while the decoder waits,
  // and released before the decoder is told to go on. Its memory file was sealed against any
  // change as it came, as the decoder lives on. False when the walk has ended, its cause told.
  bool TakePage(const PictureRecord& record, int file) {
    DecodedPicture picture;
    bool sensible = true;
    if (record.pixels == kPixelsInRecords) {
      sensible = ReceiveInline(record, &picture);
    } else {
      const unsigned char* bits = nullptr;
      MemoryMapping pixels = MapPixels(file, 0, PixelBytes(record), &bits);
      sensible = !pixels || WrapPixels(record, std::move(pixels), bits, &picture);
    }
    if (!sensible) {
      Fail("the decoder's answer made no sense");
      return false;
    }
    ReleaseText();
    // No memory for the page here is a page that could not be decoded.
    const bool goOn = pages_->Page(static_cast<int>(record.page), picture.get()) && picture;
    picture = DecodedPicture();
    if (!goOn || expected_.answered) {
      child_.Kill();
      return false;
    }
    const std::uint32_t taken = record.page;
    SendRecord(child_.channel(), RecordKind::kPageTaken, &taken, sizeof taken);
    // The time the page took here is none of the decoder's.
    waitingSince_ = Clock::now();
    return true;
  }

  // The pixels of a picture sent in records, received into memory of the parent's own that
  // grows as they come: the decoder's word alone takes none. False for nonsense; true with no
  // picture for want of memory.
  bool ReceiveInline(const PictureRecord& record, DecodedPicture* picture) {
    const std::uint64_t bytes = PixelBytes(record);
    if (bytes > SIZE_MAX) return true;
    GrowingMapping pixels;
    for (std::uint64_t done = 0; done < bytes;) {
      RecordKind kind{};
      UniqueFd fd;
      RecordMeaning meaning{};
      const ssize_t size = NextChecked(&kind, &fd, &meaning);
      if (size <= 0 || meaning != RecordMeaning::kPixels) return false;
      const auto piece = static_cast<std::size_t>(size);
      if (!pixels.Reserve(static_cast<std::size_t>(done) + piece,
                          static_cast<std::size_t>(bytes))) {
        return true;
      }
      std::memcpy(pixels.data() + done, payload_.get(), piece);
      done += piece;
    }
    const unsigned char* bits = pixels.data();
    return WrapPixels(record, pixels.Take(), bits, picture);
  }

  // What the decoder printed is printed once it has answered, and is dropped when it ends
  // without an answer: a crash is told in one line, as the C library's last words are not.
  // Beyond a megabyte it is printed as it comes.
  void HoldText(RecordKind kind, std::size_t size) {
    held_.emplace_back(kind, std::string(reinterpret_cast<const char*>(payload_.get()), size));
    heldBytes_ += size;
    if (heldBytes_ > kMostHeldText) ReleaseText();
  }

  void ReleaseText() {
    for (const auto& [kind, text] : held_) {
      std::fwrite(text.data(), 1, text.size(), kind == RecordKind::kOutput ? stdout : stderr);
    }
    held_.clear();
    heldBytes_ = 0;
  }

  DecodedPicture Fail(const char* what) {
    child_.Kill();
    ReportDecodeFailure(path_, what);
    return DecodedPicture();
  }

  ChildProcess& child_;
  const char* path_;
  std::uint64_t inputBytes_;
  PageReceiver* pages_;  // null when the input is taken as one picture whatever it holds
  ChannelExpectation expected_;
  std::unique_ptr<unsigned char[]> payload_;
  Clock::time_point waitingSince_;  // since the decoder was last waited for
  Heard heard_;
  static constexpr std::size_t kMostHeldText = 1 << 20;
  std::vector<std::pair<RecordKind, std::string>> held_;
  std::size_t heldBytes_ = 0;
};

}  // namespace

DecodedPicture DecodeInJail(InputFile& input, const char* path, int flags, bool confineThisProcess,
                            PageReceiver* pages) {
#if defined(LUMIVANE_DECODE_IN_PROCESS)
  // For the benchmark of the jail's cost only: the decoder runs in this process.
  if (confineThisProcess) EnterSandbox();
  if (pages != nullptr) {
    // A file of several pages goes to pages; one of a single page is declined by it.
    class Declined : public PageReceiver {
     public:
      explicit Declined(PageReceiver& to) : to_(to) {}
      bool Begin(int pageCount) override { return (began = pageCount > 1) && to_.Begin(pageCount); }
      bool Page(int pageIndex, FIBITMAP* picture) override { return to_.Page(pageIndex, picture); }
      bool began = false;

     private:
      PageReceiver& to_;
    } walk(*pages);
    DecodePagesFrom(input, flags, walk);
    if (walk.began) return DecodedPicture();
  }
  return DecodedPicture(LoadPictureFrom(input, path, flags, nullptr));
#else
  if (confineThisProcess) ConfineFilesToCurrentDirectory();
  ChildProcess child;
  const double budget = DecodeBudgetSeconds(input.size(), -1);
  if (!child.Start([&](int channel) {
        RunDecoder(input, path, flags, pages != nullptr, channel, budget);
      })) {
    ReportError("cannot start a process to decode %s: %s", path, std::strerror(errno));
    return DecodedPicture();
  }
  if (confineThisProcess) EnterSandbox();
  return DecoderListener(child, path, input.size(), pages).Listen();
#endif
}

DecodedPicture LoadInputPicture(const char* path, int flags, PageReceiver* pages) {
  InputFile input;
  int error = 0;
  const InputOpening opening = input.Open(path, &error);
  if (opening != InputOpening::kOpened) {
    ReportInputOpeningFailure(path, opening, error);
    return DecodedPicture();
  }
  return DecodeInJail(input, path, flags, true, pages);
}

ChildOutcome RunConfined(int (*check)(int fd), int fd) {
  ChildProcess child;
  if (!child.Start([&](int channel) {
        const int keep[] = {fd, channel};
        childChannel = channel;
        ConfineDecoder(keep, 2, channel, kFloorSeconds);
        _exit(check(fd));
      })) {
    return ChildOutcome();
  }
  int forbiddenCall = -1;
  auto payload = std::make_unique<unsigned char[]>(kRecordPayloadMax);
  for (;;) {
    RecordKind kind{};
    UniqueFd received;
    const ssize_t size =
        ReceiveRecord(child.channel(), &kind, payload.get(), kRecordPayloadMax, &received);
    if (size < 0) break;
    if (kind == RecordKind::kForbiddenCall && size == sizeof(std::int32_t)) {
      std::memcpy(&forbiddenCall, payload.get(), sizeof forbiddenCall);
    }
  }
  ChildOutcome outcome = child.Wait(false);
  outcome.forbiddenCall = forbiddenCall;
  return outcome;
}
