#ifndef LUMIVANE_JAIL_CHILD_PROCESS_H
#define LUMIVANE_JAIL_CHILD_PROCESS_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "system/owned_resources.h"

// What became of a child process.
struct ChildOutcome {
  int status = -1;         // the exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it
  int forbiddenCall = -1;  // the system call the filter stopped, if it did
};

// A child process and the parent's end of its channel. Killed and reaped at the latest
// when its owner goes.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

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

#endif
