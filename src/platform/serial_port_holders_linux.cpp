#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "platform/serial_port_holders.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// Calls `entry` with each name in the folder open on `dir` until it returns
// true; true when one did. The names come straight from the kernel into one
// buffer: a look-up lists thousands of folders.
template <class Entry>
bool any_entry(int dir, Entry&& entry) {
  alignas(dirent64) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer.data(), buffer.size());
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* listed = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += listed->d_reclen;
      if (entry(listed->d_name)) return true;
    }
    // The kernel fills the buffer as far as the folder goes, so room left
    // for one more entry means there is none: no second call to learn it.
    if (static_cast<std::size_t>(n) + sizeof(dirent64) <= buffer.size()) return false;
  }
}

bool holds_device(int proc, pid_t pid, dev_t device) {
  std::array<char, 32> folder;
  std::snprintf(folder.data(), folder.size(), "%d/fd", static_cast<int>(pid));
  const FileDescriptor fds(::openat(proc, folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Gone, or not ours to read: not guessed at.
  if (!fds) return false;
  return any_entry(fds.get(), [&](const char* name) {
    if (name[0] == '.') return false;
    // Only a device node can be the port, and a stat of anything else could
    // wait on a network mount; the link's start is all that tells them apart.
    constexpr std::string_view DEV = "/dev/";
    std::array<char, DEV.size()> start;
    const ssize_t n = ::readlinkat(fds.get(), name, start.data(), start.size());
    if (n != static_cast<ssize_t>(DEV.size()) || std::string_view(start.data(), DEV.size()) != DEV)
      return false;
    struct stat st {};
    return ::fstatat(fds.get(), name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
  });
}

// What the process calls itself; empty when it is gone.
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::optional<std::string> process_holding(dev_t device) {
  const FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  any_entry(proc.get(), [&](const char* name) {
    if (const auto pid = parse_pid(name); pid && *pid != self) pids.push_back(*pid);
    return false;
  });

  // Each process costs the kernel some 0.1 ms (its descriptors listed, their
  // links read), so a desktop of a few thousand takes one thread most of a
  // second: the processes are shared out among several, in turn.
  std::atomic<pid_t> holder{0};
  const auto look_through = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < pids.size() && holder.load(std::memory_order_relaxed) == 0;
         i += step) {
      if (!holds_device(proc.get(), pids[i], device)) continue;
      pid_t none = 0;
      holder.compare_exchange_strong(none, pids[i]);
    }
  };
  constexpr std::size_t PROCESSES_PER_THREAD = 128;
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  const std::size_t threads = std::clamp<std::size_t>(pids.size() / PROCESSES_PER_THREAD, 1, cores);
  std::vector<std::size_t> unstarted;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t first = 1; first < threads; ++first) {
      try {
        helpers.emplace_back(look_through, first, threads);
      } catch (const std::system_error&) {
        unstarted.push_back(first);  // this thread takes that share too
      }
    }
    look_through(0, threads);
  }
  for (std::size_t first : unstarted) look_through(first, threads);
  const pid_t found = holder.load();
  if (found == 0) return std::nullopt;
  return "Process " + std::to_string(found) + " (" + process_name(found) + ") has it open";
}

// The PID a lock file names: the leading number of the HDB form
// ("      1234\n", which some tools follow with their name and user), or a
// native int (the old binary form). Only a regular file is opened: the lock
// folders are open to every user, who could leave a link to a device there.
std::optional<pid_t> lock_file_pid(const fs::path& file) {
  const auto opened = open_regular_file(file.string());
  if (!opened) return std::nullopt;
  std::array<char, 64> buffer{};
  const ssize_t n = ::read(opened->get(), buffer.data(), buffer.size());
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view space = " \t\r\n";
  const std::string_view number = text.substr(std::min(text.find_first_not_of(space), text.size()));
  const std::size_t digits = std::min(number.find_first_not_of("0123456789"), number.size());
  if (digits == number.size() || space.find(number[digits]) != std::string_view::npos)
    if (auto pid = parse_pid(number.substr(0, digits))) return pid;
  if (text.size() == sizeof(int)) {
    int binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    if (binary > 0) return static_cast<pid_t>(binary);
  }
  return std::nullopt;
}

// A process we may not signal is alive all the same.
bool is_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::optional<std::string> lock_holding(const std::string& path,
                                        const std::vector<fs::path>& lock_dirs) {
  // Tools name the lock after the port as they were given it: a link's own
  // name (ttyACM0 for a link to /dev/pts/0) or the device's.
  std::vector<std::string> names{"LCK.." + fs::path(path).filename().string()};
  std::error_code ec;
  const fs::path device = fs::canonical(path, ec);
  if (!ec && "LCK.." + device.filename().string() != names.front())
    names.push_back("LCK.." + device.filename().string());
  for (const auto& dir : lock_dirs) {
    for (const auto& name : names) {
      const fs::path file = dir / name;
      const auto pid = lock_file_pid(file);
      // A lock of a process that has ended is stale; our own is not another's.
      if (!pid || *pid == ::getpid() || !is_alive(*pid)) continue;
      return "Process " + std::to_string(*pid) + " holds its lock file " + file.string();
    }
  }
  return std::nullopt;
}

}  // namespace

const std::vector<fs::path>& uucp_lock_dirs() {
  static const std::vector<fs::path> dirs{"/run/lock", "/var/lock"};
  return dirs;
}

std::optional<std::string> other_port_holder(int fd, const std::string& path,
                                             const std::vector<fs::path>& lock_dirs) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  if (auto holder = process_holding(st.st_rdev)) return holder;
  return lock_holding(path, lock_dirs);
}

}  // namespace vexa
