#include "platform/process_end.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_LEAK_CHECK 1
#endif
#endif

namespace vexa {
namespace {

int* volatile kept = nullptr;

// The program ends its own process without the exit handlers in which the
// leak check would run: in a sanitizer build it runs it before.
TEST(EndProcess, ReportsWhatNothingRefersToInASanitizerBuild) {
#ifndef VEXA_TEST_LEAK_CHECK
  GTEST_SKIP() << "a build without sanitizers has no leak check";
#else
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options && std::string_view(options).find("detect_leaks=0") != std::string_view::npos)
    GTEST_SKIP() << "leak detection is off";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kept = new int[64];
        kept = nullptr;
        end_process(0);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
      "LeakSanitizer: detected memory leaks");
  EXPECT_EXIT(end_process(3), ::testing::ExitedWithCode(3), "") << "nothing lost, nothing said";
#endif
}

}  // namespace
}  // namespace vexa
