/*
 * Gives a test its own scratch folder for the lifetime of a TempDir object, with byte-exact
 * helpers to read and write files.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace vexa::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // Suite and test name together, so same-named tests of two suites never share a folder.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  path_ = fs::path(::testing::TempDir()) /
          ("vexa-" + std::string(info->test_suite_name()) + "-" + std::string(info->name()) + "-" +
           std::to_string(::getpid()));
  // A crashed run can leave this folder behind, and process ids are reused.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload taking an error code doesn't throw; an exception leaving a destructor would end
  // the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vexa::test
