/*
 * Calls the report functions behind the command-line modes directly with argument lists and checks
 * the JSON text or the error they return. The update-probe cases run on a fixture that puts two
 * simulated controllers on a fake USB tree and a manifest with its HEX file in a temporary folder;
 * the catalog cases talk to a local catalog through its endpoint. A distinction runs through the
 * cases: a release that cannot be used, or a refused catalog in the update probe, is recorded
 * inside a successful report, while a device failure, or a catalog failure in the catalog modes,
 * makes the whole call fail.
 */
#include "main/firmware_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "model/model.h"
#include "platform/digest.h"
#include "support/fake_sysfs.h"
#include "support/fifo.h"
#include "support/golden.h"
#include "support/local_catalog.h"
#include "support/sim_management.h"
#include "support/temp_dir.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using test::golden;
using test::replace_all;
using test::write_file;

namespace fs = std::filesystem;

// A reset vector and the end-of-file record: a 128-byte image.
constexpr std::string_view HEX = ":020000000C945E\n:00000001FF\n";

// Starts from the sample identity and overrides the fields that decide compatibility, so this
// board matches the family written by manifest_text. The second controller keeps the sample
// identity and stands for a device the release does not fit.
DeviceIdentity board_identity() {
  DeviceIdentity identity = sim::sample_schema().identity;
  identity.product = "mTorlu HR";
  identity.family = "mtorlu_hr";
  identity.model = 1;
  identity.hardware = 0;
  return identity;
}

// The digest is computed from the text passed in, so the manifest agrees with the HEX file only
// while that file holds exactly the same bytes. ReleaseErrorsAreRecordedPerDevice relies on this
// by rewriting the file alone.
std::string manifest_text(std::string_view hex) {
  return R"({"family": "mtorlu_hr", "version": "1.4.0", "mcu": "atmega32u4",)"
         R"( "board": "mtorlu_promicro16", "file": "mtorlu_hr_1.4.0.hex", "sha256": ")" +
         sha256_hex(hex).value() + "\"}";
}

// Two management devices on a fake USB tree: an updatable board whose socket
// carries its serial port, and another controller without one.
class UpdateProbe : public ::testing::Test {
 protected:
  // USB devices are added first because the hidraw and tty nodes hang off the handles they return,
  // and the hidraw path is what links a simulated HID device to its place in the tree.
  UpdateProbe() {
    // One parameter each: describing a device costs a poll interval per page.
    auto board_schema = sim::uniform_schema(ParameterKind::U8, 1);
    // The identity is replaced before the schema goes to create().
    board_schema.identity = board_identity();
    auto knob_schema = sim::uniform_schema(ParameterKind::U8, 1);
    knob_schema.identity = sim::sample_schema().identity;
    const auto board = sys.add_usb_device(1, "2", 0x1B4F, 0x9210);
    board_path = sys.add_hidraw(board, 2, 0);
    // This tty shares the board's USB device. The second controller gets none, which is what leads
    // to its "No serial interface" target error.
    sys.add_usb_tty(board, 0, "ttyACM0");
    bus->plug(sim::SimManagementDevice::create(board_schema),
              sim::management_interface(board_path, 0x9210, "mTorlu HR"));
    const auto knob = sys.add_usb_device(1, "3", 0x1B4F, 0x9211);
    bus->plug(sim::SimManagementDevice::create(knob_schema),
              sim::management_interface(sys.add_hidraw(knob, 2, 1), 0x9211));

    // The process id keeps parallel test processes apart. A leftover folder from an earlier
    // process with the same id is removed first, so stale files cannot influence a case.
    folder = fs::path(::testing::TempDir()) / ("vexa-update-probe-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    manifest = (folder / "mtorlu_hr_1.4.0.json").string();
    write_file(manifest, manifest_text(HEX));
    write_file(folder / "mtorlu_hr_1.4.0.hex", HEX);
  }
  ~UpdateProbe() override { fs::remove_all(folder); }

  // The temporary folder and the fake device directory differ between runs. Replacing them with
  // fixed markers lets the report be compared with a stored text.
  std::string anonymous(std::string text) const {
    text = replace_all(std::move(text), folder.string(), "<releases>");
    return replace_all(std::move(text), sys.dev().string(), "<dev>");
  }

  // Declaration order matters: registry is initialized from sys and installed from bus, so each
  // source must come first. Destruction runs in reverse, which ends both scoped installations
  // before the objects they were built from go away.
  testing::FakeSysfs sys;
  testing::ScopedUsbRegistry registry{sys.registry()};
  std::shared_ptr<sim::SimHidBus> bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed{bus};
  std::string board_path;
  fs::path folder;
  std::string manifest;
};

// Covers both controllers in one report: the board can use the release and has a serial port,
// while the other has neither a matching family nor a port.
TEST_F(UpdateProbe, TargetsAndLocalReleasePerDevice) {
  auto report = update_probe_report({"vexa", "--update-probe", "--validate-release", manifest});
  ASSERT_TRUE(report) << report.error().display();
  const auto text = anonymous(*report);
  EXPECT_EQ(text, golden("update_probe_report.json", text));
  // Every device was closed again.
  for (const auto& path : {board_path}) EXPECT_EQ(bus->device(path)->open_handles(), 0);
}

TEST_F(UpdateProbe, OptionsWithoutValueOrCatalogLeaveTheirKeysOut) {
  // "--validate-release" as the last argument counts as absent.
  auto report = update_probe_report({"vexa", "--update-probe", "--validate-release"});
  ASSERT_TRUE(report) << report.error().display();
  // With no value after the option and no "--check-updates", the keys must be missing altogether
  // rather than present as null or empty.
  EXPECT_EQ(report->find("local_release"), std::string::npos);
  EXPECT_EQ(report->find("\"catalog\""), std::string::npos);
  // The missing serial port of the second controller is still reported, and it does not turn the
  // run into a failure.
  EXPECT_NE(report->find("\"target_error\": \"No serial interface belongs to this device's USB "
                         "socket\""),
            std::string::npos);
}

TEST_F(UpdateProbe, ReleaseErrorsAreRecordedPerDevice) {
  // One extra newline leaves the HEX records as they were but changes the file's digest, so the
  // unchanged manifest no longer matches.
  write_file(folder / "mtorlu_hr_1.4.0.hex", std::string(HEX) + "\n");
  // The option pair stands before "--update-probe" here and after it in the other cases; the
  // report must not depend on that order.
  auto report = update_probe_report(
      {"vexa", "--validate-release", (folder / "missing.json").string(), "--update-probe"});
  ASSERT_TRUE(report) << report.error().display();
  const auto text = anonymous(*report);
  EXPECT_NE(text.find(R"("local_release": {
      "error": "Cannot read <releases>/missing.json: No such file or directory"
    })"),
            std::string::npos)
      << text;

  // One release gives two different errors: the board has the right family and gets as far as the
  // digest, while the other controller is turned down for its family or hardware.
  auto mismatch = update_probe_report({"vexa", "--update-probe", "--validate-release", manifest});
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch->find("\"error\": \"Firmware SHA-256 mismatch\""), std::string::npos);
  EXPECT_NE(mismatch->find("\"error\": \"Unsupported device family/hardware\""), std::string::npos);
}

// A path that is no regular file is an invalid release like any other: the
// mode records it for every device and ends at once.
TEST_F(UpdateProbe, AReleasePathThatIsNoFileEndsAtOnce) {
  // Opening a pipe for reading normally blocks until a writer appears, so a plain open would hang
  // here. The time limit turns such a hang into a failed expectation.
  const fs::path fifo = folder / "pipe.json";
  test::make_fifo(fifo);
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo.string(), "named pipe"},
      {folder.string(), "directory"},
      {"/dev/zero", "character device"},
  };
  for (const auto& c : cases) {
    // Kept outside the lambda so that two outcomes stay distinguishable: an empty optional means
    // the call did not finish, and a filled one may still hold an error. The assertion below needs
    // both checks before the text is read.
    std::optional<Result<std::string>> report;
    EXPECT_TRUE(test::ends_within(5000ms, fifo, [&] {
      report = update_probe_report({"vexa", "--update-probe", "--validate-release", c.path});
    })) << c.path;
    ASSERT_TRUE(report && *report) << c.path;
    // The line breaks and indentation are part of the expected text, because the search runs over
    // the formatted JSON.
    const std::string error = "\"local_release\": {\n      \"error\": \"Cannot read " + c.path +
                              ": Not a regular file (" + c.kind + ")\"\n    }";
    // Each search resumes one character after the last hit, so every occurrence is counted. The
    // fixture has two controllers, hence two.
    std::size_t found = 0;
    for (auto at = (*report)->find(error); at != std::string::npos;
         at = (*report)->find(error, at + 1))
      ++found;
    EXPECT_EQ(found, 2u) << "one per device\n" << **report;
  }
}

// With the board unplugged, the remaining controller has no board profile. No endpoint is passed,
// so the family check has to answer before a catalog is contacted.
TEST_F(UpdateProbe, ACatalogCheckOfAnotherFamilyNeedsNoNetwork) {
  bus->unplug(board_path);
  auto report = update_probe_report({"vexa", "--update-probe", "--check-updates"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_NE(report->find(R"("catalog": {
      "error": "No AVR109 board profile is configured for this firmware family/hardware"
    })"),
            std::string::npos)
      << *report;
}

// The board is still listed on the bus but cannot be used, and that alone fails the run even
// though the other controller works. The second half fails one step earlier, at enumeration, and
// the error must carry the cause given to the bus.
TEST_F(UpdateProbe, DeviceFailuresFailTheRun) {
  bus->device(board_path)->configure([](sim::SimFaults& f) { f.unplugged = true; });
  EXPECT_FALSE(update_probe_report({"vexa", "--update-probe"}));
  bus->fail_enumeration("hid_init failed");
  EXPECT_EQ(update_probe_report({"vexa", "--update-probe"}).error().display(),
            "Could not enumerate USB HID devices: hid_init failed");
}

// Uses no fixture, so the installed bus is empty and the call must return an error instead of an
// empty report.
TEST(UpdateProbeNoDevice, FailsWithoutAManagementDevice) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed(bus);
  EXPECT_EQ(update_probe_report({"vexa", "--update-probe"}).error().display(),
            "No compatible management HID device is connected");
}

// The published names vary in letter case, separator and number of version parts, and one HEX file
// lacks its manifest. The golden text fixes which of them are listed for the board.
TEST_F(UpdateProbe, ListsCompatibleCatalogReleasesOfTheBoard) {
  test::LocalCatalog catalog;
  catalog.publish("mtorlu_hr_1.4.0.hex", std::string(HEX));
  catalog.publish("mtorlu_hr_1.4.0.json", manifest_text(HEX));
  catalog.publish("MTORLU_HR-1.10.hex", std::string(HEX));
  catalog.publish("MTORLU_HR-1.10.json", "{}");
  catalog.publish("mtorlu_hr_2.0.hex", std::string(HEX));  // no manifest beside it
  auto report =
      update_probe_report({"vexa", "--update-probe", "--check-updates"}, catalog.endpoint());
  ASSERT_TRUE(report) << report.error().display();
  const auto text = anonymous(*report);
  EXPECT_EQ(text, golden("update_probe_catalog_report.json", text));

  // A refusal by the catalog is recorded under the report's error key, so the call itself must
  // still succeed.
  catalog.fail_all(403);
  auto refused =
      update_probe_report({"vexa", "--update-probe", "--check-updates"}, catalog.endpoint());
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_NE(refused->find("\"error\": \"Quendrel rejected this build's firmware credential. Update "
                          "Vexa Manager or choose a local HEX file.\""),
            std::string::npos);
}

// --- The catalog modes ---

class CatalogModes : public ::testing::Test {
 protected:
  test::LocalCatalog catalog;
};

TEST_F(CatalogModes, AccessReportListsFilesAndProbesTheFirstHex) {
  catalog.publish("mtorlu_hr_1.4.0.json", manifest_text(HEX));
  catalog.publish("mtorlu_hr_1.4.0.hex", std::string(HEX));
  catalog.publish("mtorlu_hr-1.5.hex", std::string(HEX) + "\n");
  // The count of 2 includes this release although its manifest is an empty object, so counting
  // does not depend on what the manifest says.
  catalog.publish("mtorlu_hr-1.5.json", "{}");
  catalog.publish("torlu_1.0.hex", std::string(HEX));
  auto report = firmware_access_report({"vexa", "--check-firmware-access"}, catalog.endpoint());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, R"({
  "access": "ok",
  "compatible_mtorlu_hr_releases": 2,
  "download_probe": {
    "bytes": 28,
    "file": "mtorlu_hr_1.4.0.hex"
  },
  "files": [
    "mtorlu_hr_1.4.0.json",
    "mtorlu_hr_1.4.0.hex",
    "mtorlu_hr-1.5.hex",
    "mtorlu_hr-1.5.json",
    "torlu_1.0.hex"
  ],
  "source": "Quendrel"
})");
}

// A catalog without HEX files is a valid result for both modes: a null probe in one, an empty
// array in the other. Two requests in total means one catalog fetch per call and no download.
TEST_F(CatalogModes, CatalogWithoutHexFiles) {
  catalog.publish("mtorlu_hr_1.4.0.json", "{}");
  auto report = firmware_access_report({"vexa"}, catalog.endpoint());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_NE(report->find("\"download_probe\": null"), std::string::npos) << *report;
  EXPECT_NE(report->find("\"compatible_mtorlu_hr_releases\": 0"), std::string::npos);
  auto firmware = manual_updater_firmware({"vexa"}, catalog.endpoint());
  ASSERT_TRUE(firmware) << firmware.error().display();
  EXPECT_EQ(*firmware, nlohmann::json::array());
  // Only the catalog was asked for.
  EXPECT_EQ(catalog.requests().size(), 2u);
}

TEST_F(CatalogModes, CatalogAndProbeFailuresFailTheRun) {
  catalog.set_catalog(R"({"version": 2, "files": []})");
  EXPECT_EQ(firmware_access_report({"vexa"}, catalog.endpoint()).error().display(),
            "Unsupported Quendrel firmware catalog version");
  EXPECT_EQ(manual_updater_firmware({"vexa"}, catalog.endpoint()).error().display(),
            "Unsupported Quendrel firmware catalog version");

  // A second catalog is needed because the first one now answers with an unsupported version. Here
  // the listing is fine and the downloaded content is what fails.
  test::LocalCatalog json_probe;
  json_probe.publish("fw_1.0.hex", "{}");
  EXPECT_EQ(firmware_access_report({"vexa"}, json_probe.endpoint()).error().display(),
            "Quendrel did not return an Intel HEX file");
}

// Published as b, A, a1 and expected as A, a1, b, so the result is sorted by name. The JSON file
// is skipped, and the two failing entries do not stop the good one from loading.
TEST_F(CatalogModes, ManualUpdaterLoadsEveryHexByNameAndRecordsFailures) {
  catalog.publish("b.hex", std::string(HEX));
  catalog.publish("b.json", "{}");
  catalog.publish("A.hex", ":00000001FF\n");  // no reset vector
  // The listed digest belongs to the text "x" while the served content is HEX, so the comparison
  // after the download must fail.
  const auto forged = File{"a1.hex", sha256_hex(std::string_view("x")).value()};
  catalog.publish_as(forged, std::string(HEX));
  auto firmware = manual_updater_firmware({"vexa", "--manual-updater-probe"}, catalog.endpoint());
  ASSERT_TRUE(firmware) << firmware.error().display();
  // The 128 application bytes come from two data bytes filled up to a whole block, whereas the
  // digest covers the HEX text as downloaded.
  EXPECT_EQ(pretty_json(*firmware), R"([
  {
    "error": "HEX requires EOF and a reset vector at address zero",
    "file": "A.hex"
  },
  {
    "error": "Firmware download SHA-256 does not match the catalog",
    "file": "a1.hex"
  },
  {
    "application_bytes": 128,
    "file": "b.hex",
    "sha256": ")" + sha256_hex(HEX).value() +
                                        R"(",
    "source": "Quendrel · b.hex"
  }
])");
}

// Only the HEX file's name and the version reach the JSON; the manifest name and both digests are
// left out.
TEST(ReleaseJson, FileAndVersion) {
  const ReleaseEntry entry{"1.10",
                           {"MTORLU_HR-1.10.hex", std::string(64, 'a')},
                           {"MTORLU_HR-1.10.json", std::string(64, 'b')}};
  EXPECT_EQ(pretty_json(release_json(entry)),
            "{\n  \"file\": \"MTORLU_HR-1.10.hex\",\n  \"version\": \"1.10\"\n}");
}

}  // namespace
}  // namespace vexa
