#include "support/fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

namespace vexa::test {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
}

bool ends_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                 const std::function<void()>& body) {
  std::future<void> done = std::async(std::launch::async, body);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A writer that comes and goes ends a reader's open() and, by the end of
  // file it leaves, its read() too.
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  done.get();
  return false;
}

}  // namespace vexa::test
