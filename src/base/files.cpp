/*
 * Opens regular files for reading and replaces files whole, handing failures back as Error values
 * built from the system's reason. Opening takes two steps with the type check between them: a
 * handle that only names the file, then a real open through that handle. Writing goes to a
 * temporary sibling, and the first error met on the way decides whether that sibling is renamed
 * over the target or removed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace vexa {
namespace {

std::atomic<unsigned> temp_serial{0};

Error not_a_regular_file(mode_t mode) {
  const char* kind = "special file";
  if (S_ISDIR(mode))
    kind = "directory";
  else if (S_ISFIFO(mode))
    kind = "named pipe";
  else if (S_ISCHR(mode))
    kind = "character device";
  else if (S_ISBLK(mode))
    kind = "block device";
  else if (S_ISSOCK(mode))
    kind = "socket";
  return Error(std::string("Not a regular file (") + kind + ")");
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<FileDescriptor> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("The path holds a NUL character");
  // O_PATH names the file without opening it, so no driver sees an open; the
  // file it names is then opened through that descriptor, never the path
  // again, once it is known to be a regular file.
  const FileDescriptor named(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!named) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(named.get(), &info) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(not_a_regular_file(info.st_mode));
  // The /proc link leads to the file `named` holds, so `named` must stay open until the second
  // open has returned.
  const std::string same_file = "/proc/self/fd/" + std::to_string(named.get());
  FileDescriptor file(::open(same_file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(std::strerror(errno));
  return file;
}

Status write_file_atomically(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("Could not create " + folder.string() + ": " + ec.message());
  }

  std::filesystem::path temp = path;
  // The pid keeps processes apart and the serial keeps calls within one apart: the third call in
  // process 4711 writes to ".tmp-4711-2". O_EXCL makes the open fail if that name already exists.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_serial++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Could not write " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands for it; carrying on instead could loop
      // forever.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed on failure too, but an earlier error is kept because it is the cause
  // to report.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return fail("Could not write " + path.string() + ": " + std::strerror(error));
  }
  return {};
}

}  // namespace vexa
