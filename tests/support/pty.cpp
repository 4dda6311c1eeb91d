#include "support/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace vexa::sim
