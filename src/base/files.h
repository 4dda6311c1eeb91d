// Local files: opened for reading only when they are regular files, and
// replaced whole: written beside the target, flushed to disk, then renamed
// over it, so a crash or a full disk leaves the old file in place.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"

namespace vexa {

// Closes its descriptor once, when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// `path` opened read-only, only when it names a regular file. Nothing else is
// ever opened, not even for a moment: a pipe would wait for a writer, and a
// device's driver acts on an open (a serial port raises its modem lines).
// What is checked is what is opened, so a path swapped for a device during
// the call does not open it. The error is the system's reason, or "Not a
// regular file (named pipe)" and the like; a path holding a NUL, which would
// name another file, is refused.
Result<FileDescriptor> open_regular_file(const std::string& path);

// Creates the parent folders, then replaces `path` with `bytes` (mode 0666
// less the umask). Fails with "Could not create …" or "Could not write …".
Status write_file_atomically(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes);

}  // namespace vexa
