#pragma once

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

}  // namespace vexa::sim
