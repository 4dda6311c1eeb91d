/*
 * Replaces a file by writing a temporary beside it and renaming that over the target once write,
 * flush and close have all succeeded. One error variable carries the first failure past the
 * remaining steps. A failure after the temporary is opened also removes it.
 */
#include "base/files.h"

#include <fcntl.h>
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

}  // namespace

Status write_file_atomically(const std::filesystem::path& path,
                             std::span<const unsigned char> bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("Could not create " + folder.string() + ": " + ec.message());
  }

  std::filesystem::path temp = path;
  // The process id and the counter keep concurrent writers on different temporaries, while O_EXCL
  // refuses a name that already exists.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_serial++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Could not write " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO ends the loop with a real error.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return fail("Could not write " + path.string() + ": " + std::strerror(error));
  }
  return {};
}

}  // namespace vexa
