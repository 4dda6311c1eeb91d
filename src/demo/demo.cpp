/*
 * Plays a controller entirely in memory. Static tables are encoded as tag-length-value documents,
 * parsed into a snapshot by the model's readers and given their default values. Reads then return
 * that snapshot, writes replace it with a checked copy, and saves record its values as a separate
 * baseline that decides whether later values count as dirty. Writes and saves must carry the
 * current revision, so a caller has to pick up the new one after each change.
 */
#include "demo/demo.h"

#include <utility>

namespace vexa {

namespace {

constexpr const char* STALE_REVISION = "Demo settings changed; refresh";
constexpr const char* UNKNOWN_PARAMETER = "Unknown demo parameter";
constexpr std::uint16_t DEMO_PARAMETER_FLAGS = 0x0007;

struct DemoResource {
  std::uint16_t id;
  std::uint16_t kind;
  const char* key;
  const char* name;
  std::optional<std::uint32_t> pixels;
};

constexpr DemoResource DEMO_RESOURCES[] = {
    {0x0000, 1, "core.device", "Device", std::nullopt},
    {0x0100, 2, "core.encoder", "Encoder 1", std::nullopt},
    {0x0200, 5, "led.group", "Main ring", 12},
    {0x0201, 5, "led.group", "Status light", 2},
};

struct DemoParameter {
  std::uint16_t resource;
  std::uint16_t id;
  const char* key;
  const char* name;
  ParameterKind kind;
  std::vector<std::uint8_t> default_value;
  std::optional<DemoLimits> limits;
};

// Built on the first call and shared afterwards, so the returned reference stays valid for every
// later caller.
const std::vector<DemoParameter>& demo_parameters() {
  static const std::vector<DemoParameter> table = {
      {0x0100, 1, "core.mode", "Mode", ParameterKind::Enum, {0, 0}, std::nullopt},
      {0x0100, 2, "midi.channel", "MIDI channel", ParameterKind::U8, {2}, DemoLimits{1, 16}},
      {0x0100, 3, "midi.cc", "Control Change", ParameterKind::U8, {16}, DemoLimits{0, 127}},
      {0x0100,
       4,
       "core.absolute_sensitivity",
       "Sensitivity",
       ParameterKind::U8,
       {2},
       DemoLimits{1, 10}},
      {0x0200,
       1,
       "led.base_color",
       "Base color",
       ParameterKind::Color3,
       {25, 191, 174},
       std::nullopt},
      {0x0201,
       1,
       "led.base_color",
       "Indicator color",
       ParameterKind::Color3,
       {106, 142, 255},
       std::nullopt},
      {0x0201,
       2,
       "drevan_demo.brightness",
       "Brightness",
       ParameterKind::U8,
       {64},
       DemoLimits{0, 255}},
  };
  return table;
}

DeviceIdentity demo_identity() {
  DeviceIdentity identity;
  identity.manufacturer = "Quendrel";
  identity.product = "Drevan demo";
  identity.family = "drevan_demo";
  identity.firmware = "1.00";
  identity.model = 0xFFFF0001;
  identity.hardware = 1;
  identity.schema = 1;
  identity.schema_revision = 1;
  identity.capabilities = CAP_EXPLICIT_SAVE | CAP_SETTINGS_REVISIONS | CAP_LED_IDENTIFY;
  identity.max_batch = 8;
  return identity;
}

// Flattens the values in resource order, then parameter order. Two such lists can be compared
// position by position because writes change values and never add, remove or reorder parameters.
std::vector<Bytes> value_list(const SettingsSnapshot& snapshot) {
  std::vector<Bytes> values;
  for (const auto& resource : snapshot.resources)
    for (const auto& parameter : resource.parameters) values.push_back(parameter.value);
  return values;
}

// The pointer refers into the given snapshot, so it lasts only while the vectors there keep their
// elements in place; null means no match.
ParameterDescriptor* find_parameter(SettingsSnapshot& snapshot, std::uint16_t resource_id,
                                    std::uint16_t parameter_id) {
  for (auto& resource : snapshot.resources) {
    if (resource.id != resource_id) continue;
    for (auto& parameter : resource.parameters)
      if (parameter.id == parameter_id) return &parameter;
    return nullptr;  // only the first resource with that id counts
  }
  return nullptr;
}

}  // namespace

void demo_resource_record(TlvWriter& document, std::uint16_t id, std::uint16_t kind,
                          std::string_view key, std::string_view name,
                          std::optional<std::uint32_t> pixels) {
  TlvWriter fields;
  fields.u16(1, id).u16(2, kind).text(3, key).text(4, name);
  if (pixels) fields.u32(5, *pixels);
  document.nested(TAG_RESOURCE, fields);
}

void demo_parameter_record(TlvWriter& document, std::uint16_t id, std::string_view key,
                           std::string_view name, ParameterKind kind, ByteView default_value,
                           std::optional<DemoLimits> limits) {
  TlvWriter fields;
  fields.u16(1, id).text(2, key).text(3, name);
  fields.u8(4, static_cast<std::uint8_t>(kind)).u16(5, DEMO_PARAMETER_FLAGS);
  fields.bytes(6, default_value);
  // Limits go out as three fields or not at all; the MIDI channel row writes 1 and 16 into fields
  // 7 and 8.
  if (limits) fields.u8(7, limits->minimum).u8(8, limits->maximum).u8(9, 1);
  // Every Enum gets the same two options, with the 16-bit values 0 and 1. The Mode default of two
  // zero bytes therefore selects Absolute.
  if (kind == ParameterKind::Enum) {
    TlvWriter absolute, relative;
    absolute.u16(1, 0).text(2, "Absolute");
    relative.u16(1, 1).text(2, "Relative");
    fields.nested(16, absolute).nested(16, relative);
  }
  document.nested(TAG_PARAMETER, fields);
}

Result<DemoDevice> DemoDevice::create() {
  TlvWriter resource_document;
  for (const auto& r : DEMO_RESOURCES)
    demo_resource_record(resource_document, r.id, r.kind, r.key, r.name, r.pixels);
  VEXA_TRY(resources, parse_resources(resource_document.document()));

  // The parameters go to the parsed resources by id, so the documents match
  // what a device would send for each resource.
  for (auto& resource : resources) {
    TlvWriter parameter_document;
    bool any = false;
    for (const auto& p : demo_parameters()) {
      if (p.resource != resource.id) continue;
      demo_parameter_record(parameter_document, p.id, p.key, p.name, p.kind, p.default_value,
                            p.limits);
      any = true;
    }
    // The Device resource, id 0x0000, has no rows in the parameter table, so it stays as
    // parse_resources returned it.
    if (!any) continue;
    VEXA_CHECK(parse_parameters(resource, parameter_document.document()));
    // Live values start at the defaults. This must come before the value_list call below, which
    // takes them as the saved baseline.
    for (auto& parameter : resource.parameters) parameter.value = parameter.default_value;
  }

  DemoDevice device;
  device.snapshot_.identity = demo_identity();
  device.snapshot_.resources = std::move(resources);
  device.snapshot_.state = SettingsState{.revision = 1, .persisted = 1, .dirty = false};
  device.saved_ = value_list(device.snapshot_);
  return device;
}

Result<SettingsSnapshot> DemoDevice::legacy_save(const std::vector<ValueEdit>&, std::uint32_t) {
  return fail(LEGACY_SAVE_UNSUPPORTED);
}

Result<std::uint16_t> DemoDevice::identify() { return DEMO_IDENTIFY_MS; }

Result<SettingsSnapshot> DemoDevice::read() { return snapshot_; }

Result<SettingsState> DemoDevice::status() { return snapshot_.state; }

Result<SettingsSnapshot> DemoDevice::write(const std::vector<ValueEdit>& edits,
                                           std::uint32_t revision) {
  if (revision != snapshot_.state.revision) return fail(STALE_REVISION);
  // Every edit is checked on a copy first, so a failing write changes nothing.
  SettingsSnapshot next = snapshot_;
  // Edits are applied in order, so when a batch names one parameter twice, the last value wins.
  for (const auto& edit : edits) {
    ParameterDescriptor* parameter = find_parameter(next, edit.resource, edit.parameter);
    if (!parameter) return fail(UNKNOWN_PARAMETER);
    VEXA_CHECK(validate_value(*parameter, edit.value));
    parameter->value = edit.value;
  }
  const auto values = value_list(next);
  // Whole lists are compared, so a batch raises the revision by one at most, and a batch that
  // changes nothing keeps it.
  if (values != value_list(snapshot_)) next.state.revision = snapshot_.state.revision + 1;
  // Dirty is judged by value, not by revision. From the initial state, setting the MIDI channel
  // from 2 to 3 gives revision 2 and dirty; setting it back to 2 gives revision 3 and not dirty,
  // with persisted still 1.
  next.state.dirty = values != saved_;
  snapshot_ = std::move(next);
  return snapshot_;
}

// Saving changes no live value, so the revision stays and the caller can use it again for the next
// write; only the baseline, persisted and dirty are updated.
Result<SettingsSnapshot> DemoDevice::save(std::uint32_t revision) {
  if (revision != snapshot_.state.revision) return fail(STALE_REVISION);
  saved_ = value_list(snapshot_);
  snapshot_.state.persisted = snapshot_.state.revision;
  snapshot_.state.dirty = false;
  return snapshot_;
}

}  // namespace vexa
