/*
 * Checks SHA-256 hex digests against known answers. sha256_hex is called with strings and with
 * byte spans, and value() unwraps its result before the lower-case hex text is compared. One test
 * feeds fixed inputs of several lengths, the other raw bytes that are not valid text.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// FIPS 180-4 examples and the NIST byte-oriented vectors, including inputs
// whose padding spills into a second block (55, 56 and 64 bytes).
TEST(Sha256, StandardVectors) {
  // SHA-256 padding adds a 0x80 byte and an 8-byte length, so 55 + 1 + 8 = 64 bytes exactly fill
  // one block, while 56 bytes is the shortest input that needs a second.
  const std::vector<Vector> vectors{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(v.input).value(), v.digest) << "length " << v.input.size();
  }
}

TEST(Sha256, BytesAreHashedAsTheyAreNotAsText) {
  // A NUL ends nothing: the digest covers every byte.
  const std::uint8_t bytes[] = {'a', 'b', 'c', 0x00, 0xFF};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)).value(),
            "77cb6bea091ff250af304a09024b0c526be6a21014a91ab56e788c63a69e811f");
  // The span length decides what is hashed: three of the five bytes give the digest of "abc" from
  // the vectors above.
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes, 3)).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vexa
