#include "main/reports.h"

#include <gtest/gtest.h>

#include <memory>

#include "discovery/discovery.h"
#include "protocol/hid_host.h"
#include "support/fake_sysfs.h"

namespace vexa {
namespace {

// A HID bus that lists fixed interfaces and counts every open.
struct ListingHost : HidHost {
  std::vector<HidInterfaceInfo> interfaces;
  int opens = 0;
  Result<std::vector<HidInterfaceInfo>> enumerate() override { return interfaces; }
  Result<std::unique_ptr<ReportTransport>> open(const std::string&) override {
    ++opens;
    return fail(MANAGEMENT_OPEN_FAILED);
  }
};

class ScopedHidHost {
 public:
  explicit ScopedHidHost(std::shared_ptr<HidHost> host) { set_hid_host(std::move(host)); }
  ~ScopedHidHost() { set_hid_host(nullptr); }
};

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
  ScopedHidHost scoped(std::make_shared<ListingHost>());
  EXPECT_FALSE(serial_probe_report({"vexa"}));
}

}  // namespace
}  // namespace vexa
