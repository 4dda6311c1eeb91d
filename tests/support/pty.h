#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexa::sim {

// Both ends of a pseudo-terminal; the caller owns and closes the descriptors.
struct PtyEnds {
  int master = -1;
  int slave = -1;  // held open so the master never sees EIO between host opens
  std::string path;
};

// A raw pty: no echo (or a simulated board would read its own lines back) and no
// line editing. Stops the test program when the system has no pty left.
PtyEnds open_raw_pty(bool nonblocking_master);

// Another program with a port open the plain way, as a terminal program that
// got there first has it: `sleep` holding `path` on a descriptor, without a
// lock or exclusive use, running as the user `uid` when one is given. It is
// killed when this goes.
class PlainPortHolder {
 public:
  explicit PlainPortHolder(const std::string& path, std::optional<uid_t> uid = std::nullopt);
  ~PlainPortHolder();
  PlainPortHolder(const PlainPortHolder&) = delete;
  PlainPortHolder& operator=(const PlainPortHolder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vexa::sim
