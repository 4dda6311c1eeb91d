#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "model/utf8.h"
#include "platform/file_chooser.h"

extern char** environ;

namespace vexa {

namespace {

// No path is this long; a chooser that says more is not answering with one.
constexpr std::size_t ANSWER_LIMIT = 65536;

}  // namespace

Result<std::optional<std::string>> choose_file(std::string_view prompt,
                                               const std::string& chooser) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return fail(std::string("Could not open the file chooser: ") + std::strerror(errno));
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::string program = chooser;
  std::string mode = "--file-selection";
  std::string title = "--title=" + std::string(prompt);
  std::vector<char*> argv = {program.data(), mode.data(), title.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error == ENOENT || error == EACCES) return fail(NO_FILE_CHOOSER);
  if (error != 0)
    return fail(std::string("Could not open the file chooser: ") + std::strerror(error));
  write_end.reset();

  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > ANSWER_LIMIT) break;  // no need to read on
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  read_end.reset();  // a chooser still writing gets EPIPE and ends
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("File chooser failed: ") + std::strerror(errno));
  }
  // Whatever the chooser made of the pipe closed on it.
  if (out.size() > ANSWER_LIMIT) return fail("The file chooser's answer is too long for a path");
  if (!WIFEXITED(status)) return fail("File chooser failed");
  // The chooser's own convention: 1 is a cancel, and the spawn of a missing
  // program by a shell-less exec ends as 127.
  if (WEXITSTATUS(status) == 1) return std::optional<std::string>();
  if (WEXITSTATUS(status) == 127) return fail(NO_FILE_CHOOSER);
  if (WEXITSTATUS(status) != 0) return fail("File chooser failed");
  if (utf8_error(out)) return fail("The file path is not valid UTF-8");
  // A NUL would end the path early when it is opened, naming another file.
  if (out.find('\0') != std::string::npos) return fail("The file path holds a NUL character");
  // The chooser ends its answer with one line feed; anything else belongs to
  // the path.
  if (out.ends_with('\n')) out.pop_back();
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace vexa
