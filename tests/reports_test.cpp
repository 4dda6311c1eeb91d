#include "main/reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "discovery/discovery.h"
#include "protocol/hid_host.h"
#include "support/fake_sysfs.h"
#include "support/golden.h"
#include "support/legacy_board_sim.h"
#include "support/sim_management.h"

namespace vexa {
namespace {

using test::golden;
using test::replace_all;

// A HID bus that lists fixed interfaces and counts every open.
struct ListingHost : HidHost {
  // Filled by the test before the report runs; enumerate hands out a copy.
  std::vector<HidInterfaceInfo> interfaces;
  int opens = 0;
  Result<std::vector<HidInterfaceInfo>> enumerate() override { return interfaces; }
  Result<std::unique_ptr<ReportTransport>> open(const std::string&) override {
    // Counted before the failure is returned, so zero means that no open was even tried.
    ++opens;
    return fail(MANAGEMENT_OPEN_FAILED);
  }
};

// The HID host is one setting shared by the process. The destructor clears it, also when an
// assertion ends the test early, but does not bring back a host installed before.
class ScopedHidHost {
 public:
  explicit ScopedHidHost(std::shared_ptr<HidHost> host) { set_hid_host(std::move(host)); }
  ~ScopedHidHost() { set_hid_host(nullptr); }
};

// Both calls fail with the same text, so a test can look for it as the innermost cause.
struct FailingRegistry : platform::UsbRegistry {
  Result<platform::UsbDeviceRecord> hid_usb_device(std::string_view) const override {
    return fail("registry gone");
  }
  Result<std::vector<platform::SerialPortRecord>> serial_ports() const override {
    return fail("registry gone");
  }
};

TEST(PortReport, ListsPortsValueTreeSorted) {
  testing::FakeSysfs sys;
  testing::ScopedUsbRegistry registry(sys.registry());
  auto board = sys.add_usb_device(1, "2", 0x1B4F, 0x9209);
  auto adapter = sys.add_usb_device(3, "1.4", 0x0403, 0x6001);
  const auto acm = sys.add_usb_tty(board, 0, "ttyACM0");
  const auto usb = sys.add_usb_tty(adapter, 0, "ttyUSB0");
  sys.add_platform_tty("ttyS0");
  auto report = usb_port_report({"vexa", "--list-usb-ports"}, false);
  ASSERT_TRUE(report) << report.error().display();
  // Keys are in alphabetical order and ids are decimal: 0x1B4F is 6991 and 0x9209 is 37385. In the
  // socket, two digits for the bus are followed by one for each port on the way, padded with
  // zeros, so bus 3 with port 1.4 gives 03140000. The platform port ttyS0 has no USB device and is
  // left out.
  EXPECT_EQ(*report, R"({
  "firmware": [],
  "ports": [
    {
      "pid": 37385,
      "port": ")" + acm + R"(",
      "usb_socket": "usb:01200000",
      "vid": 6991
    },
    {
      "pid": 24577,
      "port": ")" + usb + R"(",
      "usb_socket": "usb:03140000",
      "vid": 1027
    }
  ]
})");
}

TEST(PortReport, ScanFailureFailsTheRun) {
  testing::ScopedUsbRegistry registry(std::make_shared<FailingRegistry>());
  auto report = usb_port_report({"vexa"}, false);
  ASSERT_FALSE(report);
  // The innermost entry is compared, so the outer context may be worded freely.
  EXPECT_EQ(report.error().chain().back(), "registry gone");
  auto with_firmware = usb_port_report({"vexa"}, true);
  ASSERT_FALSE(with_firmware);
  EXPECT_EQ(with_firmware.error().chain().back(), "registry gone");  // before any catalog request
}

TEST(SerialProbe, ManagementDeviceIsListedButNeverOpened) {
  testing::FakeSysfs sys;
  testing::ScopedUsbRegistry registry(sys.registry());
  auto host = std::make_shared<ListingHost>();
  ScopedHidHost scoped(host);
  auto board = sys.add_usb_device(1, "2", 0x1B4F, 0x9203);
  const auto path = sys.add_hidraw(board, 2, 0);
  // The path must be the one the registry knows, since it ties the HID interface to its USB
  // device.
  host->interfaces.push_back({path, 0x1B4F, 0x9203, 2, 0xFF60, 0x01, "Torlu Pro", "Quendrel"});
  auto report = serial_probe_report({"vexa", "--serial-probe"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, R"([
  {
    "device": {
      "interface": 2,
      "manufacturer": "Quendrel",
      "path": ")" + path +
                         R"(",
      "product": "Torlu Pro",
      "product_id": 37379,
      "vendor": 6991
    },
    "transport": "hid"
  }
])");
  EXPECT_EQ(host->opens, 0);
}

TEST(SerialProbe, ScanFailureFailsTheRun) {
  testing::ScopedUsbRegistry registry(std::make_shared<FailingRegistry>());
  // The HID host works here and lists nothing, so the failure can only come from the registry.
  ScopedHidHost scoped(std::make_shared<ListingHost>());
  EXPECT_FALSE(serial_probe_report({"vexa"}));
}

// A management device, a legacy board answering on a pty, a legacy board whose
// port cannot be opened, and a model whose port is never opened.
TEST(SerialProbe, ReadsEachLegacyBoardAndRecordsFailures) {
  testing::FakeSysfs sys;
  testing::ScopedUsbRegistry registry(sys.registry());
  auto host = std::make_shared<ListingHost>();
  ScopedHidHost scoped(host);
  const auto hid = sys.add_hidraw(sys.add_usb_device(1, "1", 0x1B4F, 0x9203), 2, 0);
  host->interfaces.push_back({hid, 0x1B4F, 0x9203, 2, 0xFF60, 0x01, "Torlu Pro", "Quendrel"});

  auto board = sim::LegacyBoardSim::start({.model = LegacyModel::MTorlu});
  const auto node = sys.add_usb_tty(sys.add_usb_device(1, "2", 0x1B4F, 0x9209), 0, "ttyACM0");
  // The plain file made for ttyACM0 gives way to a link to the simulator's pty, so opening the
  // listed port reaches the simulated board.
  std::filesystem::remove(node);
  std::filesystem::create_symlink(board->port_path(), node);
  sys.add_usb_tty(sys.add_usb_device(1, "3", 0x1B4F, 0x920A), 0, "ttyACM1");  // a plain file
  sys.add_usb_tty(sys.add_usb_device(1, "4", 0x1B4F, 0x920C), 0, "ttyACM2");

  LegacyOptions legacy;
  // A pty has no modem lines to switch, so the port is opened through the simulator's own
  // function.
  legacy.open_port = sim::modem_lines_stand_in();
  auto report = serial_probe_report({"vexa", "--serial-probe"}, legacy);
  ASSERT_TRUE(report) << report.error().display();
  // The device folder differs between runs and is replaced by a fixed word before the comparison
  // with the stored text.
  const auto text = replace_all(*report, sys.dev().string(), "<dev>");
  EXPECT_EQ(text, golden("serial_probe_report.json", text));
  EXPECT_EQ(host->opens, 0);
  // Each board's port is closed again: opening it exclusively works once more.
  auto again = serial_probe_report({"vexa", "--serial-probe"}, legacy);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *report);
}

TEST(Probe, StreamsEveryDeviceInFieldOrder) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed(bus);
  auto first = sim::SimManagementDevice::create();
  // Only the first device gets a state of its own. The second has a different schema, so the
  // report covers two unlike devices.
  first->set_state({7, 5, true});
  bus->plug(first, sim::management_interface("sim:1"));
  bus->plug(sim::SimManagementDevice::create(sim::uniform_schema(ParameterKind::I16, 2, 2)),
            sim::management_interface("sim:2", 0x9211, "Sim Fader", "Quendrel", 0x1B4F, 0));
  // Not a management collection: never listed, never opened.
  auto keyboard = sim::management_interface("sim:0", 0x9212, "Keyboard");
  // Changing the usage page alone takes the interface out of the management collection.
  keyboard.usage_page = 0x0001;
  bus->plug_interface(keyboard);
  auto report = probe_report({"vexa", "--probe"});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(*report, golden("probe_report.json", *report));
  EXPECT_EQ(first->open_handles(), 0);
  // Two opens for the two management devices, and none for the keyboard.
  EXPECT_EQ(bus->opens(), 2u);
}

TEST(Probe, FailsWithoutDeviceOrWhenOneCannotBeDescribed) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost installed(bus);
  EXPECT_EQ(probe_report({"vexa"}).error().display(),
            "No compatible management HID device is connected");
  auto broken = sim::SimManagementDevice::create();
  // The device stays listed on the bus but cannot be opened. The working one beside it does not
  // save the report, which fails as a whole rather than leaving a device out.
  broken->configure([](sim::SimFaults& f) { f.unplugged = true; });
  bus->plug(sim::SimManagementDevice::create(), sim::management_interface("sim:1"));
  bus->plug(broken, sim::management_interface("sim:2"));
  auto report = probe_report({"vexa"});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), MANAGEMENT_OPEN_FAILED);
  // Enumeration itself now fails, which is reported differently from an empty bus, with the cause
  // after the colon.
  bus->fail_enumeration("hid_init failed");
  EXPECT_EQ(probe_report({"vexa"}).error().display(),
            "Could not enumerate USB HID devices: hid_init failed");
}

}  // namespace
}  // namespace vexa
