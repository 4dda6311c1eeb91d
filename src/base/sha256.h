// SHA-256 (FIPS 180-4): the fingerprint of every firmware file, downloaded
// or local.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vexa {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental form, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything given so far; the object starts over after it.
  Sha256Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
std::string digest_hex(const Sha256Digest& digest);

}  // namespace vexa
