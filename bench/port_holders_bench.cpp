// The look-up for other programs holding a serial port, run before every
// port opening (a bootloader search opens ports many times), on a desktop
// with about 2,000 processes of 20 descriptors each. Beside it, the least any
// such look-up costs: listing every process's descriptors without reading one.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "platform/serial_port_holders.h"
#include "support/crowd.h"
#include "support/pty.h"

namespace vexa {
namespace {

constexpr int PROCESSES = 2000;
constexpr int DESCRIPTORS = 20;

const test::ProcessCrowd& crowd() {
  static const auto* processes = new test::ProcessCrowd(PROCESSES, DESCRIPTORS);
  return *processes;
}

void BM_OtherPortHolderLookUp(benchmark::State& state) {
  state.counters["processes"] = crowd().size();
  const sim::PtyEnds pty = sim::open_raw_pty(false);
  for (auto _ : state) benchmark::DoNotOptimize(other_port_holder(pty.slave, pty.path));
  ::close(pty.master);
  ::close(pty.slave);
}
BENCHMARK(BM_OtherPortHolderLookUp)->Unit(benchmark::kMillisecond);

void BM_ListingEveryProcessesDescriptors(benchmark::State& state) {
  state.counters["processes"] = crowd().size();
  for (auto _ : state) {
    std::size_t entries = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* process = ::readdir(proc.get())) {
      const int fds = ::openat(dirfd(proc.get()), (std::string(process->d_name) + "/fd").c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fds < 0) continue;
      std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(fds), ::closedir);
      while (::readdir(list.get())) ++entries;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListingEveryProcessesDescriptors)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexa
