// The offline demo device: an in-memory controller that describes itself with
// the same tag-length-value documents a real device sends, and keeps settings
// revisions, live values and saved values like one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "model/tlv_writer.h"
#include "worker/backend.h"

namespace vexa {

inline constexpr std::uint16_t DEMO_IDENTIFY_MS = 2400;

struct DemoLimits {
  std::uint8_t minimum = 0;
  std::uint8_t maximum = 0;
};

// Appends one resource record to a resource document.
void demo_resource_record(TlvWriter& document, std::uint16_t id, std::uint16_t kind,
                          std::string_view key, std::string_view name,
                          std::optional<std::uint32_t> pixels);

// Appends one parameter record to a parameter document. Limits are single
// bytes: every limited demo parameter is a U8.
void demo_parameter_record(TlvWriter& document, std::uint16_t id, std::string_view key,
                           std::string_view name, ParameterKind kind, ByteView default_value,
                           std::optional<DemoLimits> limits);

class DemoDevice final : public DeviceBackend {
 public:
  // Writes the demo schema and parses it back with the model's readers.
  static Result<DemoDevice> create();

  Result<SettingsSnapshot> legacy_save(const std::vector<ValueEdit>& edits,
                                       std::uint32_t revision) override;
  Result<std::uint16_t> identify() override;
  Result<SettingsSnapshot> read() override;
  Result<SettingsState> status() override;
  Result<SettingsSnapshot> write(const std::vector<ValueEdit>& edits,
                                 std::uint32_t revision) override;
  Result<SettingsSnapshot> save(std::uint32_t revision) override;

 private:
  DemoDevice() = default;

  SettingsSnapshot snapshot_;
  std::vector<Bytes> saved_;  // resource order, then parameter order
};

}  // namespace vexa
