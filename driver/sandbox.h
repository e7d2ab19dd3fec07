#ifndef LUMIVANE_DRIVER_SANDBOX_H
#define LUMIVANE_DRIVER_SANDBOX_H

// Forbids the process, for the rest of its life, what a run never needs and a decoder taken
// over by a crafted picture would: running programs, making processes (threads remain),
// network sockets, io_uring, tracing other processes, changing the system. Sets
// no_new_privs. Does nothing where the kernel offers no seccomp.
void EnterSandbox();

#endif
