#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "driver/driver.h"

namespace {

// Runs check in a child process after EnterSandbox; the child's exit status is the number
// of the first expectation that failed, 0 when all held.
int InSandbox(int (*check)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    EnterSandbox();
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(EnterSandbox, ForbidsProgramsProcessesAndSockets) {
  const int failed = InSandbox([] {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    char* const envp[] = {nullptr};
    if (execve("/bin/true", argv, envp) != -1 || errno != EPERM) return 1;
    if (socket(AF_INET, SOCK_STREAM, 0) != -1 || errno != EPERM) return 2;
    if (socket(AF_UNIX, SOCK_DGRAM, 0) != -1 || errno != EPERM) return 3;
#if !defined(__SANITIZE_ADDRESS__)  // the leak checker's tracer needs clone and ptrace
    if (fork() != -1 || errno != EPERM) return 4;
#endif
    return 0;
  });
  EXPECT_EQ(failed, 0) << "expectation " << failed << " failed inside the sandbox";
}

TEST(EnterSandbox, LeavesFilesAndThreads) {
  const int failed = InSandbox([] {
    char name[] = "/tmp/lumivane-sandbox-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return 1;
    if (write(fd, "x", 1) != 1 || fsync(fd) != 0 || close(fd) != 0) return 2;
    std::string moved = std::string(name) + ".moved";
    if (rename(name, moved.c_str()) != 0 || unlink(moved.c_str()) != 0) return 3;
    bool ran = false;
    std::thread([&] { ran = true; }).join();
    return ran ? 0 : 4;
  });
  EXPECT_EQ(failed, 0) << "expectation " << failed << " failed inside the sandbox";
}

}  // namespace
