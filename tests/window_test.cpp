#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/launch_options.h"
#include "ui/geometry_store.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(LaunchOptions, DecodesTheWindowOptionsByTheOptionRule) {
  struct Case {
    Args args;
    std::optional<std::string> capture;
    bool demo, firmware_page, preview;
  } cases[] = {
      {{"vexa"}, std::nullopt, false, false, false},
      {{"vexa", "--demo"}, std::nullopt, true, false, true},
      {{"vexa", "--capture", "/tmp/a.png"}, "/tmp/a.png", false, false, true},
      // Last argument: no value, so no capture and no preview.
      {{"vexa", "--capture"}, std::nullopt, false, false, false},
      {{"vexa", "--demo", "--capture"}, std::nullopt, true, false, true},
      // The first occurrence decides, even when a later one has a value.
      {{"vexa", "--capture", "a.png", "--capture", "b.png"}, "a.png", false, false, true},
      // A value is taken unchanged, even when it looks like an option.
      {{"vexa", "--capture", "--demo"}, "--demo", true, false, true},
      {{"vexa", "--firmware-page", "--Demo", "-demo"}, std::nullopt, false, true, false},
      {{"--demo"}, std::nullopt, true, false, true},  // the program path is an argument too
  };
  for (const auto& c : cases) {
    LaunchOptions o = launch_options(c.args);
    std::string at = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.capture, c.capture) << at;
    EXPECT_EQ(o.demo, c.demo) << at;
    EXPECT_EQ(o.firmware_page, c.firmware_page) << at;
    EXPECT_EQ(is_preview_run(o), c.preview) << at;
    EXPECT_EQ(o.arguments, c.args) << at;
  }
  EXPECT_EQ(application_identifier(false), "com.quendrel.vexa-manager");
  EXPECT_EQ(application_identifier(true), "com.quendrel.vexa-manager.preview");
}

TEST(LaunchOptions, PreferredDeviceSkipsBlankValues) {
  struct Case {
    Args args;
    std::optional<std::string> want;
  } cases[] = {
      {{"vexa", "--device", " Demo "}, " Demo "},  // kept as given; lower-cased by the App
      {{"vexa", "--device", "Demo"}, "Demo"},
      {{"vexa", "--device", "   "}, std::nullopt},
      {{"vexa", "--device", ""}, std::nullopt},
      {{"vexa", "--device", "\t\n\u00a0\u2003\u3000"}, std::nullopt},  // Unicode white space
      {{"vexa", "--device", "\u200b"}, "\u200b"},  // zero-width space is not white space
      {{"vexa", "--device", "\xff"}, "\xff"},      // broken UTF-8 is text, not blank
      {{"vexa", "--device"}, std::nullopt},
      {{"vexa", "--device", "knob", "--device", "other"}, "knob"},
      {{"vexa", "--device", "--demo"}, "--demo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preferred_device_argument(c.args), c.want) << ::testing::PrintToString(c.args);
}

class GeometryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("vexa-geometry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  GeometryStore store(bool preview = false) const {
    return GeometryStore::open("com.quendrel.vexa-manager", preview, home_.c_str());
  }
  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path home_;
  SizeLimits limits_{1000, 760};
};

TEST_F(GeometryFiles, RoundTripsUnderTheApplicationIdentifier) {
  GeometryStore s = store();
  ASSERT_TRUE(s.enabled());
  EXPECT_EQ(s.file(), home_ / ".local/share/com.quendrel.vexa-manager/window.json");
  EXPECT_EQ(s.load(limits_), std::nullopt);  // nothing stored yet

  WindowGeometry g{-40, 25, 1300, 820, true, false};
  ASSERT_TRUE(s.save(g));
  EXPECT_EQ(s.load(limits_), g);
  g.maximized = false, g.x = 10;
  ASSERT_TRUE(s.save(g));
  EXPECT_EQ(s.load(limits_), g);
  // Written through a temporary file beside it, which does not stay.
  int files = 0;
  for (auto& e : fs::directory_iterator(s.file().parent_path())) ++files, (void)e;
  EXPECT_EQ(files, 1);
}

TEST_F(GeometryFiles, PreviewRunsAndUnusableHomesKeepNothing) {
  GeometryStore preview = store(true);
  EXPECT_FALSE(preview.enabled());
  EXPECT_TRUE(preview.save({0, 0, 1220, 900, false, false}));
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  EXPECT_EQ(preview.load(limits_), std::nullopt);

  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, nullptr).enabled());
  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, "").enabled());
  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, "relative").enabled());
  for (const char* id : {"", "..", "../evil", "a/b", ".hidden"})
    EXPECT_FALSE(GeometryStore::open(id, false, home_.c_str()).enabled()) << id;
}

TEST_F(GeometryFiles, CorruptOrImplausibleFilesAreIgnored) {
  const std::string good = R"({"x":5,"y":6,"width":1220,"height":900,"maximized":false})";
  ASSERT_TRUE(parse_geometry(good, limits_));
  EXPECT_EQ(parse_geometry(good, limits_)->fullscreen, false);  // optional flags default off
  const char* bad[] = {
      "",
      "not json",
      "[1,2,3]",
      R"({"x":5,"y":6,"width":1220})",                  // missing height
      R"({"x":5,"y":6,"width":999,"height":900})",      // below minimum
      R"({"x":5,"y":6,"width":1220,"height":100000})",  // absurd
      R"({"x":5.5,"y":6,"width":1220,"height":900})",   // not an integer
      R"({"x":"5","y":6,"width":1220,"height":900})",
      R"({"x":5,"y":6,"width":1220,"height":900,"maximized":"yes"})",
      R"({"x":99999999999,"y":6,"width":1220,"height":900})",
      R"({"x":5,"y":6,"width":1220,"height":900)",  // truncated
  };
  for (const char* text : bad) EXPECT_EQ(parse_geometry(text, limits_), std::nullopt) << text;

  GeometryStore s = store();
  write(s.file(), "{\"x\":1,\"y\":");
  EXPECT_EQ(s.load(limits_), std::nullopt);
  write(s.file(), good + std::string(8192, ' '));  // oversized
  EXPECT_EQ(s.load(limits_), std::nullopt);
  // A corrupt file is simply replaced by the next save.
  ASSERT_TRUE(s.save({1, 2, 1000, 760, false, false}));
  EXPECT_EQ(s.load(limits_), (WindowGeometry{1, 2, 1000, 760, false, false}));
}

TEST_F(GeometryFiles, SaveFailureIsReportedNotThrown) {
  GeometryStore s = store();
  write(home_ / ".local/share", "a file where the folder should be");
  auto saved = s.save({0, 0, 1220, 900, false, false});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("Could not create"), std::string::npos);
}

}  // namespace
}  // namespace vexa
