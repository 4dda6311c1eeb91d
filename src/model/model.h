// The device's self-description: identity, resources, typed parameters, the
// value codec and the two JSON forms the reports print.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t CAP_EXPLICIT_SAVE = 0x0001;
inline constexpr std::uint32_t CAP_SETTINGS_REVISIONS = 0x0002;
inline constexpr std::uint32_t CAP_LED_IDENTIFY = 0x0010;
inline constexpr std::uint16_t PARAM_WRITABLE = 0x0002;

inline constexpr std::size_t MAX_TEXT_LENGTH = 38;
inline constexpr std::size_t MAX_DOCUMENT_RECORDS = 1024;
inline constexpr std::size_t MAX_RESOURCES = 128;
inline constexpr std::size_t MAX_PARAMETERS = 256;

inline constexpr std::uint16_t TAG_RESOURCE = 0x0100;
inline constexpr std::uint16_t TAG_PARAMETER = 0x0200;

// Kept as a plain u8 so codes the table does not name survive parsing.
enum class ParameterKind : std::uint8_t {
  Bool = 1,
  U8 = 2,
  U16 = 3,
  U32 = 4,
  I8 = 5,
  I16 = 6,
  I32 = 7,
  Enum = 8,
  Flags = 9,
  Color3 = 10,
  Color4 = 11,
  Text = 16,
  Bytes = 17,
};

// Fixed value size of kinds 1 to 11; none for text, bytes and undefined kinds.
std::optional<std::size_t> fixed_value_size(ParameterKind kind);
bool is_integer_kind(ParameterKind kind);

struct DeviceIdentity {
  std::string manufacturer;
  std::string product;
  std::string family;
  std::string firmware;
  std::uint32_t model = 0;
  std::uint16_t hardware = 0;
  std::uint32_t schema = 0;
  std::uint32_t schema_revision = 0;
  std::uint32_t capabilities = 0;
  std::uint16_t max_batch = 1;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct EnumChoice {
  std::uint16_t code = 0;
  std::string label;
  friend bool operator==(const EnumChoice&, const EnumChoice&) = default;
};

struct ParameterDescriptor {
  std::uint16_t id = 0;
  std::string key;
  std::string name;
  ParameterKind kind = ParameterKind::U8;
  std::uint16_t flags = 0;
  Bytes default_value;  // `default` in documents and JSON
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::int64_t step = 1;
  std::size_t max_length = MAX_TEXT_LENGTH;
  std::string unit;
  std::int8_t exponent = 0;
  std::string group;
  std::uint16_t order = 0;
  std::string help;
  std::vector<EnumChoice> choices;
  Bytes value;

  [[nodiscard]] bool writable() const { return (flags & PARAM_WRITABLE) != 0; }
  friend bool operator==(const ParameterDescriptor&, const ParameterDescriptor&) = default;
};

struct ResourceDescriptor {
  std::uint16_t id = 0;
  std::uint16_t kind = 0;
  std::string key;
  std::string name;
  std::optional<std::uint32_t> pixels;
  std::uint16_t order = 0;
  std::vector<ParameterDescriptor> parameters;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

struct SettingsState {
  std::uint32_t revision = 0;
  std::uint32_t persisted = 0;
  bool dirty = false;
  friend bool operator==(const SettingsState&, const SettingsState&) = default;
};

struct SettingsSnapshot {
  DeviceIdentity identity;
  std::vector<ResourceDescriptor> resources;
  SettingsState state;
  friend bool operator==(const SettingsSnapshot&, const SettingsSnapshot&) = default;
};

// One discovered device. `path` is the management HID path, or "serial:" and
// the serial port path for a legacy board.
struct DeviceEntry {
  std::string path;
  std::string product;
  std::string manufacturer;
  std::uint16_t vendor = 0;
  std::uint16_t product_id = 0;
  std::int32_t interface = -1;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// --- Tag-length-value documents ---

struct TlvRecord {
  std::uint16_t tag = 0;
  Bytes value;
  friend bool operator==(const TlvRecord&, const TlvRecord&) = default;
};

Result<std::vector<TlvRecord>> parse_tlv_records(ByteView document);
Result<std::optional<Bytes>> find_optional_field(const std::vector<TlvRecord>& records,
                                                 std::uint16_t tag);
Result<Bytes> find_required_field(const std::vector<TlvRecord>& records, std::uint16_t tag);
Result<std::string> decode_metadata_text(ByteView bytes, std::size_t limit);

Result<DeviceIdentity> parse_description(ByteView document);
Result<std::vector<ResourceDescriptor>> parse_resources(ByteView document);
Status parse_parameters(ResourceDescriptor& resource, ByteView document);
Result<std::optional<std::int64_t>> read_limit_value(const std::vector<TlvRecord>& records,
                                                     ParameterKind kind, std::uint16_t tag);

// --- Value codec ---

Result<std::int64_t> decode_integer(ParameterKind kind, ByteView value);
Result<Bytes> encode_integer(ParameterKind kind, std::int64_t value);
Status validate_value(const ParameterDescriptor& parameter, ByteView value);

// --- JSON: value trees (keys print sorted) ---

nlohmann::json serialize_identity_value(const DeviceIdentity& identity);
nlohmann::json serialize_choice_value(const EnumChoice& choice);
nlohmann::json serialize_parameter_value(const ParameterDescriptor& parameter);
nlohmann::json serialize_resource_value(const ResourceDescriptor& resource);
nlohmann::json serialize_snapshot_value(const SettingsSnapshot& snapshot);
nlohmann::json serialize_state_value(const SettingsState& state);
nlohmann::json serialize_entry_value(const DeviceEntry& entry);

// --- JSON: streaming form (keys in field order) ---

using OrderedJson = nlohmann::ordered_json;

OrderedJson write_identity_json(const DeviceIdentity& identity);
OrderedJson write_choice_json(const EnumChoice& choice);
OrderedJson write_parameter_json(const ParameterDescriptor& parameter);
OrderedJson write_resource_json(const ResourceDescriptor& resource);
OrderedJson write_snapshot_json(const SettingsSnapshot& snapshot);
OrderedJson write_state_json(const SettingsState& state);
OrderedJson write_entry_json(const DeviceEntry& entry);

// The reports' pretty form: two-space indentation, `[]`/`{}` for empties,
// invalid UTF-8 replaced rather than failing.
Result<std::string> pretty_json(const nlohmann::json& value);
Result<std::string> pretty_json(const OrderedJson& value);

// The writer behind both, for any value with the JSON library's `dump`. Texts
// from devices are not always valid UTF-8 (records built from serial lines
// are not checked), so such bytes print as U+FFFD; what is left to fail is
// running out of memory, and that is an error like any other.
template <class Json>
Result<std::string> write_pretty_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(Error("Could not write the report").caused_by(Error(e.what())));
  }
}

}  // namespace vexa
