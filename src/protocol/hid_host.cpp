#include "protocol/hid_host.h"

#include <hidapi/hidapi.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "model/utf8.h"

namespace vexa {
namespace {

// hidapi keeps library-wide state (initialisation, enumeration, the global
// error text) that is not thread-safe; every call touching it holds this.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Number of live library users: open listings and open devices. The library
// is released only when the last one is gone, never under an open device.
std::size_t library_users = 0;

std::string error_text(const wchar_t* text) {
  if (!text) return "unknown HID error";
  return wide_to_utf8_lossy(text);
}

// The library-wide error text; the mutex must be held.
std::string library_error_locked() { return error_text(hid_error(nullptr)); }

// Takes a library reference; the mutex must be held.
Status acquire_library_locked() {
  if (library_users == 0 && hid_init() != 0) return fail(library_error_locked());
  ++library_users;
  return {};
}

void release_library_locked() {
  if (library_users > 0 && --library_users == 0) hid_exit();
}

// Converts, calling `invalid` for every unit that is no character; stops when
// it returns false.
template <class OnInvalid>
bool convert_wide(std::wstring_view text, std::string& out, OnInvalid invalid) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto unit = static_cast<std::uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
        auto low = static_cast<std::uint32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      if (!invalid()) return false;
      continue;
    }
    append_utf8(out, unit);
  }
  return true;
}

std::optional<std::string> optional_text(const wchar_t* text) {
  if (!text) return std::nullopt;
  return wide_to_utf8(text);
}

class HidapiHost final : public HidHost {
 public:
  Result<std::vector<HidInterfaceInfo>> enumerate() override {
    std::lock_guard lock(library_mutex());
    VEXA_CHECK(acquire_library_locked());
    std::vector<HidInterfaceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* d = list; d; d = d->next) {
      HidInterfaceInfo info;
      if (d->path) info.path = d->path;
      info.vendor = d->vendor_id;
      info.product_id = d->product_id;
      info.interface = d->interface_number;
      info.usage_page = d->usage_page;
      info.usage = d->usage;
      info.product = optional_text(d->product_string);
      info.manufacturer = optional_text(d->manufacturer_string);
      out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    release_library_locked();
    return out;
  }

  Result<std::unique_ptr<ReportTransport>> open(const std::string& path) override {
    std::lock_guard lock(library_mutex());
    VEXA_CHECK(acquire_library_locked());
#ifdef __APPLE__
    hid_darwin_set_open_exclusive(0);
#endif
    // Opening goes through a fresh listing so the library knows the device.
    hid_device_info* list = hid_enumerate(0, 0);
    if (path.find('\0') != std::string::npos) {
      hid_free_enumeration(list);
      release_library_locked();
      return fail(Error(MANAGEMENT_OPEN_FAILED).caused_by(Error("HID path holds a NUL byte")));
    }
    hid_device* device = hid_open_path(path.c_str());
    if (!device) {
      Error cause(library_error_locked());
      hid_free_enumeration(list);
      release_library_locked();
      return fail(Error(MANAGEMENT_OPEN_FAILED).caused_by(cause));
    }
    hid_free_enumeration(list);
    // The library reference taken above now belongs to the transport.
    return std::unique_ptr<ReportTransport>(new HidReportTransport(device));
  }
};

struct HostSlot {
  std::mutex mutex;
  std::shared_ptr<HidHost> installed;
};

HostSlot& host_slot() {
  static HostSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<HidHost> make_hidapi_host() { return std::make_shared<HidapiHost>(); }

std::shared_ptr<HidHost> hid_host() {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.installed) slot.installed = make_hidapi_host();
  return slot.installed;
}

void set_hid_host(std::shared_ptr<HidHost> host) {
  auto& slot = host_slot();
  std::lock_guard lock(slot.mutex);
  slot.installed = host ? std::move(host) : make_hidapi_host();
}

HidReportTransport::HidReportTransport(hid_device_* device) : device_(device) {}

HidReportTransport::~HidReportTransport() {
  std::lock_guard lock(library_mutex());
  if (device_) hid_close(device_);
  release_library_locked();
}

// hid_send_report
Status HidReportTransport::send_report(const Report& report) {
  if (hid_send_feature_report(device_, report.data(), report.size()) < 0) {
    return fail(Error("HID write failed").caused_by(Error(error_text(hid_error(device_)))));
  }
  return {};
}

// hid_receive_report
Result<Report> HidReportTransport::receive_report() {
  return read_feature_report(
      [&](Report& buffer) { return hid_get_feature_report(device_, buffer.data(), buffer.size()); },
      [&] { return error_text(hid_error(device_)); });
}

Result<Report> read_feature_report(const std::function<int(Report&)>& get,
                                   const std::function<std::string()>& last_error) {
  Report buffer{};
  buffer[0] = 2;  // the response report asked for
  const int received = get(buffer);
  if (received < 0) return fail(Error("HID read failed").caused_by(Error(last_error())));
  if (received != static_cast<int>(REPORT_SIZE)) {
    return fail("Expected a 64-byte response, received " + std::to_string(received));
  }
  return buffer;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  std::string out;
  if (!convert_wide(text, out, [] { return false; })) return std::nullopt;
  return out;
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  std::string out;
  convert_wide(text, out, [&] {
    out += "\xEF\xBF\xBD";
    return true;
  });
  return out;
}

}  // namespace vexa
