#include "support/fifo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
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

bool opened_for_reading(const std::filesystem::path& fifo, const std::function<void()>& body) {
  using namespace std::chrono_literals;
  std::atomic<pid_t> writer_thread{0};
  std::promise<void> released;
  std::future<void> writer_released = released.get_future();
  std::thread writer([&] {
    writer_thread = ::gettid();
    // Blocks until a reader comes.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    released.set_value();
  });
  // The writer is waiting once the kernel shows it inside openat (257).
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (writer_thread == 0) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(writer_thread.load()) + "/syscall");
    std::string number;
    if (in >> number && number == "257") break;
  }
  body();
  const bool opened = writer_released.wait_for(200ms) == std::future_status::ready;
  // Our own reader ends the writer's wait when nothing else did.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  return opened;
}

}  // namespace vexa::test
