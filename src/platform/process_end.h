// How the program ends its process, and what a sanitizer build needs for its
// leak check to see the whole run.
#pragma once

namespace vexa {

// Flushes the standard streams and ends the process with `status` at once:
// the detached device, firmware and news threads are not waited for, and
// static objects they may still use are not torn down under them. A
// sanitizer build first runs the leak check, which this end would skip; leaks
// found end the process with the sanitizer's status instead.
[[noreturn]] void end_process(int status);

// In a sanitizer build, keeps every library loaded so far mapped until the
// process ends. What a library such as the GL driver allocated is reachable
// from its own data; unloaded when the window closes, it would take that data
// along and its blocks would count as leaks. Nothing elsewhere.
void keep_libraries_for_leak_check();

}  // namespace vexa
