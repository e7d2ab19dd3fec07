#ifndef LUMIVANE_SYSTEM_OWNED_RESOURCES_H
#define LUMIVANE_SYSTEM_OWNED_RESOURCES_H

#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <utility>

// A file descriptor, closed when its owner goes. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A memory mapping of size bytes at data, unmapped when its owner goes.
class MemoryMapping {
 public:
  MemoryMapping() = default;
  MemoryMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  ~MemoryMapping() { Reset(); }
  MemoryMapping(MemoryMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MemoryMapping& operator=(MemoryMapping&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MemoryMapping(const MemoryMapping&) = delete;
  MemoryMapping& operator=(const MemoryMapping&) = delete;

  unsigned char* data() const { return static_cast<unsigned char*>(data_); }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Forgets the mapping without unmapping it, for one that has been moved by mremap.
  void Release() {
    data_ = nullptr;
    size_ = 0;
  }
  void Reset() {
    if (data_ != nullptr) munmap(data_, size_);
    Release();
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A child process that has been told to end, reaped when its owner goes. -1 means none.
class ReapedChild {
 public:
  ReapedChild() = default;
  explicit ReapedChild(pid_t pid) : pid_(pid) {}
  ~ReapedChild() {
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ReapedChild(ReapedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ReapedChild& operator=(ReapedChild&& other) noexcept {
    if (this != &other) {
      ReapedChild gone(std::exchange(pid_, other.pid_));
      other.pid_ = -1;
    }
    return *this;
  }
  ReapedChild(const ReapedChild&) = delete;
  ReapedChild& operator=(const ReapedChild&) = delete;

 private:
  pid_t pid_ = -1;
};

#endif
