#include "support/crowd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace vexa::test {

namespace {

constexpr int KINDS = 7;
// Above every descriptor a child copies into, so none is overwritten before
// it is copied.
constexpr int SOURCES = 256;

// One descriptor of each kind for the children to copy, at SOURCES and up.
std::vector<int> descriptor_kinds() {
  int pipe_ends[2], sockets[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    std::abort();
  const int opened[KINDS] = {::open("/dev/null", O_RDWR | O_CLOEXEC),
                             pipe_ends[0],
                             pipe_ends[1],
                             sockets[0],
                             sockets[1],
                             ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC),
                             ::eventfd(0, EFD_CLOEXEC)};
  std::vector<int> kinds;
  for (int fd : opened) {
    if (fd < 0) std::abort();
    kinds.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, SOURCES));
    ::close(fd);
    if (kinds.back() < 0) std::abort();
  }
  return kinds;
}

}  // namespace

ProcessCrowd::ProcessCrowd(int processes, int descriptors) {
  if (descriptors < 8 || descriptors > SOURCES) std::abort();
  const std::vector<int> kinds = descriptor_kinds();
  // Standard streams on /dev/null, then the kinds in turn.
  std::vector<int> mix{kinds[0], kinds[0], kinds[0]};
  for (int i = 0; static_cast<int>(mix.size()) < descriptors; ++i) mix.push_back(kinds[i % KINDS]);
  const pid_t parent = ::getpid();
  pids_.reserve(static_cast<std::size_t>(processes));
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      // Only async-signal-safe calls: the parent may have threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (std::size_t d = 0; d < mix.size(); ++d)
        if (::dup2(mix[d], static_cast<int>(d)) < 0) ::_exit(1);
      ::close_range(static_cast<unsigned>(mix.size()), ~0U, 0);
      for (;;) ::pause();
    }
    pids_.push_back(pid);
  }
  for (int fd : kinds) ::close(fd);
}

ProcessCrowd::~ProcessCrowd() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

}  // namespace vexa::test
