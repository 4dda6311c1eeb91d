// Older boards without a management interface: a line-based text protocol on
// their USB serial port. The firmware prints status lines and stores every
// accepted command itself, so settings go out only on Save and are confirmed
// by reading the status back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "discovery/discovery.h"
#include "model/model.h"
#include "platform/serial_port.h"
#include "worker/backend.h"

namespace vexa {

// The model index is the USB product id minus 0x9209 (`legacy_model_index`);
// the names are discovery's (`legacy_model_name`).
enum class LegacyModel : std::uint8_t {
  MTorlu = 0,
  Brenvolix = 1,
  Torlu = 2,
  Orvy = 3,
  Hesto = 4,
};

struct LegacyModelInfo {
  std::optional<std::uint32_t> baud;  // none: the port is never opened
  std::string_view greeting;          // empty: the board needs none
};

std::optional<LegacyModel> legacy_model_for_product(std::uint16_t product_id);
const LegacyModelInfo& legacy_model_info(LegacyModel model);

inline constexpr std::uint16_t LEGACY_CONTROLS_RESOURCE = 256;
inline constexpr std::uint16_t LEGACY_LIGHTING_RESOURCE = 512;

// Torlu mode codes (mTorlu uses 0 absolute, 1 relative).
inline constexpr std::uint16_t TORLU_MODE_VOLUME = 0;
inline constexpr std::uint16_t TORLU_MODE_SCROLL = 1;
inline constexpr std::uint16_t TORLU_MODE_ARROWS = 2;
inline constexpr std::uint16_t TORLU_MODE_CUSTOM_KEYS = 3;

// The settings of one status line; fields the model's line lacks keep these
// defaults.
struct LegacyStatus {
  std::uint16_t mode = 0;
  bool reverse = false;
  std::uint8_t channel = 1;
  std::uint8_t cc = 0;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::optional<std::uint8_t> sensitivity;
  std::string left_keys = "0";
  std::string right_keys = "0";
  friend bool operator==(const LegacyStatus&, const LegacyStatus&) = default;
};

// Collects status lines byte by byte. A line longer than 255 bytes is dropped
// whole up to its LF; memory never grows beyond that.
class LegacyLineAssembler {
 public:
  static constexpr std::size_t MAX_LINE = 255;
  // The finished line's raw bytes when `byte` is the LF that ends a line
  // that fit.
  std::optional<std::string> feed(std::uint8_t byte);
  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }
  [[nodiscard]] bool overflowed() const { return overflow_; }

 private:
  std::string buffer_;
  bool overflow_ = false;
};

// --- Pure pieces of the protocol ---

Result<std::uint8_t> parse_ranged_number(std::string_view text, std::uint8_t minimum,
                                         std::uint8_t maximum);
// "+"-separated key codes, at most 8 and 38 bytes; returns the text itself.
Result<std::string> parse_key_codes(std::string_view text);
// One received line (raw bytes without its LF): decoded, trimmed, split at ","
// and parsed as the model's status record.
Result<LegacyStatus> parse_legacy_status(LegacyModel model, std::string_view line);
// The command lines that ask the board for `target`.
Result<std::string> legacy_command_text(LegacyModel model, const LegacyStatus& target);

std::vector<EnumChoice> legacy_choice_list(LegacyModel model);
ParameterDescriptor make_parameter_descriptor(std::uint16_t id, std::string key, std::string name,
                                              ParameterKind kind, Bytes value,
                                              std::optional<std::int64_t> minimum = std::nullopt,
                                              std::optional<std::int64_t> maximum = std::nullopt);
SettingsSnapshot legacy_snapshot(LegacyModel model, const DeviceEntry& entry,
                                 const std::optional<LegacyStatus>& status,
                                 std::uint32_t change_counter);

// --- The backend ---

using SerialPortOpener = std::function<Result<std::unique_ptr<SerialPort>>(
    const std::string& path, const SerialSettings& settings)>;

// The real timing by default; tests shorten it.
struct LegacyOptions {
  std::chrono::milliseconds status_wait{4000};  // open wait and save confirmation
  int drain_reads = 8;                          // reads before a save
  std::chrono::milliseconds read_timeout{50};
  SerialPortOpener open_port = open_serial_port;
  Clock* clock = &SystemClock::instance();
};

class LegacyBackend final : public DeviceBackend {
 public:
  // `port` is null for models that are never opened.
  LegacyBackend(LegacyModel model, DeviceEntry entry, std::unique_ptr<SerialPort> port,
                LegacyOptions options = {});

  Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                       std::uint32_t revision) override;
  Result<std::uint16_t> identify() override;
  Result<SettingsSnapshot> read() override;
  Result<SettingsState> status() override;
  Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                 std::uint32_t revision) override;
  Result<SettingsSnapshot> save(std::uint32_t revision) override;

  Status send_legacy_greeting();
  // One port read fed to the line assembler.
  Status read_legacy_status();
  [[nodiscard]] SettingsSnapshot legacy_snapshot() const;
  Result<SettingsSnapshot> legacy_save_settings(const std::vector<ValueEdit>& edits,
                                                std::uint32_t revision);
  // Reads until a status has parsed or the status wait has passed.
  Status wait_for_status();

  [[nodiscard]] LegacyModel model() const { return model_; }
  [[nodiscard]] const DeviceEntry& entry() const { return entry_; }
  [[nodiscard]] const std::optional<LegacyStatus>& last_status() const { return status_; }
  [[nodiscard]] std::uint32_t change_counter() const { return change_counter_; }
  [[nodiscard]] bool has_port() const { return port_ != nullptr; }

 private:
  LegacyModel model_;
  DeviceEntry entry_;
  std::unique_ptr<SerialPort> port_;
  LegacyOptions options_;
  LegacyLineAssembler lines_;
  std::optional<LegacyStatus> status_;
  std::uint32_t change_counter_ = 1;
};

Result<std::unique_ptr<LegacyBackend>> open_legacy_device(const DeviceEntry& entry);
Result<std::unique_ptr<LegacyBackend>> open_legacy_device(const DeviceEntry& entry,
                                                          LegacyOptions options);

}  // namespace vexa
