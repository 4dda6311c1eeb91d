// Named pipes for tests of code that must never wait on a local file, and a
// bound on such code: a reader stuck in open() or read() on the pipe is let
// go by its write end, so a regression fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace vexa::test {

// Makes a named pipe at `path` (the test fails when it cannot).
void make_fifo(const std::filesystem::path& path);

// Runs `body` on a thread of its own and waits for it at most `limit`; true
// when it ended in time. Past the limit the pipe at `fifo` is opened for
// writing and closed again until `body` ends, and the call waits for it.
bool ends_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo,
                 const std::function<void()>& body);

// Runs `body` while a writer waits in open() on the pipe at `fifo`; true when
// anything opened the pipe for reading meanwhile, however briefly.
bool opened_for_reading(const std::filesystem::path& fifo, const std::function<void()>& body);

}  // namespace vexa::test
