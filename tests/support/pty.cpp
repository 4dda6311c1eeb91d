#include "support/pty.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexa::sim {

PtyEnds open_raw_pty(bool nonblocking_master) {
  PtyEnds ends;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&ends.master, &ends.slave, nullptr, &raw, nullptr) != 0) {
    std::perror("openpty");
    std::abort();
  }
  char name[128];
  if (::ptsname_r(ends.master, name, sizeof name) != 0) std::abort();
  ends.path = name;
  if (nonblocking_master) {
    ::fcntl(ends.master, F_SETFL, ::fcntl(ends.master, F_GETFL) | O_NONBLOCK);
  }
  return ends;
}

PlainPortHolder::PlainPortHolder(const std::string& path, std::optional<uid_t> uid) {
  // The child reports a failure on this pipe; its closing at exec means the
  // holder is in place.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // Only the port and the pipe go on: the test's own descriptors (its ptys
    // among them) would make this a holder of those too.
    constexpr int PORT = 200, READY = 201;
    int failure = 0;
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      failure = errno;
    } else if (const int port = ::open(path.c_str(), O_RDWR | O_NOCTTY);
               port < 0 || ::dup2(port, PORT) < 0 || ::dup3(ready[1], READY, O_CLOEXEC) < 0) {
      failure = errno;
    } else {
      ::close_range(3, PORT - 1, 0);
      ::close_range(READY + 1, ~0U, 0);
      ready[1] = READY;
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      failure = errno;
    }
    (void)!::write(ready[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(ready[1]);
  int failure = 0;
  const ssize_t n = ::read(ready[0], &failure, sizeof failure);
  ::close(ready[0]);
  if (n != 0) {
    std::fprintf(stderr, "the port holder could not start: %s\n", std::strerror(failure));
    std::abort();
  }
}

PlainPortHolder::~PlainPortHolder() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace vexa::sim
