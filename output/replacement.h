#ifndef LUMIVANE_OUTPUT_REPLACEMENT_H
#define LUMIVANE_OUTPUT_REPLACEMENT_H

#include <limits.h>
#include <signal.h>

#include <string>

// The directory that holds the file outputName names, where its temporary file is made:
// the name up to its last '/' ("/" for a file at the root), "." for a name without one.
std::string DirectoryOf(const char* outputName);

// The descriptor of this process that outputName leads to, by its name (/dev/fd/N,
// /proc/self/fd/N) or through symbolic links to one (/dev/stdout, /dev/stderr), or -1. Such
// a name is one of the process's streams, whatever file that stream is: it is written to,
// never replaced (which, for /dev/stdout, would put a regular file in /dev).
int OwnDescriptorNamed(const char* outputName);

// Where the result named outputName goes, looked at before anything is decoded. A name that
// leads to one of this process's descriptors (OwnDescriptorNamed) is written to through a
// copy of that descriptor, as the shell's redirection opened it. A name that
// leads, through any symbolic links, to a device, a FIFO or a socket is written in place and
// never replaced: *descriptor is then that file, opened for writing (for a FIFO, once a
// reader has opened it), and the caller's. A regular file, a name that leads to one, a name
// that leads nowhere yet and one that cannot be looked at are replaced by the save as ever:
// *descriptor is -1. Returns 0, or the errno value that stops the save before it starts:
// EISDIR for a directory, or why the device could not be opened. A file that was a device
// when looked at and is a regular file once opened is left untouched and replaced.
int OpenOutputInPlace(const char* outputName, int* descriptor);

// The file a save writes, from its creation until it replaces the output or is dropped.
// Where the file system offers it (ext4, tmpfs, xfs, btrfs, ...) it is an unnamed file in
// the output's directory, named only once complete, so that not even SIGKILL or a power
// cut during the write leaves anything behind. Elsewhere it is a new file beside the
// output. Whenever it has a name, the destructor and every signal that ends the process
// remove it.
class TemporaryFile {
 public:
  explicit TemporaryFile(const char* outputName);

  // A file in memory whose bytes ReplaceOutput copies to the descriptor destination, which
  // stays the caller's: for a result on standard output, which cannot be written in place
  // nor checked once written. outputName only names it.
  TemporaryFile(const char* outputName, int destination);

  ~TemporaryFile();

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // The file, open for reading and writing; -1 when it could not be created.
  int descriptor() const { return fd_; }
  // Why it could not be created (an errno value).
  int error() const { return error_; }

  // With every byte written: puts the file on the disk, gives it a name if it has none
  // and renames it over the output, durably. Returns 0, or the errno value of the step
  // that failed, the output then left as it was: EEXIST where the name has come to lead to
  // something other than a regular file (a device, a FIFO) since OpenOutputInPlace looked,
  // EISDIR to a directory. A file for a destination descriptor is copied to it whole
  // instead; a failure there may leave part of it written.
  int ReplaceOutput();

 private:
  // Handles the ending signals still at their default action; one the caller chose to
  // ignore (nohup) stays ignored, and a handler of the caller's (a sanitizer's) stays.
  void InstallHandlers();

  // Calls make with new names beside the output, each unique to this run with high
  // probability, until one is not taken; the name that served becomes the file's, to be
  // removed by a signal. Returns what make returned: not negative, or -1 with errno set.
  // Called with the ending signals blocked.
  template <typename Make>
  int UnderFreshName(Make make);

  // Links the unnamed file to a temporary name: through the descriptor itself, which older
  // kernels allow only with CAP_DAC_READ_SEARCH; else through /proc; else, where neither
  // is allowed (no /proc in a confined process), by copying it into a new named file.
  int GiveName();

  // ReplaceOutput for a destination descriptor.
  int CopyToDestination();

  // The name is gone, by rename or unlink: nothing for a signal to remove any more.
  void Forget();

  void Drop();

  const sigset_t endingSignals_;
  char output_[PATH_MAX] = {};
  char directory_[PATH_MAX] = {};
  char name_[PATH_MAX] = {};
  int fd_ = -1;
  int error_ = 0;
  int destination_ = -1;
  struct sigaction previous_[NSIG] {};
  bool installed_[NSIG] = {};
};

#endif
