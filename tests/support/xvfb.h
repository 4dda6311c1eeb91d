// A virtual X display of the test's own, for tests that open the real window.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vexa::test {

class Xvfb {
 public:
  // Starts a server on a free display number (1600 × 1200, 24 bits) and
  // points DISPLAY at it; none when Xvfb is not installed or does not start.
  static std::optional<Xvfb> start();
  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb();  // ends the server

  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vexa::test
