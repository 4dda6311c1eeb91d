// The parameter editor: one row per parameter of a resource, each with the
// editor its kind needs, checked against the schema and recorded as a live
// edit; plus the save hint and the Save button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/model.h"
#include "tabs/session.h"
#include "worker/backend.h"

namespace vexa {

// --- Decisions (pure) ---

// Whitespace-separated hex bytes ("0a ff", "+0A", "000FF"); any bad token
// rejects the whole text, an empty text gives no bytes.
Result<Bytes> parse_hex_bytes(std::string_view text);

// Two upper-case hex digits per byte, single spaces between.
std::string format_hex_bytes(ByteView bytes);

// Snaps down to the step grid anchored at the minimum; a non-positive step
// counts as 1.
std::int64_t snap_to_step(std::int64_t value, std::int64_t minimum, std::int64_t step);

// value × 10^exponent in plain decimal, shortest round-trip form, then the
// unit: 25, -1, "ms" gives "2.5 ms".
std::string value_label(std::int64_t value, std::int8_t exponent, std::string_view unit);

// Plain decimal notation, never an exponent, with the fewest digits that
// read back to the same double: 1.2345e24 gives "1234500000000000000000000".
std::string plain_decimal(double value);

// Whether a value label follows the slider.
bool has_value_label(const ParameterDescriptor& parameter);

enum class EditorKind {
  CheckBox,
  Integer,
  EnumButtons,
  EnumCombo,
  Flags,
  Colour,
  Text,
  HexBytes,
  LabelOnly,    // the kind is known but the value cannot be edited as it is
  Unsupported,  // "Unsupported type …" label
};

EditorKind choose_editor(const ParameterDescriptor& parameter, ByteView value);

// "Unsupported type 0C · 2 bytes".
std::string unsupported_label(const ParameterDescriptor& parameter, ByteView value);

// Kinds the editor writes: 1 to 11, text and bytes.
bool is_editable_kind(ParameterKind kind);

// Writable and of an editable kind.
bool parameter_editable(const ParameterDescriptor& parameter);

struct RowState {
  bool ready = false;
  bool busy = false;
  bool write_in_flight = false;
  bool released = false;  // handed over to a firmware install
};

RowState row_state(const DeviceSession& session);

bool row_editable(const RowState& state, const ParameterDescriptor& parameter);

// Rotary controllers hide rows they cannot edit, and the absolute sensitivity
// while they work in relative mode.
bool row_hidden(const ParameterDescriptor& parameter, bool rotary, bool relative);

// The label line: name, "  •" for a pending edit, "  (read only)".
std::string row_label(const ParameterDescriptor& parameter, bool pending);

// The working value of a row: the pending edit's bytes, else the snapshot's.
Bytes working_value(const DeviceSession& session, std::uint16_t resource,
                    const ParameterDescriptor& parameter);

// What a changed row does to the session: records it, or reports it refused.
void apply_row_change(DeviceSession& session, std::uint16_t resource,
                      const ParameterDescriptor& parameter, const Bytes& changed);

bool save_enabled(const DeviceSession& session, const SettingsSnapshot& snapshot);

// The command Save sends: LegacySave with every pending edit (key order) for a
// legacy serial session, else Save of the live settings.
DeviceCommand save_command(const DeviceSession& session, const SettingsSnapshot& snapshot);

struct SaveHint {
  const char* heading;
  const char* detail;
};

SaveHint save_hint(const DeviceSession& session);
const char* save_tooltip(const DeviceSession& session);

// --- Drawing (ImGui, UI thread) ---

// The resource's header and rows; records valid changes in the session.
void parameter_list(float card_width, const ResourceDescriptor& resource, DeviceSession& session,
                    bool rotary, bool relative);

// One row; may change `value`, never touches the session.
void parameter_row(const ParameterDescriptor& parameter, Bytes& value, bool pending, bool conflict);

// The save hint card content.
void save_hint_content(float card_width, const DeviceSession& session);

void save_button(DeviceSession& session, const SettingsSnapshot& snapshot);

}  // namespace vexa
