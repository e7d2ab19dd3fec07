#include "jail/client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <system_error>
#include <thread>
#include <utility>

#include "imaging/diagnostics.h"
#include "input/document.h"
#include "jail/budget.h"
#include "jail/confinement.h"
#include "jail/decoder.h"
#include "jail/decoder_memory.h"
#include "jail/jpeg_scans.h"
#include "jail/received_picture.h"
#include "system/machine.h"
#include "system/processors.h"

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

DecoderClient::DecoderClient(const char* path, const char* outputDirectory, DecodeTime time)
    : path_(path), outputDirectory_(outputDirectory), time_(time) {}

DecoderClient::~DecoderClient() {
  if (givingBack_.joinable()) givingBack_.join();
}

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
  // The decoder's word on a JPEG's components is believed only of an input that is one.
  if (BeginsAsJpeg(*input)) expected_.mostBufferedComponents = kJpegMostComponents;
  // This process keeps only what saving needs.
  ConfineFilesToDirectory(outputDirectory_);
  const double budget = DecodeBudgetSeconds(inputBytes_, -1, time_);
  // The claim sets the budget later, which the decoder's hard limit leaves room to raise to
  // what the input's size can justify: a process may raise its soft limit, not its hard one.
  const double most = MostDecodeBudgetSeconds(inputBytes_, time_);
  const auto decode = [&](int channel) { RunDecoder(*input, path_, flags, channel, budget, most); };
  // Found once, here, for both processes: the decoder would find them as it starts.
  FindLibraryAllocation();
  bool started = child_.Start(decode);
  if (!started && errno == EAGAIN) {
    // A user at the soft limit of processes gets the one more that the decoder is.
    RaiseSoftLimit(RLIMIT_NPROC, RLIM_INFINITY);
    started = child_.Start(decode);
  }
  if (!started && errno == EAGAIN) {
    ReportError(
        "cannot start a process to decode %s: the limit of processes is reached (%s: see "
        "ulimit -u)",
        path_, std::strerror(errno));
    return false;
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
  expected_.rowsAsked = followRows_;
  // The decoder limits its address space to the memory there is (ConfineDecoder).
  const double available = MemoryAvailableBytes();
  if (available > 0 && available < 0x1p63) {
    expected_.mostPixelBytes = static_cast<std::uint64_t>(available);
  }
  return true;
}

NextPage DecoderClient::Next(DecodedPicture* page) {
  // The page before is given back before the decoder is told to go on. The last is given
  // back beside what the run does next, its save, as nothing waits for it: unmapping the
  // pixels and ending the decoder cost milliseconds, which this object's end waits for.
  if (handedOut_ && expected_.answered && !givingBack_.joinable()) {
    // The thread takes no signals: they stay with the run, which holds off the ending ones
    // while it names its result.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      givingBack_ = std::thread([last = std::move(*page)]() mutable { last = DecodedPicture(); });
    } catch (const std::system_error&) {
      // Given back here, without a thread.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  *page = DecodedPicture();
  if (ended_) return NextPage::kEnd;
  if (handedOut_) {
    handedOut_ = false;
    const std::uint32_t taken = expected_.nextPage - 1;
    if (expected_.answered) {
      child_.Kill();
      ended_ = true;
      return NextPage::kEnd;
    }
    if (!Tell(RecordKind::kPageTaken, &taken, sizeof taken)) {
      return Fail("the decoder's answer made no sense");
    }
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
    RecordMeaning meaning{};
    const ssize_t size = ReceiveValidated(&kind, &fd, &meaning);
    if (size == kTimedOut) return Fail("the decoder stopped responding");
    if (size == kChannelClosed) break;
    if (size < 0 && errno == EMFILE) {
      return Fail(
          "no file descriptor was left to receive its picture (Too many open files: see "
          "ulimit -n)");
    }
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
        if (!Claimed(claim)) return Fail("the decoder's answer made no sense");
        break;
      }
      case RecordMeaning::kForbiddenCall:
        std::memcpy(&heard_.forbiddenCall, payload_.get(), sizeof(std::int32_t));
        break;
      case RecordMeaning::kOutOfMemory:
        heard_.outOfMemory = true;
        break;
      case RecordMeaning::kNoPicture:
        return EndWith(NextPage::kFailed);
      case RecordMeaning::kPictureInFile:
      case RecordMeaning::kPictureInRecords: {
        PictureRecord record;
        std::memcpy(&record, payload_.get(), sizeof record);
        return Take(record, fd.get(), page);
      }
      case RecordMeaning::kPages:
        ReleaseText();
        break;
      case RecordMeaning::kPictureStarted:
      case RecordMeaning::kRowsFilled:
        // Checked as they came (rowsFilled); the picture is taken whole, as its kPicture.
        break;
      case RecordMeaning::kPageFailed:
        return EndWith(NextPage::kPageFailed);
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

ssize_t DecoderClient::Receive(RecordKind* kind, UniqueFd* fd, int* descriptors) {
  for (;;) {
    const auto deadline =
        waitingSince_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(heard_.budget * time_.realTimePerBudget));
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

ssize_t DecoderClient::ReceiveValidated(RecordKind* kind, UniqueFd* fd, RecordMeaning* meaning) {
  int descriptors = 0;
  const ssize_t size = Receive(kind, fd, &descriptors);
  if (size < 0) return size;
  const ReceivedFiles files =
      SealAndMeasure(fd->get(), descriptors, expected_.pageCount == 0 ? kPictureSeals : kPageSeals);
  const ValidatedRecord validated =
      ValidateRecord(*kind, payload_.get(), static_cast<std::size_t>(size), files, expected_);
  *meaning = validated.meaning;
  expected_ = validated.next;
  return size;
}

bool DecoderClient::Claimed(const ClaimRecord& claim) {
  heard_.budget =
      DecodeBudgetSeconds(inputBytes_, static_cast<double>(claim.width) * claim.height, time_);
  const rlim_t seconds = static_cast<rlim_t>(std::ceil(heard_.budget));
  const rlimit time{seconds, seconds + 1};
  rlimit inForce{};
  if (prlimit(child_.pid(), RLIMIT_CPU, &time, nullptr) != 0 &&
      prlimit(child_.pid(), RLIMIT_CPU, nullptr, &inForce) == 0) {
    // The limit stays as it was (a hard limit set lower by someone else): that is the budget.
    heard_.budget = std::min(heard_.budget, static_cast<double>(inForce.rlim_cur));
  }
  const double available = MemoryAvailableBytes();
  if (available > 0) {
    const double most =
        DecodeMemoryBytes(ClaimedPictureBytes(claim.width, claim.height, claim.bitsPerPixel),
                          JpegCoefficientBytes(claim.width, claim.height, claim.bufferedComponents),
                          UsableProcessors(), available);
    if (LimitAddressSpace(child_.pid(), most) && most < 0x1p63) {
      expected_.mostPixelBytes =
          std::min(expected_.mostPixelBytes, static_cast<std::uint64_t>(most));
    }
  }
  // The decoder waits for the limits before it decodes a pixel.
  const std::uint32_t tellRows = kTellRows;
  if (!(followRows_ ? Tell(RecordKind::kClaimHeard, &tellRows, sizeof tellRows)
                    : Tell(RecordKind::kClaimHeard, nullptr, 0))) {
    return false;
  }
  if (claimHeard_ != nullptr) claimHeard_(claimContext_, claim.width, claim.height);
  return true;
}

bool DecoderClient::Tell(RecordKind kind, const void* payload, std::size_t size) {
  // A decoder that ended cannot take it: what became of it is heard next.
  return SendRecord(child_.channel(), kind, payload, size, -1, MSG_DONTWAIT) ||
         (errno != EAGAIN && errno != EWOULDBLOCK);
}

NextPage DecoderClient::Take(const PictureRecord& record, int file, DecodedPicture* page) {
  // A single picture is handed over as it lies in the decoder's memory file, the decoder
  // stopped first so that nothing can change the pixels; a page of several is copied by the
  // decoder, which lives on. Either file was sealed as it came, before it was measured.
  const bool single = expected_.pageCount == 0;
  DecodedPicture picture;
  bool sensible = true;
  ReapedChild stopped;
  if (record.pixels == kPixelsInRecords) {
    sensible = ReceiveInline(record, &picture);
    if (single) stopped = child_.Stop();
  } else {
    if (single) stopped = child_.Stop();
    const unsigned char* bits = nullptr;
    MemoryMapping pixels = MapPixels(file, record.offset, PixelBytes(record), &bits);
    sensible = !pixels || WrapPixels(record, std::move(pixels), bits, &picture);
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
  const std::uint64_t bytes = PixelBytes(record);
  if (bytes > SIZE_MAX) return true;
  GrowingMapping pixels;
  for (std::uint64_t done = 0; done < bytes;) {
    RecordKind kind{};
    UniqueFd fd;
    RecordMeaning meaning{};
    const ssize_t size = ReceiveValidated(&kind, &fd, &meaning);
    if (size <= 0 || meaning != RecordMeaning::kPixels) return false;
    const auto piece = static_cast<std::size_t>(size);
    if (!pixels.Reserve(static_cast<std::size_t>(done) + piece, static_cast<std::size_t>(bytes))) {
      return true;
    }
    std::memcpy(pixels.data() + done, payload_.get(), piece);
    done += piece;
  }
  const unsigned char* bits = pixels.data();
  return WrapPixels(record, pixels.Take(), bits, picture);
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

NextPage DecoderClient::EndWith(NextPage end) {
  child_.Kill();
  ReleaseText();
  ended_ = true;
  return end;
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
