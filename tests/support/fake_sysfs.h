// A small sysfs and /dev in a temporary folder, laid out as the kernel lays
// them out: USB devices under their hubs, interfaces below them, hidraw and
// tty class entries linking to their devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/usb_registry.h"

namespace vexa::testing {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const std::filesystem::path& sysfs() const { return sysfs_; }
  const std::filesystem::path& dev() const { return dev_; }

  // A USB device at `ports` ("2.3": port 3 of the hub on port 2) of `bus`;
  // the root hub and the hubs on the way are created as needed. Returns its
  // directory.
  std::filesystem::path add_usb_device(unsigned bus, const std::string& ports, std::uint16_t vendor,
                                       std::uint16_t product);
  // Removes a device and everything below it, as an unplug does.
  void remove_usb_device(unsigned bus, const std::string& ports);

  // A HID collection with a hidraw node on interface `interface` of a USB
  // device; returns hidapi's path of it ("<dev>/hidrawN").
  std::string add_hidraw(const std::filesystem::path& usb_device, int interface, int number);
  // A hidraw node of a HID device with no USB ancestor (Bluetooth, I2C).
  std::string add_non_usb_hidraw(int number);
  // A serial port on interface `interface`; returns "<dev>/<name>".
  std::string add_usb_tty(const std::filesystem::path& usb_device, int interface,
                          const std::string& name);
  // An on-board UART and a virtual terminal: neither has a USB ancestor.
  void add_platform_tty(const std::string& name);
  void add_virtual_tty(const std::string& name);

  std::shared_ptr<const platform::UsbRegistry> registry() const;

  static void write_file(const std::filesystem::path& file, const std::string& text);

 private:
  std::filesystem::path usb_dir(unsigned bus, const std::string& ports) const;
  std::filesystem::path interface_dir(const std::filesystem::path& usb_device, int interface);
  // Links /sys/class/<cls>/<name> to `node` and `node`/device to `device`.
  void link_class_node(const std::string& cls, const std::string& name,
                       const std::filesystem::path& node, const std::filesystem::path& device);

  std::filesystem::path root_;
  std::filesystem::path sysfs_;
  std::filesystem::path dev_;
};

// Installs a registry for one test and restores the program's afterwards.
class ScopedUsbRegistry {
 public:
  explicit ScopedUsbRegistry(std::shared_ptr<const platform::UsbRegistry> registry);
  ~ScopedUsbRegistry();
  ScopedUsbRegistry(const ScopedUsbRegistry&) = delete;
  ScopedUsbRegistry& operator=(const ScopedUsbRegistry&) = delete;

 private:
  std::shared_ptr<const platform::UsbRegistry> previous_;
};

}  // namespace vexa::testing
