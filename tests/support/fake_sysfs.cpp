/*
 * Builds device directories, attribute files and class links in a fresh temporary folder, then
 * points a sysfs-reading USB registry at them. A test first adds a USB device and passes the
 * directory it gets back to add_hidraw or add_usb_tty, which create the interface below it and
 * publish the node through link_class_node. ScopedUsbRegistry can then make such a registry the
 * program's own for as long as it lives.
 */
#include "support/fake_sysfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

namespace vexa::testing {

namespace fs = std::filesystem;

namespace {

// Pads with zeros to four lower-case digits: 0x5e3 gives "05e3".
std::string hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

}  // namespace

FakeSysfs::FakeSysfs() {
  // mkdtemp writes the chosen name over the X's in `pattern` itself, so root_ can be taken from it
  // only after the call.
  std::string pattern = (fs::path(::testing::TempDir()) / "fake-sysfs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  root_ = pattern;
  sysfs_ = root_ / "sys";
  dev_ = root_ / "dev";
  fs::create_directories(sysfs_ / "class" / "hidraw");
  fs::create_directories(sysfs_ / "class" / "tty");
  fs::create_directories(sysfs_ / "devices" / "virtual" / "tty");
  fs::create_directories(dev_);
}

FakeSysfs::~FakeSysfs() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void FakeSysfs::write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Nests one directory for each hub on the way, each named by the whole port chain so far. Bus 1
// with ports "2.3" first appends "1-2", then "1-2.3", and so ends in usb1/1-2/1-2.3.
fs::path FakeSysfs::usb_dir(unsigned bus, const std::string& ports) const {
  fs::path dir = sysfs_ / "devices" / "pci0000:00" / "0000:00:14.0" / ("usb" + std::to_string(bus));
  std::string prefix = std::to_string(bus) + "-";
  std::size_t start = 0;
  while (true) {
    auto dot = ports.find('.', start);
    dir /= prefix + ports.substr(0, dot);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return dir;
}

fs::path FakeSysfs::add_usb_device(unsigned bus, const std::string& ports, std::uint16_t vendor,
                                   std::uint16_t product) {
  auto attributes = [&](const fs::path& dir, const std::string& devpath, std::uint16_t v,
                        std::uint16_t p) {
    write_file(dir / "idVendor", hex4(v) + "\n");
    write_file(dir / "idProduct", hex4(p) + "\n");
    write_file(dir / "busnum", std::to_string(bus) + "\n");
    write_file(dir / "devpath", devpath + "\n");
  };
  // Port "0" is only a means to the root hub's path: usb_dir gives usb1/1-0, and its parent is
  // usb1.
  auto root_hub = usb_dir(bus, "0").parent_path();
  if (!fs::exists(root_hub / "idVendor")) attributes(root_hub, "0", 0x1d6b, 0x0002);
  // Hubs on the way to the device.
  for (std::size_t dot = ports.find('.'); dot != std::string::npos;
       dot = ports.find('.', dot + 1)) {
    // Each dot ends the chain of one hub: "1.2.3" visits "1" and "1.2". A hub that already has an
    // idVendor keeps its attributes, so ids set by an earlier add_usb_device survive.
    auto hub = ports.substr(0, dot);
    auto dir = usb_dir(bus, hub);
    if (!fs::exists(dir / "idVendor")) attributes(dir, hub, 0x05e3, 0x0610);
  }
  auto dir = usb_dir(bus, ports);
  attributes(dir, ports, vendor, product);
  return dir;
}

void FakeSysfs::remove_usb_device(unsigned bus, const std::string& ports) {
  fs::remove_all(usb_dir(bus, ports));
}

fs::path FakeSysfs::interface_dir(const fs::path& usb_device, int interface) {
  auto dir = usb_device / (usb_device.filename().string() + ":1." + std::to_string(interface));
  // The directory name has the number in decimal, the attribute in two hex digits: interface 10
  // ends in ":1.10" and holds "0a".
  write_file(dir / "bInterfaceNumber",
             hex4(static_cast<std::uint16_t>(interface)).substr(2) + "\n");
  return dir;
}

void FakeSysfs::link_class_node(const std::string& cls, const std::string& name,
                                const fs::path& node, const fs::path& device) {
  fs::create_directories(node);
  write_file(node / "dev", "240:0\n");
  std::error_code ec;
  // The link is relative to the node, so for a hidraw node two levels below its HID directory it
  // reads "../..".
  fs::create_directory_symlink(fs::relative(device, node), node / "device", ec);
  auto entry = sysfs_ / "class" / cls / name;
  // Removes the link itself, not what it points to. Without this a name used before would make the
  // next call throw, as a symlink cannot be created over an existing entry.
  fs::remove(entry, ec);
  fs::create_directory_symlink(fs::relative(node, entry.parent_path()), entry);
  write_file(dev_ / name, "");
}

std::string FakeSysfs::add_hidraw(const fs::path& usb_device, int interface, int number) {
  auto hid = interface_dir(usb_device, interface) / ("0003:1B4F:0000." + std::to_string(number));
  auto name = "hidraw" + std::to_string(number);
  link_class_node("hidraw", name, hid / "hidraw" / name, hid);
  return (dev_ / name).string();
}

std::string FakeSysfs::add_non_usb_hidraw(int number) {
  auto hid = sysfs_ / "devices" / "virtual" / "misc" / "uhid" /
             ("0005:1B4F:0000." + std::to_string(number));
  auto name = "hidraw" + std::to_string(number);
  link_class_node("hidraw", name, hid / "hidraw" / name, hid);
  return (dev_ / name).string();
}

std::string FakeSysfs::add_usb_tty(const fs::path& usb_device, int interface,
                                   const std::string& name) {
  auto intf = interface_dir(usb_device, interface);
  link_class_node("tty", name, intf / "tty" / name, intf);
  return (dev_ / name).string();
}

void FakeSysfs::add_platform_tty(const std::string& name) {
  auto uart = sysfs_ / "devices" / "platform" / "serial8250";
  link_class_node("tty", name, uart / "tty" / name, uart);
}

void FakeSysfs::add_virtual_tty(const std::string& name) {
  // Unlike the other nodes this one gets no "device" link, so link_class_node is not used. An
  // existing entry is not replaced either: each name can be added once.
  auto node = sysfs_ / "devices" / "virtual" / "tty" / name;
  fs::create_directories(node);
  auto entry = sysfs_ / "class" / "tty" / name;
  fs::create_directory_symlink(fs::relative(node, entry.parent_path()), entry);
  write_file(dev_ / name, "");
}

std::shared_ptr<const platform::UsbRegistry> FakeSysfs::registry() const {
  return platform::make_sysfs_usb_registry(sysfs_, dev_);
}

// The registry in force is saved before the new one replaces it, so nested scopes must end in
// reverse order to restore the right one.
ScopedUsbRegistry::ScopedUsbRegistry(std::shared_ptr<const platform::UsbRegistry> registry)
    : previous_(platform::usb_registry()) {
  platform::set_usb_registry(std::move(registry));
}

ScopedUsbRegistry::~ScopedUsbRegistry() { platform::set_usb_registry(std::move(previous_)); }

}  // namespace vexa::testing
