// Other programs that hold a serial device, as Linux lets us see them.
//
// TIOCEXCL and flock only keep out programs that open the port after us (and
// root ignores TIOCEXCL); a terminal program that opened it first, the plain
// way, would split the board's lines with us. So before a port is taken, the
// descriptors of every other process are looked through, and the UUCP lock
// files that serial tools leave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexa {

// Where serial tools keep "LCK..<name>" lock files.
const std::vector<std::filesystem::path>& uucp_lock_dirs();

// Another process than this one that has the character device open on `fd`
// (named `path`) open too, or holds a live UUCP lock file for it in one of
// `lock_dirs`; nothing when there is none we can see. A process whose
// descriptors we may not read, and a lock file we may not read, are not
// guessed at. The text names the holder: "Process 1234 (minicom) has it open".
std::optional<std::string> other_port_holder(
    int fd, const std::string& path,
    const std::vector<std::filesystem::path>& lock_dirs = uucp_lock_dirs());

}  // namespace vexa
