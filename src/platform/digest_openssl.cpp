#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "platform/digest.h"

namespace vexa {

namespace {

// The library's reason for the last failure on this thread, and its queue
// emptied so the next call starts clean.
Error crypto_error() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return Error("libcrypto gave no reason");
  std::array<char, 256> text{};
  ::ERR_error_string_n(code, text.data(), text.size());
  return Error(text.data());
}

}  // namespace

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (::EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, ::EVP_sha256(), nullptr) !=
      1) {
    return fail(Error("Cannot compute a SHA-256 digest").caused_by(crypto_error()));
  }
  constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0F]);
  }
  return text;
}

Result<std::string> sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace vexa
