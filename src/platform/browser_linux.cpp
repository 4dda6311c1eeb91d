#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/thread.h"
#include "platform/browser.h"

extern char** environ;

namespace vexa {

Status open_in_browser(std::string_view url, const std::string& opener) {
  if (!is_web_url(url)) return fail("Only http and https addresses are opened");
  std::string address(url);
  std::string program = opener;
  // The address is one argument of its own; "--" is not needed as it starts
  // with its scheme, never with "-".
  std::vector<char*> argv = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return fail("Could not start " + opener + ": " + std::strerror(error));
  // The opener exits once the browser has the address; reap it off the UI thread.
  spawn_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace vexa
