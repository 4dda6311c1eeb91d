// Detached background threads. A thread that cannot start stops the program;
// an exception never leaves a thread body.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace vexa {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread([fn = std::forward<F>(body)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background thread failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "background thread failed\n");
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace vexa
