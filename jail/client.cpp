#include "jail/client.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binarization/sauvola_kernel.h"
#include "imaging/diagnostics.h"
#include "input/document.h"
#include "jail/budget.h"
#include "jail/confinement.h"
#include "jail/decoder.h"
#include "system/machine.h"

namespace {

using Clock = ChildProcess::Clock;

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

using Heard = DecoderHeard;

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

// The picture over pixels mapped from a memory file, without a copy.
bool WrapPixels(const PictureRecord& record, MemoryMapping pixels, DecodedPicture* picture) {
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
                    pixels.data() + record.offset + static_cast<std::size_t>(y) * record.pitch,
                    line);
      }
      Describe(bitmap.get(), record);
      *picture = DecodedPicture(MemoryMapping(), std::move(bitmap));
    }
    return true;
  }
  BitmapPtr bitmap(FreeImage_ConvertFromRawBitsEx(
      FALSE, pixels.data() + record.offset, static_cast<FREE_IMAGE_TYPE>(record.type),
      static_cast<int>(record.width), static_cast<int>(record.height),
      static_cast<int>(record.pitch), record.bitsPerPixel, record.redMask, record.greenMask,
      record.blueMask, FALSE));
  if (!bitmap) return false;
  Describe(bitmap.get(), record);
  *picture = DecodedPicture(std::move(pixels), std::move(bitmap));
  return true;
}

// Maps bytes of file read-only, or gives none for want of memory. The pages are all there,
// written by the decoder: mapping them at once costs less than faulting them in one by one.
MemoryMapping MapPixels(int file, std::uint64_t bytes) {
  if (bytes > SIZE_MAX) return MemoryMapping();
  void* data =
      mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
  return data == MAP_FAILED ? MemoryMapping()
                            : MemoryMapping(data, static_cast<std::size_t>(bytes));
}

// Raises the soft limit on resource to at least wanted, as far as its hard limit allows.
void RaiseSoftLimit(int resource, rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(resource, &limit);
}

// Descriptors this process may hold at once, with room to spare: the standard three, the
// input, the channel's two ends and the Landlock rules' while the decoder starts; the
// result, its directory and a page's memory file while it saves.
constexpr rlim_t kDescriptorsNeeded = 16;

}  // namespace

DecoderClient::DecoderClient(const char* path) : path_(path) {}

DecoderClient::~DecoderClient() = default;

bool DecoderClient::Start(int flags) {
  // A decode in this process would need fewer descriptors, and no process: soft limits
  // below what the decoder's process needs are raised, as any program may raise them.
  RaiseSoftLimit(RLIMIT_NOFILE, kDescriptorsNeeded);
  // The input is this process's only until the decoder has its own copy of it.
  std::optional<InputFile> input;
  input.emplace();
  int error = 0;
  const InputOpening opening = input->Open(path_, &error);
  if (opening != InputOpening::kOpened) {
    ReportInputOpeningFailure(path_, opening, error);
    return false;
  }
  inputBytes_ = input->size();
  // This process keeps only what saving needs.
  ConfineFilesToCurrentDirectory();
  const double budget = DecodeBudgetSeconds(inputBytes_, -1);
  const auto decode = [&](int channel) { RunDecoder(*input, path_, flags, channel, budget); };
  bool started = child_.Start(decode);
  if (!started && errno == EAGAIN) {
    // A user at the soft limit of processes gets the one more that the decoder is.
    RaiseSoftLimit(RLIMIT_NPROC, RLIM_INFINITY);
    started = child_.Start(decode);
  }
  if (!started) {
    ReportError("cannot start a process to decode %s: %s", path_, std::strerror(errno));
    return false;
  }
  input.reset();
  EnterSandbox();
  payload_.reset(new (std::nothrow) unsigned char[kRecordPayloadMax]);
  waitingSince_ = child_.start();
  heard_.budget = budget;
  return true;
}

NextPage DecoderClient::Next(DecodedPicture* page) {
  // The page before is given back before the decoder is told to go on.
  *page = DecodedPicture();
  if (ended_) return NextPage::kEnd;
  if (handedOut_) {
    handedOut_ = false;
    const std::uint32_t taken = expected_.nextPage++;
    if (expected_.nextPage >= expected_.pageCount) {
      child_.Kill();
      ended_ = true;
      return NextPage::kEnd;
    }
    SendRecord(child_.channel(), RecordKind::kPageTaken, &taken, sizeof taken);
    // The time the page took here is none of the decoder's.
    waitingSince_ = Clock::now();
  }
  return Listen(page);
}

NextPage DecoderClient::Listen(DecodedPicture* page) {
  if (!payload_) return Fail("the decoder's reports found no memory");
  for (;;) {
    RecordKind kind{};
    UniqueFd fd;
    const ssize_t size = Receive(&kind, &fd);
    if (size == kTimedOut) return Fail("the decoder stopped responding");
    if (size == kChannelClosed) break;
    if (size < 0 && errno == EMFILE) {
      return Fail(
          "no file descriptor was left to receive its picture (Too many open files: see "
          "ulimit -n)");
    }
    if (size < 0 ||
        !ValidateRecord(kind, payload_.get(), static_cast<std::size_t>(size), expected_)) {
      return Fail("the decoder's answer made no sense");
    }
    switch (kind) {
      case RecordKind::kOutput:
      case RecordKind::kError:
        HoldText(kind, static_cast<std::size_t>(size));
        break;
      case RecordKind::kClaim:
        Claimed(*reinterpret_cast<const ClaimRecord*>(payload_.get()));
        break;
      case RecordKind::kForbiddenCall:
        if (size == sizeof(std::int32_t))
          std::memcpy(&heard_.forbiddenCall, payload_.get(), sizeof(std::int32_t));
        break;
      case RecordKind::kOutOfMemory:
        heard_.outOfMemory = true;
        break;
      case RecordKind::kNoPicture:
        child_.Kill();
        ReleaseText();
        ended_ = true;
        return NextPage::kFailed;
      case RecordKind::kPicture: {
        PictureRecord record;
        std::memcpy(&record, payload_.get(), sizeof record);
        return Take(record, fd.get(), page);
      }
      case RecordKind::kPages:
        std::memcpy(&expected_.pageCount, payload_.get(), sizeof expected_.pageCount);
        ReleaseText();
        break;
      case RecordKind::kPageFailed:
        child_.Kill();
        ReleaseText();
        ended_ = true;
        return NextPage::kPageFailed;
      default:
        return Fail("the decoder's answer made no sense");
    }
  }
  // The channel closes as the child ends; one that closed it and goes on is stopped.
  const ChildOutcome outcome = child_.Wait(true);
  ReportDecodeFailure(path_, DescribeEnd(outcome, heard_, child_.cpuSeconds()));
  ended_ = true;
  return NextPage::kFailed;
}

ssize_t DecoderClient::Receive(RecordKind* kind, UniqueFd* fd) {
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
    return ReceiveRecord(child_.channel(), kind, payload_.get(), kRecordPayloadMax, fd);
  }
}

void DecoderClient::Claimed(const ClaimRecord& claim) {
  heard_.budget = DecodeBudgetSeconds(inputBytes_, static_cast<double>(claim.width) * claim.height);
  const rlim_t seconds = static_cast<rlim_t>(std::ceil(heard_.budget));
  const rlimit time{seconds, seconds + 1};
  prlimit(child_.pid(), RLIMIT_CPU, &time, nullptr);
  const double available = MemoryAvailableBytes();
  if (available > 0) {
    LimitAddressSpace(child_.pid(), DecodeMemoryBytes(ClaimedPictureBytes(claim.width, claim.height,
                                                                          claim.bitsPerPixel),
                                                      UsableProcessors(), available));
  }
  // The decoder waits for the limits before it decodes a pixel.
  SendRecord(child_.channel(), RecordKind::kClaimHeard, nullptr, 0);
}

NextPage DecoderClient::Take(const PictureRecord& record, int file, DecodedPicture* page) {
  // A single picture is handed over as it lies in the decoder's memory file, the decoder
  // stopped first so that nothing can change the pixels; a page of several is copied or
  // sealed by the decoder, which lives on, and its memory file is sealed here against any
  // change before it is measured.
  const bool single = expected_.pageCount == 0;
  DecodedPicture picture;
  bool sensible = false;
  ReapedChild stopped;
  if (record.pixels == kPixelsInRecords) {
    sensible = ReceiveInline(record, &picture);
    if (single) stopped = child_.Stop();
  } else {
    if (single) stopped = child_.Stop();
    struct stat info {};
    sensible = file >= 0 &&
               (single || fcntl(file, F_ADD_SEALS,
                                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) &&
               fstat(file, &info) == 0 &&
               PixelsWithinFile(record, static_cast<std::uint64_t>(info.st_size));
    if (sensible) {
      MemoryMapping pixels =
          MapPixels(file, single ? static_cast<std::uint64_t>(info.st_size) : PixelBytes(record));
      sensible = !pixels || WrapPixels(record, std::move(pixels), &picture);
    }
  }
  if (!sensible) return Fail("the decoder's answer made no sense");
  ReleaseText();
  // No memory for the picture here is a page that could not be decoded, as it would be in
  // the decoder.
  if (!picture) {
    child_.Kill();
    ended_ = true;
    return NextPage::kPageFailed;
  }
  picture.KeepDecoder(std::move(stopped));
  *page = std::move(picture);
  handedOut_ = true;
  return NextPage::kPage;
}

bool DecoderClient::ReceiveInline(const PictureRecord& record, DecodedPicture* picture) {
  BitmapPtr bitmap(
      FreeImage_AllocateT(static_cast<FREE_IMAGE_TYPE>(record.type), static_cast<int>(record.width),
                          static_cast<int>(record.height), static_cast<int>(record.bitsPerPixel),
                          record.redMask, record.greenMask, record.blueMask));
  if (!bitmap) return true;
  if (FreeImage_GetPitch(bitmap.get()) != record.pitch) return false;
  auto* bits = static_cast<unsigned char*>(FreeImage_GetBits(bitmap.get()));
  const std::uint64_t bytes = PixelBytes(record);
  for (std::uint64_t done = 0; done < bytes;) {
    RecordKind kind{};
    UniqueFd fd;
    const ssize_t size = Receive(&kind, &fd);
    RecordExpectation pixels = expected_;
    pixels.pixelsLeft = bytes - done;
    if (size <= 0 ||
        !ValidateRecord(kind, payload_.get(), static_cast<std::size_t>(size), pixels)) {
      return false;
    }
    std::memcpy(bits + done, payload_.get(), static_cast<std::size_t>(size));
    done += static_cast<std::uint64_t>(size);
  }
  Describe(bitmap.get(), record);
  *picture = DecodedPicture(MemoryMapping(), std::move(bitmap));
  return true;
}

void DecoderClient::HoldText(RecordKind kind, std::size_t size) {
  held_.emplace_back(kind, std::string(reinterpret_cast<const char*>(payload_.get()), size));
  heldBytes_ += size;
  if (heldBytes_ > kMostHeldText) ReleaseText();
}

void DecoderClient::ReleaseText() {
  for (const auto& [kind, text] : held_) {
    // In the order the decoder printed them, where both streams go to one file too.
    if (kind == RecordKind::kError) std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), kind == RecordKind::kOutput ? stdout : stderr);
  }
  held_.clear();
  heldBytes_ = 0;
}

NextPage DecoderClient::Fail(const char* what) {
  child_.Kill();
  ReportDecodeFailure(path_, what);
  ended_ = true;
  return NextPage::kFailed;
}

ChildOutcome RunConfined(int (*check)(int fd), int fd) {
  ChildProcess child;
  if (!child.Start([&](int channel) {
        const int keep[] = {fd, channel};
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
