#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_end.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_LEAK_CHECK 1
#endif
#endif

#ifdef VEXA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vexa {

void end_process(int status) {
  std::fflush(nullptr);
#ifdef VEXA_LEAK_CHECK
  // Memory the running threads still hold is reachable from their stacks, so
  // only blocks nothing refers to any more are reported.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

void keep_libraries_for_leak_check() {
#ifdef VEXA_LEAK_CHECK
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* names) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  // Opened once more and never closed, and marked to stay when closed
  // elsewhere; outside the iteration, which holds the loader's lock.
  for (const std::string& name : loaded)
    dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace vexa
