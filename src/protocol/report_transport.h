// The report channel of a management session: 64-byte feature reports out and
// in. The real one sits on hidapi; tests put a simulated device behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace vexa {

inline constexpr std::size_t REPORT_SIZE = 64;
using Report = std::array<std::uint8_t, REPORT_SIZE>;

class ReportTransport {
 public:
  virtual ~ReportTransport() = default;
  virtual Status send_report(const Report& report) = 0;
  virtual Result<Report> receive_report() = 0;
};

}  // namespace vexa
