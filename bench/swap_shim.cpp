// Preloaded into a window program by bench/window_bench: notes the monotonic
// time of every presented frame, so start-up and idle presents are measured
// from outside, the same way for the program and the bare window.
//   VEXA_BENCH_SWAP_LOG   file that gets one line of nanoseconds per swap
//   VEXA_BENCH_EXIT_AFTER_FIRST_SWAP   end the process right after the first
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

struct GLFWwindow;

namespace {

using SwapBuffers = void (*)(GLFWwindow*);

int log_file() {
  static const int fd = [] {
    const char* path = std::getenv("VEXA_BENCH_SWAP_LOG");
    return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

}  // namespace

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  static const auto real = reinterpret_cast<SwapBuffers>(dlsym(RTLD_NEXT, "glfwSwapBuffers"));
  real(window);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (const int fd = log_file(); fd >= 0) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (write(fd, line, static_cast<std::size_t>(n)) != n) _exit(3);
  }
  if (std::getenv("VEXA_BENCH_EXIT_AFTER_FIRST_SWAP")) _exit(0);
}
