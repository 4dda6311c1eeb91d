/*
 * Exercises firmware releases from raw manifest bytes to a file saved in Downloads. The helpers at
 * the top build one valid release: a small Intel HEX text, its manifest and a board identity that
 * fits it. Tests then change one part at a time and compare the full error text, so wording and
 * check order are both pinned. The same sample goes through the reader, the checks, loading from a
 * local folder, and download from a catalog served by the test itself. Tests that need files work
 * in temporary folders, and those that change the working directory or HOME put it back.
 */
#include "firmware/releases.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "platform/digest.h"
#include "support/fifo.h"
#include "support/local_catalog.h"
#include "support/temp_dir.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

// Copies by the view's length, so a zero byte inside the text would be kept. The reader and the
// checks under test take bytes, while the samples here are written as strings.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One Intel HEX record with its checksum.
std::string record(std::uint8_t type, std::uint16_t address, std::vector<std::uint8_t> data) {
  // The header is the data length, the address with its high byte first, and the type. The length
  // is cut to one byte, so a record can hold at most 255 data bytes.
  std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(data.size()),
                                   static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address), type};
  raw.insert(raw.end(), data.begin(), data.end());
  // The sum wraps at 256, and its negative is appended so that all bytes of the record add up to
  // zero modulo 256. For the end record the bytes 00 00 00 01 sum to 1, the checksum is FF and the
  // line reads :00000001FF.
  std::uint8_t sum = 0;
  for (auto b : raw) sum = static_cast<std::uint8_t>(sum + b);
  raw.push_back(static_cast<std::uint8_t>(-sum));
  std::string line = ":";
  static constexpr char digits[] = "0123456789ABCDEF";
  for (auto b : raw) {
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  return line + "\n";
}

// A reset vector at address 0 and four bytes at 0x80: a 256-byte image.
const std::string HEX = record(0, 0, {0x0C, 0x94, 0x34, 0x00}) +
                        record(0, 0x80, {0x01, 0x02, 0x03, 0x04}) + record(1, 0, {});

// The identity that fits the sample release. Tests copy it and change one field, so a refusal can
// be traced to that field alone.
DeviceIdentity board_identity() {
  DeviceIdentity identity;
  identity.manufacturer = "Quendrel";
  identity.product = "mTorlu HR";
  identity.family = "mtorlu_hr";
  identity.firmware = "1.3.0";
  identity.model = 1;
  identity.hardware = 0;
  return identity;
}

// The digest of HEX as published beside it.
const std::string HEX_SHA256 = "0ceea133e2c90b0959b7316526c1bbbfecd442eb84de1c221dd9464a451e39ad";

// For the sample HEX the digest is the fixed constant, so the code's own hashing is compared with
// a value it did not produce. Any other text gets a freshly computed digest. Model and hardware
// are left empty, which ties the release to no particular revision.
Metadata release_metadata(const std::string& hex = HEX) {
  return {.family = "mtorlu_hr",
          .version = "1.4.0",
          .mcu = "atmega32u4",
          .board = "mtorlu_promicro16",
          .file = "mtorlu_hr_1.4.0.hex",
          .sha256 = hex == HEX ? HEX_SHA256 : sha256_hex(std::string_view(hex)).value(),
          .model = std::nullopt,
          .hardware = std::nullopt};
}

// Writes the six string fields only; a model or hardware set in the metadata is not written. Extra
// is raw text placed before the closing brace and must start with a comma. Being raw, it can carry
// what a JSON object would not keep, such as a repeated key.
std::string manifest_json(const Metadata& m, const std::string& extra = "") {
  nlohmann::ordered_json j = {{"family", m.family}, {"version", m.version}, {"mcu", m.mcu},
                              {"board", m.board},   {"file", m.file},       {"sha256", m.sha256}};
  auto text = j.dump();
  // Drops the closing brace, which is put back after the extra text.
  text.pop_back();
  return text + extra + "}";
}

// --- The manifest reader ---

TEST(ReadMetadata, ReadsTheRecordAndIgnoresUndeclaredKeys) {
  const auto expected = release_metadata();
  auto plain = read_metadata(bytes(manifest_json(expected)));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, expected);

  // The repeated key sits inside an undeclared value, so it does not count as a duplicate field. A
  // null model reads as absent, while hardware 0 is a real value and must not be confused with
  // absent.
  auto extra = read_metadata(bytes(
      manifest_json(expected, R"(, "notes": {"a": 1, "a": 2}, "model": null, "hardware": 0)")));
  ASSERT_TRUE(extra) << extra.error().display();
  auto with_hardware = expected;
  with_hardware.hardware = 0;
  EXPECT_EQ(*extra, with_hardware);

  // Both numbers are the largest their type can hold: 4294967295 for 32 bits and 65535 for 16
  // bits. The refusal cases in the next test use the values one above.
  auto numbers =
      read_metadata(bytes(manifest_json(expected, R"(, "model": 4294967295, "hardware": 65535)")));
  ASSERT_TRUE(numbers) << numbers.error().display();
  EXPECT_EQ(numbers->model, 4294967295u);
  EXPECT_EQ(numbers->hardware, 65535u);
}

TEST(ReadMetadata, RefusesWhatTheRecordDoesNotAllow) {
  const auto m = release_metadata();
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text has one fault, and the whole error is compared, so the reader may not add context of
  // its own. The number cases step just outside the range: -1 and 4294967296 for the model, 65536
  // for the hardware. A value of 1.0 is refused by its type although it is a whole number.
  const Case cases[] = {
      {R"({"family": "mtorlu_hr"})", "missing field `version`"},
      {manifest_json(m, R"(, "family": "other")"), "duplicate field `family`"},
      {manifest_json(m, R"(, "model": -1)"), "invalid value: integer `-1`, expected u32"},
      {manifest_json(m, R"(, "model": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {manifest_json(m, R"(, "hardware": 65536)"), "invalid value: integer `65536`, expected u16"},
      {manifest_json(m, R"(, "hardware": 1.0)"),
       "invalid type: floating point `1.0`, expected u16"},
      {manifest_json(m, R"(, "model": "1")"), R"(invalid type: string "1", expected u32)"},
      {R"({"family": 7})", "invalid type: integer `7`, expected a string"},
      {"[1, 2]", "invalid type: sequence, expected struct Metadata"},
  };
  for (const auto& c : cases) {
    auto read = read_metadata(bytes(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().display(), c.error) << c.text;
  }
  // The parser's own words; only that they fail matters.
  for (std::string text : {manifest_json(m) + " x", manifest_json(m) + "{}", std::string("{"),
                           std::string(""), std::string("{\"family\": \"\xff\"}")}) {
    EXPECT_FALSE(read_metadata(bytes(text))) << text;
  }
  // White space after the object is accepted, in contrast to the trailing x and the second object
  // above.
  EXPECT_TRUE(read_metadata(bytes(manifest_json(m) + " \n\t")));
}

// --- check_release ---

TEST(CheckRelease, AcceptsARelease) {
  auto release = check_release(release_metadata(), bytes(HEX), board_identity(), "Here");
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->metadata, release_metadata());
  EXPECT_EQ(release->label, "Here");
  ASSERT_EQ(release->image.size(), 256u);
  EXPECT_EQ(release->image[0], 0x0C);
  // Address 4 lies in the gap between the two data records, and gaps are filled with 0xFF.
  EXPECT_EQ(release->image[4], 0xFF);
  // The second record starts at 0x80, so its fourth byte, 0x04, lands at 0x83. What follows up to
  // 256 is padding.
  EXPECT_EQ(release->image[0x83], 0x04);
}

// Runs a table of single changes to a valid release. Accepted variants stand among the refused
// ones to mark where each rule ends: the digest may be in upper case, for instance, but the board
// name may not differ in case.
TEST(CheckRelease, RefusesEachFaultWithItsMessage) {
  struct Case {
    const char* what;
    // Edits the metadata, the identity or the HEX text in place. An edit to the HEX text must also
    // renew the digest, or the digest check would refuse it first.
    std::function<void(Metadata&, DeviceIdentity&, std::string&)> change;
    std::optional<std::string> error;  // none: accepted
  };
  // A release without model and hardware fits the board, and so does one naming exactly 1 and 0; a
  // 2 in either is refused. In the version 1.4294967296 the second part is 2 to the power 32, one
  // more than 32 bits can hold.
  const Case cases[] = {
      {"model 2", [](Metadata&, DeviceIdentity& d, std::string&) { d.model = 2; },
       "Unsupported device family/hardware"},
      {"hardware 1", [](Metadata&, DeviceIdentity& d, std::string&) { d.hardware = 1; },
       "Unsupported device family/hardware"},
      {"other family", [](Metadata&, DeviceIdentity& d, std::string&) { d.family = "torlu"; },
       "Unsupported device family/hardware"},
      {"family case", [](Metadata&, DeviceIdentity& d, std::string&) { d.family = "MTORLU_HR"; },
       "Unsupported device family/hardware"},
      {"release family", [](Metadata& m, DeviceIdentity&, std::string&) { m.family = "mtorlu"; },
       "Firmware belongs to another device family"},
      {"mcu", [](Metadata& m, DeviceIdentity&, std::string&) { m.mcu = "atmega328p"; },
       "Firmware targets another MCU/board"},
      {"board", [](Metadata& m, DeviceIdentity&, std::string&) { m.board = "Mtorlu_promicro16"; },
       "Firmware targets another MCU/board"},
      {"model 1 hardware 0",
       [](Metadata& m, DeviceIdentity&, std::string&) {
         m.model = 1;
         m.hardware = 0;
       },
       std::nullopt},
      {"release model 2", [](Metadata& m, DeviceIdentity&, std::string&) { m.model = 2; },
       "Firmware targets another model/hardware revision"},
      {"release hardware 2", [](Metadata& m, DeviceIdentity&, std::string&) { m.hardware = 2; },
       "Firmware targets another model/hardware revision"},
      {"version without dot", [](Metadata& m, DeviceIdentity&, std::string&) { m.version = "14"; },
       "Invalid firmware version"},
      {"version too large",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.version = "1.4294967296"; },
       "number too large to fit in target type"},
      {"upper-case name",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "MTORLU_HR_1.4.0.hex"; },
       std::nullopt},
      {"dashed name",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "mtorlu_hr-1.4.0.hex"; },
       std::nullopt},
      {"short version name",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "mtorlu_hr_1.4.hex"; },
       "Filename must identify the exact firmware family and version"},
      {"other name", [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "firmware.hex"; },
       "Filename must identify the exact firmware family and version"},
      {"upper-case extension",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "firmware.HEX"; },
       "Invalid firmware filename"},
      {"path in name",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.file = "../mtorlu_hr_1.4.0.hex"; },
       "Invalid firmware filename"},
      {"upper-case digest",
       [](Metadata& m, DeviceIdentity&, std::string&) {
         // Changes only the letters a to f; the digest still names the same bytes, so the release
         // must pass.
         for (auto& c : m.sha256) c = static_cast<char>(std::toupper(c));
       },
       std::nullopt},
      {"63 digits", [](Metadata& m, DeviceIdentity&, std::string&) { m.sha256.pop_back(); },
       "Invalid SHA-256 in release metadata"},
      {"not hex digits", [](Metadata& m, DeviceIdentity&, std::string&) { m.sha256.back() = 'g'; },
       "Invalid SHA-256 in release metadata"},
      {"other digest",
       [](Metadata& m, DeviceIdentity&, std::string&) { m.sha256 = std::string(64, '0'); },
       "Firmware SHA-256 mismatch"},
      {"bad HEX",
       [](Metadata& m, DeviceIdentity&, std::string& hex) {
         // Two data bytes and no end record. The digest is computed again so that the check gets
         // past it and reaches the HEX parser.
         hex = record(0, 0, {1, 2});
         m.sha256 = sha256_hex(std::string_view(hex)).value();
       },
       "HEX requires EOF and a reset vector at address zero"},
      // Several faults: the first in check order wins.
      {"mcu and digest",
       [](Metadata& m, DeviceIdentity&, std::string&) {
         // The file name and digest are broken as well, yet the MCU error is expected, which fixes
         // that check ahead of the other two.
         m.mcu = "x";
         m.sha256 = "x";
         m.file = "x";
       },
       "Firmware targets another MCU/board"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change cannot leak into the next.
    Metadata metadata = release_metadata();
    DeviceIdentity identity = board_identity();
    std::string hex = HEX;
    c.change(metadata, identity, hex);
    auto release = check_release(metadata, bytes(hex), identity, "label");
    if (c.error) {
      ASSERT_FALSE(release) << c.what;
      EXPECT_EQ(release.error().display(), *c.error) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so the error is not asked
      // for on an accepted release.
      EXPECT_TRUE(release) << c.what << ": " << release.error().display();
    }
  }
}

// --- Local releases ---

class LocalRelease : public ::testing::Test {
 protected:
  // Writes the manifest into the test's folder under the given name and returns its path for
  // loading. The name matters, because it is compared with the HEX file named inside.
  fs::path manifest(const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    write_file(path, text);
    return path;
  }
  // GoogleTest builds a new fixture for each test, so every test starts with its own folder.
  TempDir dir;
};

TEST_F(LocalRelease, LoadsTheManifestAndTheHexBesideIt) {
  write_file(dir.path() / "mtorlu_hr_1.4.0.hex", HEX);
  const auto path = manifest("mtorlu_hr_1.4.0.json", manifest_json(release_metadata()));
  auto release = load_local_release(path.string(), board_identity());
  ASSERT_TRUE(release) << release.error().display();
  EXPECT_EQ(release->label, "Local release · " + path.string());
  EXPECT_EQ(release->metadata.version, "1.4.0");
  EXPECT_EQ(release->image.size(), 256u);

  // A relative path is labelled as given and finds its HEX beside it.
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed only around this one
  // call.
  fs::current_path(dir.path());
  auto relative = load_local_release("mtorlu_hr_1.4.0.json", board_identity());
  // Restored before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the process in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().display();
  EXPECT_EQ(relative->label, "Local release · mtorlu_hr_1.4.0.json");
}

// The right HEX file is in place throughout, so each refusal comes from the manifest: its name,
// the file it names, its content or its size.
TEST_F(LocalRelease, RefusesManifestsThatDoNotFit) {
  write_file(dir.path() / "mtorlu_hr_1.4.0.hex", HEX);
  // Changes only the file field. The digest still belongs to the HEX file in the folder, so the
  // name is the sole fault.
  auto named = [](std::string file) {
    auto m = release_metadata();
    m.file = std::move(file);
    return manifest_json(m);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The extension is compared with its case, so a manifest ending in .JSON is refused even though
  // its stem agrees. A reader error arrives here behind a hint about which file to select, and the
  // last text is one byte over the limit.
  const Case cases[] = {
      {"release.json", manifest_json(release_metadata()),
       "The JSON manifest and HEX file must have the same basename"},
      {"mtorlu_hr_1.4.0.JSON", manifest_json(release_metadata()),
       "The JSON manifest and HEX file must have the same basename"},
      {"mtorlu_hr_1.4.0.json", named("sub/mtorlu_hr_1.4.0.hex"),
       "Release metadata must name a HEX file in the same folder"},
      {"mtorlu_hr_1.4.0.json", named("/etc/mtorlu_hr_1.4.0.hex"),
       "Release metadata must name a HEX file in the same folder"},
      {"mtorlu_hr_1.4.0.json", named(".hex"),
       "Release metadata must name a HEX file in the same folder"},
      {"mtorlu_hr_1.4.0.json", "{\"family\": 1}",
       "Select the JSON release manifest, with its HEX file in the same folder: "
       "invalid type: integer `1`, expected a string"},
      {"mtorlu_hr_1.4.0.json", std::string(MANIFEST_LIMIT + 1, ' '),
       "Release file exceeds its size limit"},
  };
  for (const auto& c : cases) {
    const auto path = manifest(c.name, c.text);
    auto release = load_local_release(path.string(), board_identity());
    ASSERT_FALSE(release) << c.name;
    EXPECT_EQ(release.error().display(), c.error) << c.name;
    // Several cases use the same manifest name, so each file is removed before the next is
    // written.
    fs::remove(path);
  }
  // At the limit with trailing white space it still reads.
  auto text = manifest_json(release_metadata());
  // Pads with spaces to exactly the limit. Together with the case one byte longer above, this
  // shows that the limit itself is still allowed.
  text.resize(MANIFEST_LIMIT, ' ');
  EXPECT_TRUE(
      load_local_release(manifest("mtorlu_hr_1.4.0.json", text).string(), board_identity()));
}

// Keeps one valid manifest and changes what lies beside it: no HEX file, one that is too large,
// one that is altered. The texts must arrive without the manifest hint in front.
TEST_F(LocalRelease, PassesOnHexFileAndCheckErrors) {
  const auto path = manifest("mtorlu_hr_1.4.0.json", manifest_json(release_metadata()));
  auto missing = load_local_release(path.string(), board_identity());
  ASSERT_FALSE(missing);
  const auto hex_path = (dir.path() / "mtorlu_hr_1.4.0.hex").string();
  EXPECT_EQ(missing.error().display(), "Cannot read " + hex_path + ": No such file or directory");

  // The padding alone fills the limit, so the file exceeds it by the length of the sample.
  write_file(hex_path, HEX + std::string(HEX_FILE_LIMIT, '\n'));
  EXPECT_EQ(load_local_release(path.string(), board_identity()).error().display(),
            "Release file exceeds its size limit");

  write_file(hex_path, HEX + "\n");  // a changed file no longer matches its digest
  EXPECT_EQ(load_local_release(path.string(), board_identity()).error().display(),
            "Firmware SHA-256 mismatch");
  // The altered HEX file is still in place, yet the error is about the board, so the identity is
  // checked before the digest.
  auto other = board_identity();
  other.hardware = 1;
  EXPECT_EQ(load_local_release(path.string(), other).error().display(),
            "Unsupported device family/hardware");
}

// The manifest and the HEX file it names are each read only when they are
// regular files: a pipe in either place ends the load at once.
TEST_F(LocalRelease, APipeForTheManifestOrItsHexEndsAtOnce) {
  const auto manifest_path = dir.path() / "mtorlu_hr_1.4.0.json";
  const auto hex_path = dir.path() / "mtorlu_hr_1.4.0.hex";
  // The first round puts the pipe in place of the manifest. The second writes a real manifest and
  // puts the pipe in place of the HEX file.
  for (const fs::path& fifo : {manifest_path, hex_path}) {
    // Both paths are cleared first, since the first round leaves a pipe where the second needs a
    // regular file. Removing a path that does not exist is not an error.
    fs::remove(manifest_path);
    fs::remove(hex_path);
    if (fifo == hex_path) write_file(manifest_path, manifest_json(release_metadata()));
    test::make_fifo(fifo);
    // Empty until the load returns, which keeps a call that never finished apart from one that
    // finished with an error.
    std::optional<Result<ValidatedRelease>> release;
    // Opening a pipe for reading normally blocks until a writer appears, so the load runs under a
    // limit of two seconds.
    EXPECT_TRUE(test::ends_within(2000ms, fifo, [&] {
      release = load_local_release(manifest_path.string(), board_identity());
    })) << fifo;
    // The first half asks whether the load returned at all, the second whether it returned an
    // error. The order matters, as an empty optional must not be dereferenced.
    ASSERT_TRUE(release && !*release) << fifo;
    EXPECT_EQ(release->error().display(),
              "Cannot read " + fifo.string() + ": Not a regular file (named pipe)");
  }
}

// --- Saving into Downloads ---

TEST(Downloads, CreatesTheFolderAndNeverReplacesAFile) {
  TempDir dir;
  // Neither deep nor home exists yet, so saving has to create the parents as well as Downloads.
  const auto home = dir.path() / "deep" / "home";
  const auto hex = bytes(HEX);
  auto saved = write_to_downloads(home.c_str(), "mtorlu_hr_1.4.0.hex", hex);
  ASSERT_TRUE(saved) << saved.error().display();
  const auto expected = home / "Downloads" / "mtorlu_hr_1.4.0.hex";
  EXPECT_EQ(*saved, expected.string());
  EXPECT_EQ(read_file(expected), HEX);

  // The same name again: refused, the first file stays as it was.
  write_file(expected, "mine");
  auto again = write_to_downloads(home.c_str(), "mtorlu_hr_1.4.0.hex", hex);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Cannot create " + expected.string() +
                                         ". An existing file is never overwritten.: File exists");
  EXPECT_EQ(read_file(expected), "mine");

  // A link standing under the name is not followed, dangling or not.
  const auto target = dir.path() / "elsewhere.txt";
  write_file(target, "keep");
  // The first link leads to an existing file, where following it would change the content. The
  // second leads to nothing, where following it would create the target. Both outcomes are checked
  // below.
  fs::create_symlink(target, home / "Downloads" / "mtorlu_hr_1.4.1.hex");
  fs::create_symlink(dir.path() / "nothing", home / "Downloads" / "mtorlu_hr_1.4.2.hex");
  EXPECT_FALSE(write_to_downloads(home.c_str(), "mtorlu_hr_1.4.1.hex", hex));
  EXPECT_FALSE(write_to_downloads(home.c_str(), "mtorlu_hr_1.4.2.hex", hex));
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "nothing"));

  // Another name beside them is fine.
  EXPECT_TRUE(write_to_downloads(home.c_str(), "mtorlu_hr-1.4.0.hex", hex));
}

// A null home and an empty one give the same error, since neither names a folder.
TEST(Downloads, FolderFailures) {
  TempDir dir;
  EXPECT_EQ(write_to_downloads(nullptr, "a.hex", bytes(HEX)).error().display(),
            "Cannot locate your Downloads folder");
  EXPECT_EQ(write_to_downloads("", "a.hex", bytes(HEX)).error().display(),
            "Cannot locate your Downloads folder");
  // A regular file takes the name Downloads, so the folder can be neither created nor opened.
  write_file(dir.path() / "Downloads", "a file");
  auto blocked = write_to_downloads(dir.path().c_str(), "a.hex", bytes(HEX));
  ASSERT_FALSE(blocked);
  // Only the outer message is compared. The chain must hold one more entry, the cause beneath it,
  // whose wording is left open.
  EXPECT_EQ(blocked.error().message(), "Cannot open your Downloads folder");
  EXPECT_EQ(blocked.error().chain().size(), 2u);
  // Names that would leave the folder are never created.
  fs::remove(dir.path() / "Downloads");
  // Covers a step upwards, an absolute path, a subfolder, an extension without a stem and an empty
  // name. All get the same error as a bad file name in the metadata.
  for (const char* name : {"../a.hex", "/tmp/a.hex", "sub/a.hex", ".hex", ""}) {
    EXPECT_EQ(write_to_downloads(dir.path().c_str(), name, bytes(HEX)).error().display(),
              "Invalid firmware filename")
        << name;
  }
}

// A write that fails half-way leaves nothing behind. The file size limit makes
// the write fail; it runs in a child so the limit stays there.
TEST(Downloads, FailedWriteLeavesNoFile) {
  TempDir dir;
  // At 64 KiB this is sixteen times the limit set in the child, so the write must fail after the
  // file has been created.
  const std::string big(64 * 1024, ':');
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with "File too large" instead and the error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = write_to_downloads(dir.path().c_str(), "big.hex", bytes(big));
    // A failed expectation in the child would not reach the parent, so the result travels as the
    // exit status. Leaving through _exit runs no destructors, so the child does not clean up the
    // temporary folder that the parent still inspects.
    const bool right =
        !saved && saved.error().display() == "Cannot write " +
                                                 (dir.path() / "Downloads" / "big.hex").string() +
                                                 ": File too large";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal; the exit status means something only after the
  // former.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The folder made on the way stays; only the partial file must be gone.
  EXPECT_TRUE(fs::is_directory(dir.path() / "Downloads"));
  EXPECT_FALSE(fs::exists(dir.path() / "Downloads" / "big.hex"));
}

// --- Catalog releases ---

class CatalogReleases : public ::testing::Test {
 protected:
  // The release mtorlu_hr 1.4.0 published as the catalog lists it.
  ReleaseEntry publish(const Metadata& metadata = release_metadata(),
                       const std::string& hex = HEX) {
    // Each publish call returns the file's catalog entry with its name and digest. The names and
    // the version 1.4.0 are fixed whatever the metadata says, so a test can make the manifest
    // disagree with its entry.
    const auto hex_file = catalog.publish("mtorlu_hr_1.4.0.hex", hex);
    const auto json_file = catalog.publish("mtorlu_hr_1.4.0.json", manifest_json(metadata));
    return {"1.4.0", hex_file, json_file};
  }
  // Serves the published files and records the requests, which lets tests check what was fetched
  // and in which order.
  test::LocalCatalog catalog;
};

TEST_F(CatalogReleases, DownloadsManifestThenHexAndChecksThem) {
  const auto entry = publish();
  auto prepared = prepare_catalog_release(entry, board_identity(), catalog.endpoint());
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->release.label, "Quendrel · mtorlu_hr_1.4.0.hex");
  EXPECT_EQ(prepared->release.metadata, release_metadata());
  EXPECT_EQ(prepared->release.image.size(), 256u);
  EXPECT_EQ(prepared->hex, bytes(HEX));
  const auto requests = catalog.requests();
  // Exactly two requests, the manifest first. Each address contains the digest of the file it asks
  // for, taken from the entry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/firmware/" + entry.json.sha256 + "/mtorlu_hr_1.4.0.json");
  EXPECT_EQ(requests[1].target, "/api/firmware/" + entry.hex.sha256 + "/mtorlu_hr_1.4.0.hex");
}

TEST_F(CatalogReleases, RefusesAManifestThatNamesAnotherRelease) {
  auto metadata = release_metadata();
  // The entry says 1.4.0. The versions are compared as text, so 1.4 does not match it.
  metadata.version = "1.4";
  const auto entry = publish(metadata);
  EXPECT_EQ(prepare_catalog_release(entry, board_identity(), catalog.endpoint()).error().display(),
            "Release metadata does not match the selected firmware");
  auto renamed = entry;
  renamed.hex.name = "mtorlu_hr-1.4.0.hex";
  // The entry's version now agrees with the manifest, which leaves the HEX file name, with a dash
  // for the underscore, as the only difference.
  renamed.version = "1.4";
  EXPECT_EQ(
      prepare_catalog_release(renamed, board_identity(), catalog.endpoint()).error().display(),
      "Release metadata does not match the selected firmware");
  // The HEX file is never asked for.
  EXPECT_EQ(catalog.requests().size(), 2u);
}

TEST_F(CatalogReleases, PassesOnDownloadReaderAndCheckErrors) {
  const auto entry = publish();
  auto forged = entry;
  forged.hex.name = "mtorlu_hr_1.4.0.hex";
  // The entry now promises the digest of another text, while the sample HEX is served under it.
  // The download must be refused on its own digest, before the release checks see it.
  forged.hex.sha256 = sha256_hex(std::string_view("other")).value();
  catalog.publish_as(forged.hex, HEX);
  EXPECT_EQ(prepare_catalog_release(forged, board_identity(), catalog.endpoint()).error().display(),
            "Firmware download SHA-256 does not match the catalog");

  // The reader's error arrives as it is.
  const auto broken = catalog.publish("mtorlu_hr_1.5.0.json", R"({"family": 1})");
  // Loading from a folder puts a hint in front of this same error; the catalog path does not.
  EXPECT_EQ(
      prepare_catalog_release({"1.5.0", entry.hex, broken}, board_identity(), catalog.endpoint())
          .error()
          .display(),
      "invalid type: integer `1`, expected a string");

  auto other = board_identity();
  other.model = 2;
  EXPECT_EQ(prepare_catalog_release(entry, other, catalog.endpoint()).error().display(),
            "Unsupported device family/hardware");
}

// HOME is the one variable read; each test runs in its own process.
class ScopedHome {
 public:
  // A null argument removes HOME, while an empty string would set it to empty. The old value is
  // copied into a string first, because the pointer from getenv may no longer be valid after
  // setenv.
  explicit ScopedHome(const char* home) {
    if (const char* old = std::getenv("HOME")) previous_ = old;
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before, so the destructor removes the variable rather than setting
  // it to an empty text.
  std::optional<std::string> previous_;
};

TEST_F(CatalogReleases, SavesIntoDownloadsOnceAndNeverOverwrites) {
  TempDir dir;
  ScopedHome home(dir.path().c_str());
  const auto entry = publish();
  auto saved = save_release_to_downloads(entry, board_identity(), catalog.endpoint());
  ASSERT_TRUE(saved) << saved.error().display();
  const auto path = dir.path() / "Downloads" / "mtorlu_hr_1.4.0.hex";
  EXPECT_EQ(*saved, path.string());
  EXPECT_EQ(read_file(path), HEX);
  // The saved file is data, so others must not get the right to execute it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_exec, fs::perms::none);

  write_file(path, "edited by hand");
  auto again = save_release_to_downloads(entry, board_identity(), catalog.endpoint());
  ASSERT_FALSE(again);
  // Compares the outer message only, without the system's cause that display would append.
  EXPECT_EQ(again.error().message(),
            "Cannot create " + path.string() + ". An existing file is never overwritten.");
  EXPECT_EQ(read_file(path), "edited by hand");
}

TEST_F(CatalogReleases, SavesNothingForAReleaseThatFailsItsChecks) {
  TempDir dir;
  const auto entry = publish();
  auto other = board_identity();
  other.hardware = 1;
  {
    // The inner block restores HOME before the second ScopedHome below starts, so the two do not
    // overlap.
    ScopedHome home(dir.path().c_str());
    EXPECT_EQ(save_release_to_downloads(entry, other, catalog.endpoint()).error().display(),
              "Unsupported device family/hardware");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "Downloads"));
  // The board fits this time, so the checks pass and the missing HOME is what stops the save.
  ScopedHome unset(nullptr);
  EXPECT_EQ(
      save_release_to_downloads(entry, board_identity(), catalog.endpoint()).error().display(),
      "Cannot locate your Downloads folder");
}

TEST_F(CatalogReleases, ListsTheDeviceFamilyNewestFirst) {
  publish();
  // Version parts compare as numbers: 10 is greater than 4, so 1.10 comes before 1.4.0, where
  // plain text order would reverse them. The empty manifest does no harm, because listing does not
  // read manifests.
  catalog.publish("mtorlu_hr-1.10.hex", HEX);
  catalog.publish("mtorlu_hr-1.10.json", "{}");
  catalog.publish("torlu_2.0.hex", HEX);
  catalog.publish("torlu_2.0.json", "{}");
  auto releases = list_device_releases(board_identity(), catalog.endpoint());
  ASSERT_TRUE(releases) << releases.error().display();
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].version, "1.10");
  EXPECT_EQ((*releases)[1].version, "1.4.0");
  // Listing costs a single request, with no file of any release fetched.
  EXPECT_EQ(catalog.requests().size(), 1u);

  // Another board is refused before any request.
  for (auto change :
       {+[](DeviceIdentity& d) { d.model = 2; }, +[](DeviceIdentity& d) { d.hardware = 1; },
        +[](DeviceIdentity& d) { d.family = "torlu"; }}) {
    // The unary plus turns each lambda into a plain function pointer, which gives the three a
    // common type for the list.
    auto identity = board_identity();
    change(identity);
    EXPECT_EQ(list_device_releases(identity, catalog.endpoint()).error().display(),
              "No AVR109 board profile is configured for this firmware family/hardware");
  }
  EXPECT_EQ(catalog.requests().size(), 1u);
  // From here the catalog answers with status 503, and the user sees one general message instead
  // of the status.
  catalog.fail_all(503);
  EXPECT_EQ(list_device_releases(board_identity(), catalog.endpoint()).error().display(),
            "The Quendrel firmware catalog or file is unavailable. Try again or choose a local HEX "
            "file.");
}

}  // namespace
}  // namespace vexa
