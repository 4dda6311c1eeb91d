// Many other processes, each holding a mix of descriptors as desktop programs
// do: what a look-up through every process's descriptors has to walk past.
#pragma once

#include <sys/types.h>

#include <vector>

namespace vexa::test {

class ProcessCrowd {
 public:
  // `processes` children of this one ("sleep"), each with exactly
  // `descriptors` open (8 to 256): /dev/null, pipes, sockets, a regular file
  // and an eventfd. They end with this object, or after five minutes.
  ProcessCrowd(int processes, int descriptors);
  ~ProcessCrowd();
  ProcessCrowd(const ProcessCrowd&) = delete;
  ProcessCrowd& operator=(const ProcessCrowd&) = delete;

  [[nodiscard]] int size() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace vexa::test
