// The management protocol over 64-byte feature reports: framing, one
// request/response exchange, request numbering, the handshake, paged
// description documents, the settings status, and on top of them the
// settings backend (description, consistent snapshots, live writes, save,
// LED identification) behind the common device backend interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "model/model.h"
#include "protocol/report_transport.h"
#include "worker/backend.h"

namespace vexa {

enum class ManagementCommand : std::uint16_t {
  Handshake = 0x0001,
  DescriptionDocument = 0x0002,
  ResourceDocument = 0x0003,
  ParameterDocument = 0x0004,
  IdentifyLed = 0x0005,
  ReadValues = 0x0100,
  WriteValues = 0x0101,
  SettingsStatus = 0x0102,
  SaveSettings = 0x0103,
};

// Report layout.
inline constexpr std::uint8_t REQUEST_REPORT_ID = 1;
inline constexpr std::uint8_t RESPONSE_REPORT_ID = 2;
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::size_t MAX_PAYLOAD = 48;
inline constexpr std::size_t METADATA_PAGE_SIZE = 36;

// Response status values; every other one is a device error.
inline constexpr std::uint16_t STATUS_DONE = 0x0000;
inline constexpr std::uint16_t STATUS_PENDING = 0x0001;
inline constexpr std::uint16_t STATUS_WORKING = 0x0002;
inline constexpr std::uint16_t STATUS_BUSY = 0x010A;
inline constexpr std::uint16_t ERROR_STALE_REVISION = 0x0109;

inline constexpr std::uint32_t DEFAULT_TIMEOUT_SECONDS = 2;
inline constexpr std::uint32_t SAVE_TIMEOUT_SECONDS = 10;
inline constexpr std::chrono::milliseconds DEFAULT_POLL_INTERVAL{20};

inline constexpr const char* RESPONSE_TIMED_OUT =
    "Device response timed out. Read/reconnect to check the outcome before repeating a settings "
    "or save operation.";

struct HandshakeInfo {
  std::uint32_t model = 0;
  std::uint16_t hardware = 0;
  std::uint32_t schema = 0;
  std::uint32_t schema_revision = 0;
  std::uint32_t capabilities = 0;
  std::uint16_t max_batch = 1;
  friend bool operator==(const HandshakeInfo&, const HandshakeInfo&) = default;
};

// An error the device reports in a response status.
struct DeviceError {
  std::uint16_t code = 0;
  std::uint32_t revision = 0;
  std::uint16_t parameter = 0;
  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

// "{message} (code {:04X}, revision {}, parameter {})".
std::string device_error_message(const DeviceError& error);

// One open management collection, owned by one thread at a time. Dropping it
// drops the transport, which closes the device.
class ManagementSession final : public DeviceBackend {
 public:
  explicit ManagementSession(std::unique_ptr<ReportTransport> transport,
                             Clock& clock = SystemClock::instance());

  std::vector<ResourceDescriptor> resources;
  std::optional<DeviceIdentity> identity;
  std::optional<HandshakeInfo> handshake;
  Clock::duration poll_interval = DEFAULT_POLL_INTERVAL;
  std::unique_ptr<ReportTransport> transport;
  std::uint16_t sequence = 1;
  Clock* clock;

  // DeviceBackend
  Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                       std::uint32_t revision) override;
  Result<std::uint16_t> identify() override;
  Result<SettingsSnapshot> read() override;
  Result<SettingsState> status() override;
  Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                 std::uint32_t revision) override;
  Result<SettingsSnapshot> save(std::uint32_t revision) override;
};

// --- Transport and session ---

// Opens the management collection at `path` through the process's HID host.
// No report is exchanged.
Result<std::unique_ptr<ManagementSession>> open_management_hid(
    const std::string& path, Clock& clock = SystemClock::instance());

// Frames a request; sequence 0 or a payload above 48 bytes fails with
// "Invalid request size or ID".
Result<Report> build_request(ManagementCommand command, std::uint16_t sequence,
                             std::uint16_t target, ByteView payload);

// Numbers a request (handshaking first when the numbers ran out) and frames it.
Result<Report> numbered_request(ManagementSession& session, ManagementCommand command,
                                std::uint16_t target, ByteView payload);

// One exchange: sends the request, polls for its answer; returns the payload.
Result<Bytes> transact(ManagementSession& session, const Report& request,
                       std::uint32_t timeout_seconds);

// numbered_request, then transact.
Result<Bytes> exchange(ManagementSession& session, ManagementCommand command, std::uint16_t target,
                       ByteView payload, std::uint32_t timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

Result<HandshakeInfo> handshake(ManagementSession& session);

// command: DescriptionDocument, ResourceDocument or ParameterDocument.
Result<Bytes> fetch_metadata_document(ManagementSession& session, ManagementCommand command,
                                      std::uint16_t target);

Result<SettingsState> read_settings_status(ManagementSession& session);

Result<std::uint16_t> read_u16_field(ByteView bytes, std::size_t offset);
Result<std::uint32_t> read_u32_field(ByteView bytes, std::size_t offset);

// --- Settings backend ---

// Handshakes, reads and checks the description, then the first snapshot.
Result<SettingsSnapshot> read_device_description(ManagementSession& session);
Result<SettingsSnapshot> read_snapshot(ManagementSession& session);
Result<SettingsSnapshot> write_values(ManagementSession& session,
                                      const std::vector<ValueEdit>& edits, std::uint32_t revision);
Result<SettingsSnapshot> save_settings(ManagementSession& session, std::uint32_t revision);
Result<std::uint16_t> identify_led(ManagementSession& session);

}  // namespace vexa
