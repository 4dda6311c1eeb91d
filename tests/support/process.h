// Runs the built executable as a user would, capturing what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexa::test {

enum class StdoutMode {
  Capture,     // a pipe the test reads to the end
  Closed,      // descriptor 1 closed
  ReaderGone,  // a pipe whose reading end is already closed
  Full,        // /dev/full: every write fails with "no space"
};

struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exit_status;  // none when ended by a signal
  std::optional<int> signal;
};

// `args` excludes the program path. The child's environment is the test's.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          StdoutMode stdout_mode = StdoutMode::Capture);

}  // namespace vexa::test
