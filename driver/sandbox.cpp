#include <errno.h>
#include <sched.h>
#include <seccomp.h>

#include "driver/sandbox.h"

namespace {

// What a run never does and a taken-over decoder would want: run programs, make
// processes, reach a network, inspect other processes, or change the system. A short deny
// list, so that every decoder, the save and the rename keep what they need.
// AddressSanitizer's leak check, at the end of a sanitizer build's run, stops the process
// with a tracer that it clones and that attaches by ptrace: those builds keep both.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepTracing = true;
#else
constexpr bool kKeepTracing = false;
#endif

constexpr int kDenied[] = {
    SCMP_SYS(execve),
    SCMP_SYS(execveat),
    SCMP_SYS(fork),
    SCMP_SYS(vfork),
    SCMP_SYS(socket),
    SCMP_SYS(socketpair),
    SCMP_SYS(connect),
    SCMP_SYS(bind),
    SCMP_SYS(listen),
    SCMP_SYS(accept),
    SCMP_SYS(accept4),
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(bpf),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(keyctl),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(chroot),
    SCMP_SYS(setns),
    SCMP_SYS(unshare),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(reboot),
    SCMP_SYS(swapon),
    SCMP_SYS(swapoff),
    // io_uring performs calls on the process's behalf that no filter sees, sockets among them.
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(io_uring_enter),
    SCMP_SYS(io_uring_register),
};

}  // namespace

void EnterSandbox() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return;
  bool complete = true;
  for (int call : kDenied) {
    complete = complete && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
  }
  // Threads, which some decoders start, stay possible; new processes do not. clone3 hides
  // its flags from the filter, so it reports itself missing and the C library falls back
  // to clone.
  if (!kKeepTracing) {
    const scmp_arg_cmp threadsOnly = {0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
    complete =
        complete && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, threadsOnly) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  }
  // seccomp_load also sets no_new_privs. Without seccomp in the kernel the run goes on
  // unconfined, as it would have anyway.
  if (complete) seccomp_load(filter);
  seccomp_release(filter);
}
