#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/serial_port_holders.h"

namespace vexa {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// What the process calls itself; empty when it is gone.
std::string process_name(const fs::path& process_dir) {
  std::ifstream in(process_dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool holds_device(const fs::path& process_dir, dev_t device) {
  std::error_code ec;
  fs::directory_iterator it(process_dir / "fd", ec);
  // Gone, or not ours to read: not guessed at.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(it->path(), link_error);
    // Only a device node can be the port, and a stat of anything else could
    // wait on a network mount.
    if (link_error || !target.native().starts_with("/dev/")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
      return true;
  }
  return false;
}

std::optional<std::string> process_holding(dev_t device) {
  const pid_t self = ::getpid();
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = parse_pid(it->path().filename().native());
    if (!pid || *pid == self) continue;
    if (!holds_device(it->path(), device)) continue;
    return "Process " + std::to_string(*pid) + " (" + process_name(it->path()) + ") has it open";
  }
  return std::nullopt;
}

// The PID a lock file names: ASCII digits (the HDB form, "      1234\n"), or
// a native int (the old binary form).
std::optional<pid_t> lock_file_pid(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::array<char, 64> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  if (auto pid = parse_pid(trimmed(text))) return pid;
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
  std::error_code ec;
  fs::path device = fs::canonical(path, ec);
  if (ec) device = path;
  const std::string name = "LCK.." + device.filename().string();
  for (const auto& dir : lock_dirs) {
    const fs::path file = dir / name;
    const auto pid = lock_file_pid(file);
    // A lock of a process that has ended is stale; our own is not another's.
    if (!pid || *pid == ::getpid() || !is_alive(*pid)) continue;
    return "Process " + std::to_string(*pid) + " holds its lock file " + file.string();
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
