/*
 * Exercises device discovery from socket naming up to the scanning thread, with a simulated HID
 * bus and a fake sysfs tree in place of hardware. The registry tests turn sysfs nodes into USB
 * sockets and ids. The listing and socket tests build on that, because the socket text is what
 * ties a board's management interface to its serial port. The functions under test take no bus or
 * registry argument, so scoped objects that must outlive the calls put the fakes in place. The
 * thread tests run the scan loop with their own lock, update flag and lister and watch it through
 * channels.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "discovery/locks.h"
#include "platform/usb_registry.h"
#include "protocol/hid_host.h"
#include "support/fake_sysfs.h"
#include "support/sim_management.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::RegistryNumber;
using testing::FakeSysfs;
using testing::ScopedUsbRegistry;

// --- Location ids ---

TEST(UsbLocation, TheIdWhereThePortsFitItTheKernelPortPathBeyond) {
  struct Case {
    unsigned bus;
    const char* ports;
    const char* location;  // nullptr: no socket location
  };
  // The short form is two hex digits of bus, then one nibble per port from the left, filled with
  // zeros on the right: bus 0x14 with ports 15.15 gives 14, f, f, 0000. A port above 15, a bus
  // above 255 or a seventh port does not fit, so the bus and port path are written out in decimal.
  // Leading zeros are dropped in both forms, so "3.017" and "3.17" name one socket.
  const Case cases[] = {
      {1, "2.3", "usb:01230000"},
      {1, "2", "usb:01200000"},
      {0x14, "15.15", "usb:14ff0000"},
      {255, "1.2.3.4.5.6", "usb:ff123456"},
      {1, "03.5", "usb:01350000"},
      {1, "16", "usb:1-16"},
      {1, "3.17", "usb:1-3.17"},
      {1, "3.017", "usb:1-3.17"},
      {2, "1.2.3.4.5.6.7", "usb:2-1.2.3.4.5.6.7"},  // deeper than six nibbles
      {256, "1", "usb:256-1"},
      {1, "0", nullptr},  // the root hub itself
      {1, "16.0", nullptr},
      {0, "1", nullptr},
      {1, "", nullptr},
      {1, "2..3", nullptr},
      {1, "2.x", nullptr},
      {1, "-1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bus) + " " + c.ports);
    auto location = platform::usb_socket_location(c.bus, c.ports);
    // A null location marks a row that must fail, and all such rows share one error text, whether
    // the port path is malformed or holds a zero.
    if (c.location) {
      ASSERT_TRUE(location) << location.error().display();
      EXPECT_EQ(*location, c.location);
    } else {
      ASSERT_FALSE(location);
      EXPECT_EQ(location.error().display(), "This HID device has no USB socket location");
    }
  }
}

TEST(UsbLocation, EverySocketHasItsOwnText) {
  // Ports on both sides of the nibble limit, chains on both sides of six.
  std::set<std::string> seen;
  // Counts every socket tried, to compare with the number of distinct texts. Four ports over
  // depths 1 to 7 give 4 + 16 + ... + 16384 = 21844 chains, and three buses make that 65532.
  std::size_t sockets = 0;
  // The empty path seeds the first round. It gets no dot in front of its port, so depth 1 yields
  // "1" and not ".1".
  std::vector<std::string> paths = {""};
  for (int depth = 1; depth <= 7; ++depth) {
    std::vector<std::string> longer;
    for (const auto& path : paths) {
      for (const char* port : {"1", "15", "16", "31"}) {
        longer.push_back(path.empty() ? port : path + "." + port);
      }
    }
    // Replaces the shorter chains, so each round tests only paths of exactly this depth and no
    // socket is counted twice.
    paths = std::move(longer);
    for (unsigned bus : {1u, 255u, 256u}) {
      for (const auto& path : paths) {
        auto location = platform::usb_socket_location(bus, path);
        ASSERT_TRUE(location) << bus << " " << path;
        seen.insert(*location);
        ++sockets;
      }
    }
  }
  // A set drops repeats, so two sockets sharing one text would leave it smaller than the count.
  // Such a clash would let one board claim another board's serial port.
  EXPECT_EQ(seen.size(), sockets);
}

TEST(MacRegistryRules, ParsesServicePath) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> id;
    const char* error;
  };
  // The number must fit 64 bits unsigned: 18446744073709551615 is the largest value, and one more
  // is refused rather than wrapped. A single plus sign is accepted, a minus sign is not. Without
  // the colon the prefix does not match at all, which gives the other error.
  const Case cases[] = {
      {"DevSrvsID:4294971569", 4294971569ull, nullptr},
      {"DevSrvsID:+17", 17, nullptr},
      {"DevSrvsID:18446744073709551615", 18446744073709551615ull, nullptr},
      {"DevSrvsID:18446744073709551616", {}, "Invalid macOS HID service ID"},
      {"DevSrvsID:", {}, "Invalid macOS HID service ID"},
      {"DevSrvsID:-5", {}, "Invalid macOS HID service ID"},
      {"DevSrvsID:++5", {}, "Invalid macOS HID service ID"},
      {"DevSrvsID:12a", {}, "Invalid macOS HID service ID"},
      {"DevSrvsID", {}, "Unrecognized macOS HID service path"},
      {"/dev/hidraw0", {}, "Unrecognized macOS HID service path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto id = platform::parse_hid_service_path(c.path);
    if (c.id) {
      ASSERT_TRUE(id) << id.error().display();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
  // The number's own failure stays as the cause.
  EXPECT_EQ(platform::parse_hid_service_path("DevSrvsID:").error().chain().size(), 2u);
}

TEST(MacRegistryRules, LocationAndIdNumbers) {
  using N = std::optional<RegistryNumber>;
  // The registry number is optional and carries a flag beside its value. Only a present number
  // with the flag set is used, as the refused values below show.
  EXPECT_EQ(*platform::location_from_registry_number(N({true, 0x14200000})), 0x14200000u);
  // Held as a negative 32-bit number: its bit pattern.
  EXPECT_EQ(platform::format_usb_location(*platform::location_from_registry_number(N({true, -1}))),
            "usb:ffffffff");
  EXPECT_EQ(*platform::location_from_registry_number(N({true, 0xFFFFFFFF})), 0xFFFFFFFFu);
  // Accepted values are those that fit 32 bits either signed or unsigned, except zero. 0x100000000
  // is one above the unsigned range and -2147483649 one below the signed range, so neither may be
  // cut down to 32 bits.
  for (N bad : {N(), N({false, 0x14200000}), N({true, 0}), N({true, 0x100000000}),
                N({true, -2147483649LL}), N({true, 0x100000000LL << 1})}) {
    auto location = platform::location_from_registry_number(bad);
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().display(), "This HID device has no USB socket location");
  }
  EXPECT_EQ(platform::usb_id_from_registry_number(N({true, 0x1B4F})), 0x1B4F);
  EXPECT_EQ(platform::usb_id_from_registry_number(N({true, 0xFFFF})), 0xFFFF);
  // Vendor and product ids take no negative form: -1 is refused here, although as a location it
  // stands for ffffffff. 0x10000 is the first value too large for 16 bits.
  for (N bad : {N(), N({false, 5}), N({true, -1}), N({true, 0x10000})}) {
    EXPECT_FALSE(platform::usb_id_from_registry_number(bad));
  }
}

// --- The Linux registry over fake sysfs trees ---

TEST(SysfsRegistry, HidrawResolvesToItsUsbDeviceThroughHubs) {
  FakeSysfs sys;
  auto board = sys.add_usb_device(1, "2.3", 0x1B4F, 0x9203);
  auto direct = sys.add_usb_device(3, "4", 0x1B4F, 0x9204);
  auto high = sys.add_usb_device(2, "1.16", 0x1B4F, 0x9203);
  // The last argument numbers the node, here hidraw2, and the middle one is the interface it hangs
  // on. The lookup has to climb from that interface to the USB device that carries the socket and
  // the ids.
  auto through_hub = sys.add_hidraw(board, 2, 0);
  auto on_root_port = sys.add_hidraw(direct, 0, 1);
  auto high_port = sys.add_hidraw(high, 0, 2);
  auto bluetooth = sys.add_non_usb_hidraw(3);
  auto registry = sys.registry();

  auto a = registry->hid_usb_device(through_hub);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, (platform::UsbDeviceRecord{"usb:01230000", 0x1B4F, 0x9203}));
  auto b = registry->hid_usb_device(on_root_port);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, (platform::UsbDeviceRecord{"usb:03400000", 0x1B4F, 0x9204}));
  auto c = registry->hid_usb_device(high_port);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*c, (platform::UsbDeviceRecord{"usb:2-1.16", 0x1B4F, 0x9203}));

  EXPECT_EQ(registry->hid_usb_device(bluetooth).error().display(),
            "Cannot locate the USB device behind this HID interface");
  // This path has the right form but no entry in the tree, so it fails as a device that cannot be
  // located. The paths below fail earlier, on their form: another prefix, another node type, no
  // number, or a directory that is not the fake /dev.
  EXPECT_EQ(registry->hid_usb_device((sys.dev() / "hidraw9").string()).error().display(),
            "Cannot locate the USB device behind this HID interface");
  for (std::string other : {std::string("DevSrvsID:42"), (sys.dev() / "ttyACM0").string(),
                            (sys.dev() / "hidrawx").string(), std::string("/elsewhere/hidraw0")}) {
    EXPECT_EQ(registry->hid_usb_device(other).error().display(), "Unrecognized HID device path")
        << other;
  }
}

TEST(SysfsRegistry, BootloaderOnTheSameSocketKeepsTheLocation) {
  FakeSysfs sys;
  auto app = sys.add_usb_device(1, "2.3", 0x1B4F, 0x9203);
  auto hid = sys.add_hidraw(app, 2, 0);
  auto registry = sys.registry();
  auto before = registry->hid_usb_device(hid);
  ASSERT_TRUE(before);

  // Reset into the bootloader: the board re-enumerates under other ids.
  sys.remove_usb_device(1, "2.3");
  auto loader = sys.add_usb_device(1, "2.3", 0x1B4F, 0x9205);
  sys.add_usb_tty(loader, 0, "ttyACM0");
  // The registry object was created before the board changed, so this also shows that it reads the
  // tree at each call and keeps no old snapshot.
  auto ports = registry->serial_ports();
  ASSERT_TRUE(ports) << ports.error().display();
  ASSERT_EQ(ports->size(), 1u);
  // The location depends on bus and port alone, which is why it can identify a board across a
  // change of product id.
  EXPECT_EQ((*ports)[0].device.location, before->location);
  EXPECT_EQ((*ports)[0].device.product, 0x9205);
}

TEST(SysfsRegistry, SerialPortsAreUsbTtysWithDeviceNodes) {
  FakeSysfs sys;
  auto board = sys.add_usb_device(1, "2.3", 0x1B4F, 0x9209);
  auto adapter = sys.add_usb_device(1, "1", 0x0403, 0x6001);
  // Seven ports deep, so its location below is the written-out form instead of the packed one.
  auto deep = sys.add_usb_device(2, "1.1.1.1.1.1.1", 0x1B4F, 0x920B);
  sys.add_usb_tty(board, 0, "ttyACM0");
  sys.add_usb_tty(adapter, 0, "ttyUSB0");
  sys.add_usb_tty(deep, 0, "ttyACM1");
  sys.add_platform_tty("ttyS0");
  sys.add_virtual_tty("tty0");
  auto unplugged = sys.add_usb_device(1, "4", 0x1B4F, 0x920A);
  sys.add_usb_tty(unplugged, 0, "ttyACM2");
  // The sysfs entry of ttyACM2 remains, so only a check of the device node itself can leave this
  // port out.
  std::filesystem::remove(sys.dev() / "ttyACM2");  // node already gone

  auto ports = sys.registry()->serial_ports();
  ASSERT_TRUE(ports) << ports.error().display();
  // Sorted here so that the checks do not depend on the order in which the registry walks the
  // directory.
  std::sort(ports->begin(), ports->end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0], (platform::SerialPortRecord{(sys.dev() / "ttyACM0").string(),
                                                     {"usb:01230000", 0x1B4F, 0x9209}}));
  EXPECT_EQ((*ports)[1], (platform::SerialPortRecord{(sys.dev() / "ttyACM1").string(),
                                                     {"usb:2-1.1.1.1.1.1.1", 0x1B4F, 0x920B}}));
  EXPECT_EQ((*ports)[2], (platform::SerialPortRecord{(sys.dev() / "ttyUSB0").string(),
                                                     {"usb:01100000", 0x0403, 0x6001}}));
}

TEST(SysfsRegistry, MissingTtyClassIsAnError) {
  FakeSysfs sys;
  // A missing class directory means the scan could not be done. Reporting it as an empty list
  // would look the same as no ports being attached.
  std::filesystem::remove_all(sys.sysfs() / "class" / "tty");
  auto ports = sys.registry()->serial_ports();
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message(), "Cannot enumerate serial ports");
}

// --- HID enumeration and the device list ---

HidInterfaceInfo management(std::string path, std::uint16_t product_id,
                            std::optional<std::string> product = "Torlu Pro",
                            std::optional<std::string> manufacturer = "Quendrel") {
  return {std::move(path), 0x1B4F, product_id,         2,
          0xFF60,          0x01,   std::move(product), std::move(manufacturer)};
}

// A bus of boards, each a USB device with its management interface and/or
// its serial port, behind the simulated HID bus and a fake sysfs.
struct Bench {
  // Member order matters: the registry is made from sys and the host from bus, so both sources
  // must be declared first. Destruction runs in reverse, so the scoped objects go before what they
  // were built from.
  FakeSysfs sys;
  std::shared_ptr<sim::SimHidBus> bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost scoped_host{bus};
  ScopedUsbRegistry scoped_registry{sys.registry()};
  int next_hidraw = 0;
  int next_tty = 0;

  std::filesystem::path board(const std::string& ports, std::uint16_t product,
                              std::uint16_t vendor = 0x1B4F) {
    return sys.add_usb_device(1, ports, vendor, product);
  }
  // Adds the node to sysfs and plugs an interface with the same path into the bus. The shared path
  // is the only link between the two, and plugging the bus alone gives an interface whose socket
  // cannot be resolved. The product is passed again because the bus keeps its own copy of the ids,
  // so callers give the same value as for the board.
  std::string hid(const std::filesystem::path& usb, std::uint16_t product,
                  std::optional<std::string> name = "Torlu Pro") {
    auto path = sys.add_hidraw(usb, 2, next_hidraw++);
    bus->plug_interface(management(path, product, std::move(name)));
    return path;
  }
  // Names are handed out in call order, ttyACM0 first, so expected paths in the tests follow the
  // order in which the ports are built.
  std::string tty(const std::filesystem::path& usb) {
    return sys.add_usb_tty(usb, 0, "ttyACM" + std::to_string(next_tty++));
  }
};

std::vector<std::string> paths(const std::vector<DeviceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(ManagementHid, FiltersSortsAndDeduplicates) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost scoped(bus);
  // Right page but wrong usage. The next interface has the right usage on the wrong page, so both
  // fields have to match for an interface to pass.
  auto keyboard = management("/dev/hidraw1", 0x9203);
  keyboard.usage = 0x06;
  auto other_page = management("/dev/hidraw2", 0x9203);
  other_page.usage_page = 0x0001;
  for (const auto& info : {
           management("/dev/hidraw7", 0x9203),
           keyboard,
           other_page,
           management("/dev/hidraw10", 0x9204, std::nullopt, std::nullopt),
           management("/dev/hidraw7", 0x9203, "listed twice"),
           management("/dev/hidraw\xFF", 0x9205),
       }) {
    bus->plug_interface(info);
  }
  auto entries = enumerate_management_hid();
  ASSERT_TRUE(entries) << entries.error().display();
  // Paths sort as text, so hidraw10 comes before hidraw7 because '1' is less than '7'. The byte FF
  // is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(paths(*entries),
            (std::vector<std::string>{"/dev/hidraw10", "/dev/hidraw7", "/dev/hidraw\xEF\xBF\xBD"}));
  // A device that reports no product name gets a generic one, and a missing manufacturer becomes
  // an empty string.
  EXPECT_EQ((*entries)[0],
            (DeviceEntry{"/dev/hidraw10", "MIDI controller", "", 0x1B4F, 0x9204, 2}));
  // The first of the two listings stays.
  EXPECT_EQ((*entries)[1].product, "Torlu Pro");
  EXPECT_EQ((*entries)[1].manufacturer, "Quendrel");
}

TEST(ManagementHid, EmptyBusIsAnEmptyListAndFailureIsAnError) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost scoped(bus);
  auto none = enumerate_management_hid();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same empty bus is a success with no entries for the enumeration above, but an error for
  // the call that probes devices.
  EXPECT_EQ(connected_management_devices().error().display(),
            "No compatible management HID device is connected");

  bus->fail_enumeration("hid_init failed");
  EXPECT_EQ(enumerate_management_hid().error().display(),
            "Could not enumerate USB HID devices: hid_init failed");
  // The enumeration error passes through the combined list with its text unchanged.
  EXPECT_EQ(list_devices(true).error().display(),
            "Could not enumerate USB HID devices: hid_init failed");
}

TEST(LegacyModels, NamesByProductId) {
  EXPECT_EQ(legacy_model_name(0x9209), "mTorlu");
  EXPECT_EQ(legacy_model_name(0x920A), "Brenvolix");
  EXPECT_EQ(legacy_model_name(0x920B), "Torlu");
  EXPECT_EQ(legacy_model_name(0x920C), "ORVY");
  EXPECT_EQ(legacy_model_name(0x920D), "Hesto");
  // The index counts from the first product of the table: 0x920B - 0x9209 = 2. The two ids checked
  // below lie just outside either end, 0x9209 to 0x920D.
  EXPECT_EQ(legacy_model_index(0x920B), 2u);
  EXPECT_FALSE(legacy_model_name(0x9208));
  EXPECT_FALSE(legacy_model_name(0x920E));
}

TEST(LegacyEntries, PortRules) {
  UsbSerialPort port{"/dev/ttyACM0", "usb:01230000", 0x1B4F, 0x920B};
  auto entry = legacy_serial_entry(port, {}, {});
  ASSERT_TRUE(entry);
  // The entry's path carries the prefix "serial:" so that it can be told from a HID path. The name
  // is the model name plus a middle dot (C2 B7 in UTF-8) and "serial", and the last field is -1
  // where a HID entry has its interface number.
  EXPECT_EQ(*entry, (DeviceEntry{"serial:/dev/ttyACM0", "Torlu \xC2\xB7 serial", "Quendrel", 0x1B4F,
                                 0x920B, -1}));
  struct Case {
    const char* what;
    UsbSerialPort port;
    std::vector<std::string> claimed;
    std::vector<UsbIdPair> unresolved;
  };
  // Each row differs in one respect from the port accepted above, so each rule is shown to hide
  // the port by itself. The claimed row puts the matching socket second, so the whole list must be
  // searched.
  const Case hidden[] = {
      {"above the table", {"/dev/ttyACM0", "usb:01230000", 0x1B4F, 0x920E}, {}, {}},
      {"below the table", {"/dev/ttyACM0", "usb:01230000", 0x1B4F, 0x9208}, {}, {}},
      {"other vendor", {"/dev/ttyACM0", "usb:01230000", 0x2341, 0x920B}, {}, {}},
      {"claimed socket", port, {"usb:01100000", "usb:01230000"}, {}},
      {"unresolved same model", port, {}, {{0x1B4F, 0x920B}}},
  };
  for (const auto& c : hidden) {
    EXPECT_FALSE(legacy_serial_entry(c.port, c.claimed, c.unresolved)) << c.what;
  }
  // An unresolved interface of another model or vendor hides nothing.
  EXPECT_TRUE(legacy_serial_entry(port, {"usb:01240000"}, {{0x1B4F, 0x9209}, {0x2341, 0x920B}}));
}

TEST(DeviceList, CombinesManagementAndLegacyBoards) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> build;
    std::vector<std::string> expected;  // paths relative to the fake /dev
  };
  const Case cases[] = {
      {"management interface claims the serial port on its socket",
       [](Bench& b) {
         // Both nodes hang on one USB device and resolve to usb:01200000. The serial entry is
         // dropped because a management interface already stands for that socket.
         auto usb = b.board("2", 0x9209);
         b.hid(usb, 0x9209);
         b.tty(usb);
       },
       {"hidraw0"}},
      {"plain legacy boards, sorted by port path",
       [](Bench& b) {
         // The order follows the port path and not the socket: ttyACM0 sits on port 3, yet comes
         // before ttyACM1 on port 1.
         b.tty(b.board("3", 0x920B));
         b.tty(b.board("1", 0x9209));
         b.tty(b.board("4", 0x920E));          // not a legacy product
         b.tty(b.board("5", 0x6001, 0x0403));  // not the maker's
       },
       {"serial:ttyACM0", "serial:ttyACM1"}},
      {"unresolved 0x9209 hides every 0x9209 port but not 0x920B",
       [](Bench& b) {
         // hidraw9 is plugged into the bus but has no sysfs entry, so its socket is unknown.
         // Either 0x9209 port could belong to it, so both are hidden rather than risk listing one
         // board twice.
         b.bus->plug_interface(management((b.sys.dev() / "hidraw9").string(), 0x9209));
         b.tty(b.board("1", 0x9209));
         b.tty(b.board("2", 0x9209));
         b.tty(b.board("3", 0x920B));
       },
       {"hidraw9", "serial:ttyACM2"}},
      {"a board on port 16 is listed once, by its management interface",
       [](Bench& b) {
         // Port 16 does not fit a nibble, yet it still has a location, usb:1-16, that can claim
         // ttyACM0. If it counted as unresolved, ttyACM1 on port 2 would vanish as well.
         auto usb = b.board("16", 0x9209);
         b.hid(usb, 0x9209);
         b.tty(usb);
         b.tty(b.board("2", 0x9209));  // the same model elsewhere stays listed
       },
       {"hidraw0", "serial:ttyACM1"}},
      {"a legacy board behind a hub's port 17",
       [](Bench& b) { b.tty(b.board("3.17", 0x920B)); },
       {"serial:ttyACM0"}},
      {"management boards first, legacy after",
       [](Bench& b) {
         b.tty(b.board("1", 0x920A));
         b.hid(b.board("2", 0x9203), 0x9203);
       },
       {"hidraw0", "serial:ttyACM0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bench per case gives an empty bus and restarts the node numbers at 0, which the
    // expected names rely on.
    Bench bench;
    c.build(bench);
    auto entries = list_devices(true);
    ASSERT_TRUE(entries) << entries.error().display();
    std::vector<std::string> expected;
    for (const auto& name : c.expected) {
      bool serial = name.starts_with("serial:");
      // The fake /dev directory goes between prefix and name: "serial:ttyACM0" loses its
      // 7-character prefix, is joined to the directory, and gets the prefix back.
      auto path = (bench.sys.dev() / (serial ? name.substr(7) : name)).string();
      expected.push_back(serial ? "serial:" + path : path);
    }
    EXPECT_EQ(paths(*entries), expected);
    auto hid_only = list_devices(false);
    ASSERT_TRUE(hid_only);
    EXPECT_TRUE(std::ranges::none_of(
        *hid_only, [](const DeviceEntry& e) { return e.path.starts_with("serial:"); }));
  }
}

TEST(DeviceList, SerialListingFailureFailsTheList) {
  Bench bench;
  // One good HID board is present, so the failure below shows that the list is not quietly
  // returned without its serial part.
  bench.hid(bench.board("2", 0x9203), 0x9203);
  std::filesystem::remove_all(bench.sys.sysfs() / "class" / "tty");
  auto entries = list_devices(true);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "Cannot enumerate serial ports");
  EXPECT_TRUE(list_devices(false));  // the HID part alone needs no serial scan
}

// --- Probing every management device ---

sim::SimSchema schema_named(std::string product) {
  auto schema = sim::sample_schema();
  schema.identity.product = std::move(product);
  return schema;
}

TEST(ConnectedManagementDevices, DescribesEveryDeviceInPathOrder) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost scoped(bus);
  auto second = sim::SimManagementDevice::create(schema_named("Knob B"));
  auto first = sim::SimManagementDevice::create(schema_named("Knob A"));
  // Plugged in reverse order, so the results below can only come out as sim:1, sim:2 if the call
  // sorts them.
  bus->plug(second, sim::management_interface("sim:2"));
  bus->plug(first, sim::management_interface("sim:1"));
  auto keyboard = sim::management_interface("sim:0");
  keyboard.usage_page = 0x0001;
  bus->plug_interface(keyboard);  // never opened: not a management interface

  auto devices = connected_management_devices();
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].first.path, "sim:1");
  EXPECT_EQ((*devices)[0].second.identity.product, "Knob A");
  EXPECT_EQ((*devices)[1].first.path, "sim:2");
  EXPECT_EQ((*devices)[1].second.identity.product, "Knob B");
  EXPECT_FALSE((*devices)[0].second.resources.empty());
  EXPECT_EQ(bus->opens(), 2u);
  // Each device is closed again after its probe.
  EXPECT_EQ(first->open_handles(), 0);
  EXPECT_EQ(second->open_handles(), 0);
}

TEST(ConnectedManagementDevices, AFailingDeviceEndsTheCall) {
  auto bus = std::make_shared<sim::SimHidBus>();
  sim::ScopedHidHost scoped(bus);
  std::vector<std::shared_ptr<sim::SimManagementDevice>> devices;
  for (int i = 1; i <= 3; ++i) {
    devices.push_back(sim::SimManagementDevice::create());
    bus->plug(devices.back(), sim::management_interface("sim:" + std::to_string(i)));
  }
  devices[1]->configure([](sim::SimFaults& f) { f.failing_receives = -1; });

  // Probing the failing device directly yields the error to expect, so the test does not depend on
  // its wording. The opens are counted after this probe, which would otherwise add to the total.
  auto expected = probe_device_entry(*management_hid_filter(sim::management_interface("sim:2")));
  ASSERT_FALSE(expected);
  devices[1]->clear_requests();
  auto opens_before = bus->opens();

  auto result = connected_management_devices();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected.error());  // unchanged, no context added
  // The two opens are sim:1, which succeeds, and sim:2, which fails. A probe error ends the walk
  // and discards the result already gathered for sim:1.
  EXPECT_EQ(bus->opens() - opens_before, 2u);   // the third is never opened
  EXPECT_EQ(devices[2]->exchanges(), 0u);
  // The failing device must be closed too, or a later scan would find its handle still in use.
  EXPECT_EQ(devices[1]->open_handles(), 0);
}

// --- Socket functions ---

TEST(UsbSocketFunctions, ResolveNeedsExactlyOneMatchingSerialPort) {
  Bench bench;
  auto usb = bench.board("2.3", 0x9203);
  auto path = bench.hid(usb, 0x9203);
  DeviceEntry entry{path, "Torlu Pro", "Quendrel", 0x1B4F, 0x9203, 2};
  const std::string none = "No serial interface belongs to this device's USB socket";

  // The board has no serial port yet, and that is reported as an error rather than as an empty
  // result.
  EXPECT_EQ(resolve_usb_socket(entry).error().display(), none);
  bench.tty(usb);
  bench.tty(bench.board("2.4", 0x9203));  // same ids, another socket
  // The socket's port answering under other ids does not count.
  bench.sys.add_usb_device(1, "2.3", 0x1B4F, 0x9205);
  EXPECT_EQ(resolve_usb_socket(entry).error().display(), none);

  // Puts the first ids back. The port on 2.4 has the same ids throughout, so a single match here
  // proves that the location is compared as well.
  bench.sys.add_usb_device(1, "2.3", 0x1B4F, 0x9203);
  auto socket = resolve_usb_socket(entry);
  ASSERT_TRUE(socket) << socket.error().display();
  EXPECT_EQ(*socket, (UsbSocket{"usb:01230000", 0x1B4F, 0x9203}));
  // Ids are written as decimal numbers: 0x9203 is 37379 and 0x1B4F is 6991.
  EXPECT_EQ(serialize_usb_socket_value(*socket).dump(),
            R"({"location":"usb:01230000","product":37379,"vendor":6991})");

  // A second tty on another interface of the same board gives two equal matches. Choosing one
  // could send an update to the wrong port, so the call refuses.
  bench.sys.add_usb_tty(usb, 1, "ttyACM9");
  EXPECT_EQ(resolve_usb_socket(entry).error().display(),
            "Multiple serial interfaces match the selected USB socket; update stopped");

  DeviceEntry lost = entry;
  lost.path = (bench.sys.dev() / "hidraw7").string();
  EXPECT_EQ(resolve_usb_socket(lost).error().display(),
            "Cannot locate the USB device behind this HID interface");
}

TEST(UsbSocketFunctions, BoardsOnHighPortsKeepTheirSerialPortTiedToTheirInterface) {
  for (const auto& [ports, location] : {std::pair{"16", "usb:1-16"}, {"3.17", "usb:1-3.17"}}) {
    SCOPED_TRACE(ports);
    Bench bench;
    auto usb = bench.board(ports, 0x9209);
    auto path = bench.hid(usb, 0x9209);
    auto tty = bench.tty(usb);
    // It becomes ttyACM1 and must stay listed. If the interface on the high port could not be
    // resolved, the rule for unresolved models would hide this port too.
    bench.tty(bench.board("3.16", 0x9209));  // a neighbour of the same model

    auto listed = list_devices(true);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(paths(*listed),
              (std::vector<std::string>{path, "serial:" + (bench.sys.dev() / "ttyACM1").string()}));
    auto socket = resolve_usb_socket(listed->front());
    ASSERT_TRUE(socket) << socket.error().display();
    EXPECT_EQ(*socket, (UsbSocket{location, 0x1B4F, 0x9209}));
    auto serial = list_serial_ports();
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->front(), (UsbSerialPort{tty, location, 0x1B4F, 0x9209}));
    // Closes the circle: the socket found from the interface must lead back to that same
    // interface. The outer result tells of a failed lookup, the inner optional of no match.
    auto back = management_interface_at_socket(*socket);
    ASSERT_TRUE(back && *back) << (back ? "none" : back.error().display());
    EXPECT_EQ((*back)->path, path);
  }
}

TEST(UsbSocketFunctions, PortFiltersAndUniquePort) {
  UsbSocket socket{"usb:01230000", 0x1B4F, 0x9203};
  UsbSerialPort same{"/dev/ttyACM0", "usb:01230000", 0x1B4F, 0x9203};
  UsbSerialPort loader{"/dev/ttyACM1", "usb:01230000", 0x1B4F, 0x9205};
  UsbSerialPort elsewhere{"/dev/ttyACM2", "usb:01240000", 0x1B4F, 0x9203};
  EXPECT_TRUE(port_matches_socket(same, socket));
  EXPECT_FALSE(port_matches_socket(loader, socket));
  EXPECT_FALSE(port_matches_socket(elsewhere, socket));
  // This check looks at the location alone, so it accepts the loader, whose product id differs.
  // The check above also wants the ids to match.
  EXPECT_TRUE(port_at_socket_location(loader, socket));
  EXPECT_FALSE(port_at_socket_location(elsewhere, socket));

  // No port is a success with an empty optional, one port is returned, and more than one is an
  // error. The function does not compare ids: the two ports below differ in product and still
  // conflict.
  EXPECT_EQ(*unique_serial_port({}), std::nullopt);
  EXPECT_EQ(*unique_serial_port({loader}), loader);
  EXPECT_EQ(unique_serial_port({same, loader}).error().display(),
            "Multiple serial interfaces match the selected USB socket; update stopped");
}

TEST(UsbSocketFunctions, ManagementInterfaceAtSocket) {
  Bench bench;
  auto usb = bench.board("2.3", 0x9203);
  auto path = bench.hid(usb, 0x9203);
  // Two decoys on other sockets, the first with the very ids being searched for, so a match on ids
  // alone would find more than one interface.
  bench.hid(bench.board("4", 0x9203), 0x9203);
  bench.hid(bench.board("5", 0x9204), 0x9204);
  // Matching ids but no location: never a match.
  bench.bus->plug_interface(management((bench.sys.dev() / "hidraw9").string(), 0x9203));

  UsbSocket socket{"usb:01230000", 0x1B4F, 0x9203};
  auto found = management_interface_at_socket(socket);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->path, path);

  // The right socket under another product, then the right ids on port 6 where nothing is plugged
  // in. Both are a normal "not found" and not an error.
  EXPECT_EQ(*management_interface_at_socket({"usb:01230000", 0x1B4F, 0x9205}), std::nullopt);
  EXPECT_EQ(*management_interface_at_socket({"usb:01600000", 0x1B4F, 0x9203}), std::nullopt);
  // An entry whose socket cannot be resolved simply does not match; the comparison gives false
  // instead of failing.
  EXPECT_FALSE(hid_entry_matches_socket(
      {(bench.sys.dev() / "hidraw9").string(), "", "", 0x1B4F, 0x9203, 2}, socket));

  // The same interface once more under a second path on the same socket.
  bench.sys.add_hidraw(usb, 3, 20);
  bench.bus->plug_interface(management((bench.sys.dev() / "hidraw20").string(), 0x9203));
  EXPECT_EQ(management_interface_at_socket(socket).error().display(),
            "Multiple management interfaces match the selected USB socket");
}

TEST(UsbSocketFunctions, SerialPortsAreSortedByPath) {
  Bench bench;
  int port = 1;
  for (const char* name : {"ttyUSB0", "ttyACM10", "ttyACM2"}) {
    bench.sys.add_usb_tty(bench.board(std::to_string(port++), 0x9209), 0, name);
  }
  auto ports = list_serial_ports();
  ASSERT_TRUE(ports) << ports.error().display();
  ASSERT_EQ(ports->size(), 3u);
  // Text order again, ttyACM10 before ttyACM2. ttyUSB0 was built first, on port 1, and ends up
  // last while keeping its location.
  EXPECT_EQ((*ports)[0].path, (bench.sys.dev() / "ttyACM10").string());
  EXPECT_EQ((*ports)[1].path, (bench.sys.dev() / "ttyACM2").string());
  EXPECT_EQ((*ports)[2].path, (bench.sys.dev() / "ttyUSB0").string());
  EXPECT_EQ((*ports)[2].location, "usb:01100000");
}

// --- Locks ---

TEST(DiscoveryLocks, LockPoisonsWhenItsHolderFails) {
  PoisonableMutex lock;
  { auto guard = lock.lock(); }
  EXPECT_FALSE(lock.poisoned());
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is the moment the
    // lock becomes poisoned.
    auto guard = lock.lock();
    throw std::runtime_error("scan died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  auto guard = lock.lock();  // still lockable, and says so
  EXPECT_TRUE(guard.poisoned());

  PoisonableMutex marked;
  {
    auto g = marked.lock();
    EXPECT_FALSE(g.poisoned());
    // Marks the holder as failed without an exception; the lock is poisoned once the guard has
    // ended.
    g.fail();
  }
  EXPECT_TRUE(marked.poisoned());

  // A guard taken during unwinding that ends normally does not poison.
  PoisonableMutex during;
  struct Cleanup {
    PoisonableMutex& m;
    // This guard begins and ends while an exception is already in flight. A test for "is something
    // being thrown" would wrongly poison the lock, so the guard has to tell an exception that
    // started during its own lifetime from an older one.
    ~Cleanup() { auto g = m.lock(); }
  };
  try {
    Cleanup c{during};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(during.poisoned());
}

TEST(DiscoveryLocks, UpdateFlagIsRaisedOnlyOnce) {
  UpdateFlag flag;
  EXPECT_FALSE(flag.is_set());
  // try_set reports whether this call raised the flag, so just one caller may go on. clear
  // likewise returns true only if the flag was up.
  EXPECT_TRUE(flag.try_set());
  EXPECT_FALSE(flag.try_set());
  EXPECT_TRUE(flag.is_set());
  EXPECT_TRUE(flag.clear());
  EXPECT_FALSE(flag.clear());

  std::atomic<int> winners = 0;
  std::vector<std::thread> racers;
  // Each thread adds 1 if it raised the flag and 0 otherwise. A separate read and write could let
  // two of the eight win; the total must be exactly 1.
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { winners += flag.try_set(); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners, 1);
  // The global flag and lock must be untouched, since the tests here work on objects of their own.
  EXPECT_FALSE(FIRMWARE_UPDATE_RUNNING.is_set());
  EXPECT_FALSE(DISCOVERY_LOCK.poisoned());
}

// --- The discovery thread ---

// The thread body on a thread of the test's own, with a counting lister.
struct Loop {
  PoisonableMutex lock;
  UpdateFlag update;
  RepaintHandle repaint = RepaintHandle::create();
  // Shared with the lister, which holds its own reference to the counter. It must be declared
  // before the lister, whose initializer copies it.
  std::shared_ptr<std::atomic<int>> scans = std::make_shared<std::atomic<int>>(0);
  std::function<DeviceListResult()> list = [scans = scans]() -> DeviceListResult {
    int n = ++*scans;
    // Odd scans succeed and even ones fail, so the results alternate: list, error, list, error.
    if (n % 2 == 0) return fail("Could not enumerate USB HID devices");
    return std::vector<DeviceEntry>{{"/dev/hidraw0", "Torlu Pro", "Quendrel", 0x1B4F, 0x9203, 2}};
  };
  // Optional so that a test can drop the sender or the receiver at a chosen moment and watch the
  // thread react to the closed channel.
  std::optional<Sender<Signal>> stop;
  std::optional<Receiver<DeviceListResult>> results;
  std::thread thread;

  void start(std::chrono::milliseconds interval) {
    auto [stop_tx, stop_rx] = make_channel<Signal>();
    auto [results_tx, results_rx] = make_channel<DeviceListResult>();
    stop = std::move(stop_tx);
    results = std::move(results_rx);
    // The options carry plain pointers to this object's lock and flag, so the thread must have
    // ended before the object goes. The lister is copied, so a test that wants another one has to
    // replace it before calling start.
    DiscoveryOptions options{interval, list, &lock, &update};
    thread = std::thread(discovery_thread, repaint, std::move(stop_rx), std::move(results_tx),
                         std::move(options));
  }
  ~Loop() {
    // The order is needed: dropping the stop sender is what ends the loop, and joining first would
    // wait for a thread that nobody told to stop. The joinable check covers tests that joined by
    // themselves or never started the thread.
    stop.reset();
    if (thread.joinable()) thread.join();
  }
};

TEST(DiscoveryThread, OneResultAndOneRepaintPerScan) {
  Loop loop;
  // The wait below lasts 5 s and the interval 10 s, so a thread that slept before its first scan
  // would fail the test.
  loop.start(10s);  // the first scan runs at once, not after the interval
  auto first = loop.results->recv_timeout(5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first.value);
  EXPECT_EQ(paths(**first.value), std::vector<std::string>{"/dev/hidraw0"});
  // A stop message ends the wait at once.
  loop.stop->send(Signal{});
  loop.thread.join();
  EXPECT_EQ(*loop.scans, 1);
  EXPECT_EQ(loop.repaint.requests(), 1u);
  // Closed and not Empty: the thread owned the only sender and is gone, and no second result was
  // left in the queue.
  EXPECT_EQ(loop.results->try_recv().status, RecvStatus::Closed);
}

TEST(DiscoveryThread, ScansRepeatAndDeliverErrors) {
  Loop loop;
  loop.start(2ms);
  std::vector<DeviceListResult> got;
  // Waits for four results rather than a fixed time, enough to see the thread carry on after an
  // error.
  while (got.size() < 4) {
    auto r = loop.results->recv_timeout(5s);
    ASSERT_TRUE(r);
    got.push_back(std::move(*r.value));
  }
  // The join makes the counts final. More scans may have run in the meantime, so the queue is
  // drained before results, scans and repaints are compared.
  loop.stop.reset();  // dropping the stop sender ends it too
  loop.thread.join();
  while (auto r = loop.results->try_recv()) got.push_back(std::move(*r.value));
  EXPECT_TRUE(got[0]);
  EXPECT_EQ(got[1].error().display(), "Could not enumerate USB HID devices");
  EXPECT_EQ(got.size(), static_cast<std::size_t>(loop.scans->load()));
  EXPECT_EQ(loop.repaint.requests(), got.size());
}

TEST(DiscoveryThread, NeverScansWhileAnUpdateRuns) {
  Loop loop;
  // Raised before the thread starts, so that not even the first scan can slip through.
  ASSERT_TRUE(loop.update.try_set());
  loop.start(1ms);
  std::this_thread::sleep_for(30ms);
  // Empty shows that the thread is alive and still holds its sender; a thread that had ended would
  // give Closed.
  EXPECT_EQ(loop.results->try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(*loop.scans, 0);
  EXPECT_EQ(loop.repaint.requests(), 0u);
  loop.update.clear();
  // The pause is not an end: once the flag is cleared, the same thread goes on to scan and
  // deliver.
  EXPECT_TRUE(loop.results->recv_timeout(5s));
}

TEST(DiscoveryThread, UpdateStartedWhileWaitingForTheLockStopsTheScan) {
  Loop loop;
  auto held = loop.lock.lock();
  loop.start(1ms);
  std::this_thread::sleep_for(20ms);  // the thread now waits for the lock
  // The flag goes up while the lock is still held, so the thread must look at it again after it
  // gets the lock. A check made only before locking would let a scan run during the update. Should
  // the thread be slow to reach the lock, it meets the raised flag anyway and the result is the
  // same.
  ASSERT_TRUE(loop.update.try_set());
  held.unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*loop.scans, 0);
  EXPECT_EQ(loop.repaint.requests(), 0u);
}

TEST(DiscoveryThread, SilentWhilePoisoned) {
  Loop loop;
  // The temporary guard ends with this statement, so the lock is already poisoned and free again
  // when the thread starts.
  loop.lock.lock().fail();
  loop.start(1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(*loop.scans, 0);
  EXPECT_EQ(loop.results->try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(loop.repaint.requests(), 0u);
  // A poisoned lock stops the scans but not the thread, which still answers the stop message;
  // otherwise the join would hang.
  loop.stop->send(Signal{});
  loop.thread.join();
}

TEST(DiscoveryThread, AThrowingScanPoisonsTheLockAndEscapesNowhere) {
  Loop loop;
  // Set before start, which copies the lister into the thread's options.
  loop.list = [scans = loop.scans]() -> DeviceListResult {
    ++*scans;
    throw std::runtime_error("registry walk failed");
  };
  loop.start(1ms);
  std::this_thread::sleep_for(30ms);
  // An exception leaving a thread's function would end the whole process, so reaching this line
  // already shows that it was caught. It passed through the lock guard first, which is how the
  // lock came to be poisoned.
  EXPECT_TRUE(loop.lock.poisoned());
  // With an interval of 1 ms there was time for many scans, but after the first one the poisoned
  // lock keeps the lister from being called.
  EXPECT_EQ(*loop.scans, 1);
  EXPECT_EQ(loop.results->try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(loop.repaint.requests(), 0u);
  loop.stop->send(Signal{});
  loop.thread.join();
}

TEST(DiscoveryThread, EndsWhenItsReceiverIsGone) {
  for (bool updating : {false, true}) {
    SCOPED_TRACE(updating ? "while an update runs" : "at its next send");
    Loop loop;
    if (updating) {
      ASSERT_TRUE(loop.update.try_set());
    }
    loop.start(5ms);
    if (!updating) {
      // Makes sure the loop is running and has sent once, so that dropping the receiver is noticed
      // by a later send.
      ASSERT_TRUE(loop.results->recv_timeout(5s));
    }
    // During an update nothing is scanned or sent, so no failed send can reveal the missing
    // receiver. The thread has to check for it in that state as well, or it would run on.
    loop.results.reset();
    loop.thread.join();  // hangs here if the thread kept running
    SUCCEED();
  }
}

TEST(DiscoveryThread, SpawnedThreadDeliversThroughItsHandle) {
  auto repaint = RepaintHandle::create();
  // The detached thread may outlive this test by a moment: it owns its state.
  struct Shared {
    PoisonableMutex lock;
    UpdateFlag update;
    std::atomic<int> calls = 0;
  };
  auto shared = std::make_shared<Shared>();
  DiscoveryOptions options;
  options.interval = 5ms;
  options.list = [shared]() -> DeviceListResult {
    ++shared->calls;
    return std::vector<DeviceEntry>{};
  };
  options.lock = &shared->lock;
  options.update_running = &shared->update;
  {
    auto handle = spawn_discovery_thread(repaint, std::move(options));
    auto r = handle.results.recv_timeout(5s);
    ASSERT_TRUE(r);
    // An empty device list is still a value and is delivered like any other.
    EXPECT_TRUE(r.value->has_value());
  }
  // Dropping the handle ends the thread at its next wait.
  std::this_thread::sleep_for(50ms);
  // The pause before this line gives the thread time to see the dropped handle. At 5 ms per scan,
  // the 30 ms that follow would show several more calls if it were still running.
  int after = shared->calls.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(shared->calls.load(), after);
  EXPECT_GE(repaint.requests(), 1u);
}

}  // namespace
}  // namespace vexa
