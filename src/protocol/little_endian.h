// Little-endian integers in report payloads.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace vexa::le {

// Reads p[0] and p[1] without a length check, so the caller must have made sure both exist. Bytes
// 34 12 give 0x1234.
inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before it is shifted; as a plain int, p[3] << 24 could run into the sign
  // bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace vexa::le
