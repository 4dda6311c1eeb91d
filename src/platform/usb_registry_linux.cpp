// The USB registry on Linux, read from sysfs. A hidraw node or a tty links to
// its device directory; the USB device is the first ancestor that carries the
// USB device attributes (interfaces and HID collections below it do not).
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/usb_registry.h"

namespace vexa::platform {

namespace fs = std::filesystem;

namespace {

// Finds USB devices by climbing the sysfs tree from a HID or tty node. Both look-ups follow the
// node's "device" link through `usb_device_dir` and hand the directory found to `read_usb_device`,
// which gets its location text from `usb_socket_location`. The two roots are fixed in the
// constructor and each call reads sysfs afresh, so a device can vanish between steps. A HID
// look-up reports that as an error, while the port listing leaves the device out.
constexpr std::string_view NO_USB_DEVICE = "Cannot locate the USB device behind this HID interface";

// Sysfs ends its values with a newline; it is stripped because `parse_number` accepts nothing
// after the digits.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The whole text must be one number that fits T: in base 16 "00ff" gives 255, while "12x", "0x12"
// and an empty text give nothing.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_usb_device_dir(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"idVendor", "idProduct", "busnum", "devpath"}) {
    // With an error code passed in, an unreadable entry counts as absent instead of throwing.
    if (!fs::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

// Compares text only, so both paths must already be canonical. Against "/sys", "/sys/devices"
// gives "devices" and is inside, while "/dev" gives "../dev" and is not. The root itself gives "."
// and passes, hence the separate test in `usb_device_dir`.
bool inside(const fs::path& dir, const fs::path& root) {
  auto relative = dir.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The USB device directory owning the sysfs node behind `link`.
std::optional<fs::path> usb_device_dir(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  // Links are resolved first, so that `parent_path` climbs the real device tree and not the class
  // directory. A link ending in "1-2/1-2:1.0" tries the interface "1-2:1.0" and then the device
  // "1-2".
  auto dir = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  while (inside(dir, root) && dir != root) {
    if (is_usb_device_dir(dir)) return dir;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

Result<UsbDeviceRecord> read_usb_device(const fs::path& dir) {
  auto number = [&](const char* name, int base) -> std::optional<unsigned> {
    auto text = read_attribute(dir / name);
    if (!text) return std::nullopt;
    return parse_number<unsigned>(*text, base);
  };
  // Sysfs writes the two ids in hex without a prefix, but the bus number in decimal.
  auto vendor = number("idVendor", 16);
  auto product = number("idProduct", 16);
  // The ids are parsed as plain unsigned, so the range is checked before the casts below could cut
  // them down.
  if (!vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) {
    return fail(std::string(NO_USB_DEVICE));
  }
  auto bus = number("busnum", 10);
  auto ports = read_attribute(dir / "devpath");
  if (!bus || !ports) return fail(std::string(NO_SOCKET_LOCATION));
  VEXA_TRY(location, usb_socket_location(*bus, *ports));
  return UsbDeviceRecord{std::move(location), static_cast<std::uint16_t>(*vendor),
                         static_cast<std::uint16_t>(*product)};
}

class SysfsUsbRegistry final : public UsbRegistry {
 public:
  // Adding a dummy name, normalizing and taking the parent makes "/dev" and "/dev/" the same, so
  // the comparison in `hid_usb_device` does not depend on a trailing slash.
  SysfsUsbRegistry(fs::path sysfs_root, fs::path dev_dir)
      : dev_dir_((dev_dir / "node").lexically_normal().parent_path()) {
    std::error_code ec;
    auto canonical = fs::canonical(sysfs_root, ec);
    // Without a root every look-up fails later, which is what callers report.
    sysfs_root_ = ec ? sysfs_root.lexically_normal() : canonical;
  }

  Result<UsbDeviceRecord> hid_usb_device(std::string_view hid_path) const override {
    fs::path path(hid_path);
    auto name = path.filename().string();
    // Accepts only a direct child of `dev_dir_` named "hidraw" plus digits; 6 is the length of
    // that prefix. "/dev/hidraw3" passes, while "/dev/hidraw" and "/dev/hidraw3a" do not.
    if (path.parent_path().lexically_normal() != dev_dir_ || !name.starts_with("hidraw") ||
        !parse_number<unsigned>(std::string_view(name).substr(6), 10)) {
      return fail("Unrecognized HID device path");
    }
    auto dir = usb_device_dir(sysfs_root_ / "class" / "hidraw" / name / "device", sysfs_root_);
    if (!dir) return fail(std::string(NO_USB_DEVICE));
    return read_usb_device(*dir);
  }

  Result<std::vector<SerialPortRecord>> serial_ports() const override {
    std::error_code ec;
    fs::directory_iterator it(sysfs_root_ / "class" / "tty", ec);
    if (ec) return fail(Error("Cannot enumerate serial ports").caused_by(Error(ec.message())));
    std::vector<SerialPortRecord> ports;
    // A failed increment also turns the iterator into the end, so `ec` is checked after the loop
    // to tell a broken listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      auto name = it->path().filename();
      // Virtual terminals and on-board UARTs have no USB ancestor and drop out.
      auto dir = usb_device_dir(it->path() / "device", sysfs_root_);
      if (!dir) continue;
      auto device = read_usb_device(*dir);
      if (!device) continue;
      auto node = dev_dir_ / name;
      std::error_code missing;
      // Sysfs can list a tty that has no node in `dev_dir_`; a failed check counts as missing too.
      if (!fs::exists(node, missing)) continue;
      ports.push_back({node.string(), *device});
    }
    if (ec) return fail(Error("Cannot enumerate serial ports").caused_by(Error(ec.message())));
    return ports;
  }

 private:
  // Canonical where possible, because `inside` compares it as text with canonical device paths; a
  // root reached through a symlink would match none of them.
  fs::path sysfs_root_;
  fs::path dev_dir_;
};

}  // namespace

std::shared_ptr<const UsbRegistry> make_sysfs_usb_registry(fs::path sysfs_root, fs::path dev_dir) {
  return std::make_shared<SysfsUsbRegistry>(std::move(sysfs_root), std::move(dev_dir));
}

}  // namespace vexa::platform
