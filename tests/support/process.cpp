/*
 * Runs a program in a forked child and collects its output and error text through pipes. The
 * parent reads until the pipes it watches reach end of file, then waits for the child and records
 * its exit status or signal.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vexa::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          StdoutMode stdout_mode) {
  int out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the program; the copies made by dup2 stay open.
  // A failure here returns a result with neither exit status nor signal.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into `argv_text`, which must not change before execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Closed before the fork, so even the child's first write finds no reader.
  if (stdout_mode == StdoutMode::ReaderGone) ::close(out[0]);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with default signal handling, as from a shell.
    std::signal(SIGPIPE, SIG_DFL);
    switch (stdout_mode) {
      case StdoutMode::Capture:
      case StdoutMode::ReaderGone:
        ::dup2(out[1], STDOUT_FILENO);
        break;
      case StdoutMode::Closed:
        ::close(STDOUT_FILENO);
        break;
      case StdoutMode::Full: {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        break;
      }
    }
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; if kept open, they would hold off end of file and
  // the loop below would never finish.
  ProcessResult result;
  // Both pipes are read together so a child filling one never blocks.
  pollfd fds[2] = {{stdout_mode == StdoutMode::ReaderGone ? -1 : out[0], POLLIN, 0},
                   {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // poll skips a negative descriptor, so with the reader gone just the error pipe counts.
  int open_count = fds[0].fd < 0 ? 1 : 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets `revents`; the read then returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be executed shows up here as status 127.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vexa::test
