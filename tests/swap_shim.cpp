// Preloaded into a window program by bench/window_bench and
// scripts/window-check: notes the monotonic time at which GLFW has started,
// the window exists and each frame has been presented, so start-up and idle
// presents are measured from outside, the same way for the program and the
// bare window.
//   VEXA_BENCH_SWAP_LOG   file that gets a line "<event> <nanoseconds>" for
//                         each: init, window, swap
//   VEXA_BENCH_EXIT_AFTER_FIRST_SWAP   end the process right after the first
//                         swap (for timing whole runs with farm-bench)

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

struct GLFWwindow;
struct GLFWmonitor;

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(const char* event) {
  static const int fd = [] {
    const char* path = std::getenv("VEXA_BENCH_SWAP_LOG");
    return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[48];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", event,
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (write(fd, line, static_cast<std::size_t>(n)) != n) _exit(3);
}

}  // namespace

extern "C" int glfwInit() {
  static const auto init = real<int (*)()>("glfwInit");
  const int ok = init();
  note("init");
  return ok;
}

extern "C" GLFWwindow* glfwCreateWindow(int width, int height, const char* title,
                                        GLFWmonitor* monitor, GLFWwindow* share) {
  static const auto create =
      real<GLFWwindow* (*)(int, int, const char*, GLFWmonitor*, GLFWwindow*)>("glfwCreateWindow");
  GLFWwindow* window = create(width, height, title, monitor, share);
  note("window");
  return window;
}

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  static const auto swap = real<void (*)(GLFWwindow*)>("glfwSwapBuffers");
  swap(window);
  note("swap");
  static const bool exit_after_first = std::getenv("VEXA_BENCH_EXIT_AFTER_FIRST_SWAP");
  if (exit_after_first) _exit(0);
}
