#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vexa::test {

// The checked-in text of tests/golden/`name`. VEXA_UPDATE_GOLDEN=1 first rewrites the
// file from `actual`; review the diff by hand. Inline: VEXA_SOURCE_DIR is defined for
// the test binary only, not for the support library.
inline std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VEXA_SOURCE_DIR) + "/tests/golden/" + name;
  if (std::getenv("VEXA_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with every `from` replaced by `to`, left to right.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace vexa::test
