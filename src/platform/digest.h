// SHA-256 through the system's libcrypto: the fingerprint of every firmware
// file, downloaded or local.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

// 64 lower-case hex digits.
Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
Result<std::string> sha256_hex(std::string_view text);

}  // namespace vexa
