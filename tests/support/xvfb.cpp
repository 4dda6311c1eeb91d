/*
 * Starts an Xvfb child process and ties its life to a movable handle. The child reports its
 * display number through a pipe; start() waits for the full line, then sets DISPLAY for the whole
 * test process, and the destructor stops the server and removes the variable.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vexa::test {

namespace {

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<Xvfb> Xvfb::start() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server writes its display number to this descriptor once it listens.
    ::dup2(ready[1], 3);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd fd{ready[0], POLLIN, 0};
  while (number.empty() || number.back() != '\n') {
    char chunk[16];
    // The ten seconds apply to each wait; a timeout, error or early exit leaves the line without
    // its newline, and the check below then stops the child.
    if (::poll(&fd, 1, 10000) <= 0) break;
    const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
    if (got <= 0) break;
    number.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (number.empty() || number.back() != '\n') {
    stop(pid);
    return std::nullopt;
  }
  number.pop_back();
  Xvfb server(pid, ":" + number);
  ::setenv("DISPLAY", server.display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  return server;
}

// The moved-from handle keeps -1, so its destructor leaves the server and DISPLAY alone.
Xvfb::Xvfb(Xvfb&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  stop(pid_);
  ::unsetenv("DISPLAY");
}

}  // namespace vexa::test
