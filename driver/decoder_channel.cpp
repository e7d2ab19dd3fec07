/*
 * Sends and receives one record as one message on a socket: a 32-bit kind word, then the payload,
 * with a file descriptor alongside if needed. Both directions gather or scatter the two parts
 * through an iovec, so the payload is never copied to join it to its kind. The socket must keep
 * message boundaries, since no length is sent and the size of the message gives that of the
 * payload.
 */
#include "driver/decoder_channel.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

bool SendRecord(int channel, RecordKind kind, const void* payload, std::size_t size, int fd) {
  if (size > kRecordPayloadMax) return false;
  std::uint32_t kindWord = static_cast<std::uint32_t>(kind);
  iovec parts[2] = {{&kindWord, sizeof kindWord}, {const_cast<void*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    // With MSG_NOSIGNAL a peer that has gone makes this fail with EPIPE instead of raising
    // SIGPIPE.
    sent = sendmsg(channel, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof kindWord + size);
}

ssize_t ReceiveRecord(int channel, RecordKind* kind, unsigned char* payload, std::size_t capacity,
                      UniqueFd* fd, int flags, int* descriptors) {
  std::uint32_t kindWord = 0;
  iovec parts[2] = {{&kindWord, sizeof kindWord}, {payload, capacity}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // Room for four descriptors; when more come the kernel sets MSG_CTRUNC and the record is refused
  // below.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  // A peer that ended with records of ours unread resets the connection: the kernel says
  // so once, ahead of the records the peer sent before it ended, which are read after it.
  bool reset = false;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | flags);
    if (got < 0 && errno == ECONNRESET && !reset) {
      reset = true;
      // Makes the loop read once more; a second reset ends it and counts as closed.
      errno = EINTR;
    }
  } while (got < 0 && errno == EINTR);
  // Even a record without payload carries its kind word, so 0 bytes can only mean the end.
  if (got == 0 || (got < 0 && errno == ECONNRESET)) return kChannelClosed;
  if (got < 0) return -1;
  // Every descriptor that came is owned here, the first kept, any others closed.
  fd->Reset();
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t inHeader = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < inHeader; ++i) {
      ++count;
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      if (!*fd) {
        fd->Reset(received);
      } else {
        close(received);
      }
    }
  }
  if (descriptors != nullptr) *descriptors = count;
  // Tested only after the descriptors are taken over, so that a refused record leaks none.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      got < static_cast<ssize_t>(sizeof kindWord)) {
    return -1;
  }
  *kind = static_cast<RecordKind>(kindWord);
  // A message of 8 bytes gives 4; a kind alone gives 0, which is no error.
  return got - static_cast<ssize_t>(sizeof kindWord);
}
