#include "support/crowd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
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
  // Standard streams on /dev/null, then the kinds in turn; nothing else of
  // this process goes along.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int d = 0; d < descriptors; ++d)
    posix_spawn_file_actions_adddup2(&actions, d < 3 ? kinds[0] : kinds[(d - 3) % KINDS], d);
  posix_spawn_file_actions_addclosefrom_np(&actions, descriptors);
  // A spawn shares this process's memory until its exec instead of copying
  // it, which a fork of a sanitizer build takes long over. Should this
  // process die without ending them, they end by themselves.
  char program[] = "/bin/sleep", seconds[] = "300";
  char* argv[] = {program, seconds, nullptr};
  char* envp[] = {nullptr};
  pids_.reserve(static_cast<std::size_t>(processes));
  for (int i = 0; i < processes; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, &actions, nullptr, argv, envp) != 0) std::abort();
    pids_.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : kinds) ::close(fd);
}

ProcessCrowd::~ProcessCrowd() {
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

}  // namespace vexa::test
