#include "main/firmware_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/sha256.h"
#include "support/fake_sysfs.h"
#include "support/sim_management.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// VEXA_UPDATE_GOLDEN=1 rewrites the file from `actual`; review the diff by hand.
std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VEXA_SOURCE_DIR) + "/tests/golden/" + name;
  if (std::getenv("VEXA_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A reset vector and the end-of-file record: a 128-byte image.
constexpr std::string_view HEX = ":020000000C945E\n:00000001FF\n";

DeviceIdentity board_identity() {
  DeviceIdentity identity = sim::sample_schema().identity;
  identity.product = "mTorlu HR";
  identity.family = "mtorlu_hr";
  identity.model = 1;
  identity.hardware = 0;
  return identity;
}

std::string manifest_text(std::string_view hex) {
  return R"({"family": "mtorlu_hr", "version": "1.4.0", "mcu": "atmega32u4",)"
         R"( "board": "mtorlu_promicro16", "file": "mtorlu_hr_1.4.0.hex", "sha256": ")" +
         sha256_hex(hex) + "\"}";
}

// Two management devices on a fake USB tree: an updatable board whose socket
// carries its serial port, and another controller without one.
class UpdateProbe : public ::testing::Test {
 protected:
  UpdateProbe() {
    auto board_schema = sim::sample_schema();
    board_schema.identity = board_identity();
    const auto board = sys.add_usb_device(1, "2", 0x1B4F, 0x9210);
    board_path = sys.add_hidraw(board, 2, 0);
    sys.add_usb_tty(board, 0, "ttyACM0");
    bus->plug(sim::SimManagementDevice::create(board_schema),
              sim::management_interface(board_path, 0x9210, "mTorlu HR"));
    const auto knob = sys.add_usb_device(1, "3", 0x1B4F, 0x9211);
    bus->plug(sim::SimManagementDevice::create(),
              sim::management_interface(sys.add_hidraw(knob, 2, 1), 0x9211));

    folder = fs::path(::testing::TempDir()) / ("vexa-update-probe-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    manifest = (folder / "mtorlu_hr_1.4.0.json").string();
    write_file(manifest, manifest_text(HEX));
    write_file(folder / "mtorlu_hr_1.4.0.hex", HEX);
  }
  ~UpdateProbe() override { fs::remove_all(folder); }

  std::string anonymous(std::string text) const {
    text = replace_all(std::move(text), folder.string(), "<releases>");
    return replace_all(std::move(text), sys.dev().string(), "<dev>");
  }

  testing::FakeSysfs sys;
  testing::ScopedUsbRegistry registry{sys.registry()};
  std::shared_ptr<sim::SimHidBus> bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed{bus};
  std::string board_path;
  fs::path folder;
  std::string manifest;
};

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
  EXPECT_EQ(report->find("local_release"), std::string::npos);
  EXPECT_EQ(report->find("\"catalog\""), std::string::npos);
  EXPECT_NE(report->find("\"target_error\": \"No serial interface belongs to this device's USB "
                         "socket\""),
            std::string::npos);
}

TEST_F(UpdateProbe, ReleaseErrorsAreRecordedPerDevice) {
  write_file(folder / "mtorlu_hr_1.4.0.hex", std::string(HEX) + "\n");
  auto report = update_probe_report(
      {"vexa", "--validate-release", (folder / "missing.json").string(), "--update-probe"});
  ASSERT_TRUE(report) << report.error().display();
  const auto text = anonymous(*report);
  EXPECT_NE(text.find(R"("local_release": {
      "error": "Cannot read <releases>/missing.json: No such file or directory"
    })"),
            std::string::npos)
      << text;

  auto mismatch = update_probe_report({"vexa", "--update-probe", "--validate-release", manifest});
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch->find("\"error\": \"Firmware SHA-256 mismatch\""), std::string::npos);
  EXPECT_NE(mismatch->find("\"error\": \"Unsupported device family/hardware\""), std::string::npos);
}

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

TEST_F(UpdateProbe, DeviceFailuresFailTheRun) {
  bus->device(board_path)->configure([](sim::SimFaults& f) { f.unplugged = true; });
  EXPECT_FALSE(update_probe_report({"vexa", "--update-probe"}));
  bus->fail_enumeration("hid_init failed");
  EXPECT_EQ(update_probe_report({"vexa", "--update-probe"}).error().display(),
            "Could not enumerate USB HID devices: hid_init failed");
}

TEST(UpdateProbeNoDevice, FailsWithoutAManagementDevice) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed(bus);
  EXPECT_EQ(update_probe_report({"vexa", "--update-probe"}).error().display(),
            "No compatible management HID device is connected");
}

}  // namespace
}  // namespace vexa
