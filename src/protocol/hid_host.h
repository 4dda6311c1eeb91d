// The seam over hidapi: listing HID interfaces and opening one as a report
// channel. The program uses the hidapi host; tests install a simulated bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/report_transport.h"

struct hid_device_;

namespace vexa {

inline constexpr const char* MANAGEMENT_OPEN_FAILED =
    "Could not open the management HID collection";

// One enumerated HID interface. `path` is the library's path bytes as given;
// `product` and `manufacturer` are UTF-8, none when the interface reports no
// string or one that is not valid text.
struct HidInterfaceInfo {
  std::string path;
  std::uint16_t vendor = 0;
  std::uint16_t product_id = 0;
  std::int32_t interface = -1;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  friend bool operator==(const HidInterfaceInfo&, const HidInterfaceInfo&) = default;
};

class HidHost {
 public:
  virtual ~HidHost() = default;
  // Every HID interface of the system; an empty bus is an empty list.
  virtual Result<std::vector<HidInterfaceInfo>> enumerate() = 0;
  // Opens one interface non-exclusively. A failure to open the device itself
  // reads MANAGEMENT_OPEN_FAILED with the library's text as its cause.
  virtual Result<std::unique_ptr<ReportTransport>> open(const std::string& path) = 0;
};

// The process-wide host; the hidapi host unless a test installed another.
// Callers hold the returned pointer for the length of their call, so a host
// swapped meanwhile stays alive until they are done.
std::shared_ptr<HidHost> hid_host();
// Installs `host` for the whole process; nullptr restores the hidapi host.
void set_hid_host(std::shared_ptr<HidHost> host);

// The hidapi host. Library-wide calls are serialised process-wide, and the
// library stays initialised while any device it opened is open.
std::shared_ptr<HidHost> make_hidapi_host();

// A management collection opened with hidapi; closes it when dropped.
class HidReportTransport final : public ReportTransport {
 public:
  explicit HidReportTransport(hid_device_* device);
  ~HidReportTransport() override;
  HidReportTransport(const HidReportTransport&) = delete;
  HidReportTransport& operator=(const HidReportTransport&) = delete;

  Status send_report(const Report& report) override;  // hid_send_report
  Result<Report> receive_report() override;           // hid_receive_report

 private:
  hid_device_* device_;
};

// The receive path of a feature-report read: asks `get` (the library's read
// on one device) for report 2 and takes only a whole 64-byte report; anything
// shorter fails with "Expected a 64-byte response, received {}". A failed read
// carries the library's `last_error` text.
Result<Report> read_feature_report(const std::function<int(Report&)>& get,
                                   const std::function<std::string()>& last_error);

// Wide texts from hidapi (UTF-32 here, UTF-16 where wchar_t is 16 bits).
// The strict form gives none for invalid text; the lossy one replaces each
// invalid unit with U+FFFD.
std::optional<std::string> wide_to_utf8(std::wstring_view text);
std::string wide_to_utf8_lossy(std::wstring_view text);

}  // namespace vexa
