// The build settings as the configure step takes them: the project is
// configured afresh in a temporary folder, as a user would configure it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vexa {
namespace {

using test::ProcessResult;

ProcessResult configure_with_credential(const std::string& credential) {
  test::TempDir build;
  return test::run_process(
      VEXA_CMAKE, {"-S", VEXA_SOURCE_DIR, "-B", build.path().string(), "-G", VEXA_CMAKE_GENERATOR,
                   "-DVEXA_BENCH=OFF", "-DVEXA_FIRMWARE_CREDENTIAL=" + credential});
}

// CMake wraps its messages; one space for every run of white space.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

const std::string HEX = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BuildSettings, AMalformedCredentialIsRefusedWithoutBeingShown) {
  const std::string refused =
      "VEXA_FIRMWARE_CREDENTIAL is not a firmware credential: it must be a two-letter brand "
      "prefix, an underscore and 64 lower-case hex digits (its value is not shown)";
  std::string upper_hex = HEX;
  upper_hex[10] = 'A';
  const std::vector<std::string> malformed = {
      "xq-" + HEX,                  // no underscore
      "xqz_" + HEX,                 // a longer prefix
      "x_" + HEX,                   // a shorter one
      "_" + HEX,                    // none
      "x1_" + HEX,                  // not a letter
      "xq_" + HEX.substr(1),        // 63 digits
      "xq_" + HEX + "0",            // 65
      "xq_" + upper_hex,            // an upper-case digit
      "xq_" + HEX.substr(1) + "g",  // not a hex digit
      " xq_" + HEX,                 // white space around it
      "xq_" + HEX + "\n",
      "\"xq_" + HEX.substr(2) + "\"",  // quoted
      "Bearer xq_" + HEX,
  };
  for (const auto& credential : malformed) {
    SCOPED_TRACE(credential);
    const ProcessResult r = configure_with_credential(credential);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(unwrapped(r.err).find(refused), std::string::npos) << r.err;
    // Not a fragment of it: the digits are where a real credential's secret is.
    EXPECT_EQ((r.out + r.err).find(HEX.substr(8, 32)), std::string::npos) << r.out << r.err;
  }
}

TEST(BuildSettings, AWellFormedCredentialOrNoneConfigures) {
  for (const std::string& credential : {"xq_" + HEX, "XQ_" + HEX, std::string()}) {
    SCOPED_TRACE(credential);
    const ProcessResult r = configure_with_credential(credential);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.find(HEX.substr(8, 32)), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vexa
