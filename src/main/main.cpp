#include <cstdio>
#include <cstdlib>

#include "main/cli.h"
#include "main/window_start.h"

int main(int argc, char** argv) {
  const int status = vexa::run_main(argc, argv, vexa::start_window);
  // Detached device, firmware and news threads are not waited for, and static
  // objects they may still use are not torn down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
