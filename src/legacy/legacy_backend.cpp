// One legacy board behind the `DeviceBackend` interface: the port, the last
// status line that parsed and the change counter that serves as revision.
#include <algorithm>
#include <array>

#include "legacy/legacy.h"

namespace vexa {
namespace {

// Turns serial bytes into a current status, and edits into command lines that a later status must
// confirm. Bytes go from the port through the line assembler and the parser into `status_`; a
// status that differs from the one before raises `change_counter_`, which callers pass back as the
// revision. A save drains the port, checks the revision, edits a copy of the status, sends it and
// reads until the board reports the same values. Opening a model with a baud rate succeeds only
// after a first status; the other models get a backend with a null port.
constexpr std::size_t READ_CHUNK = 128;

// The result points into `snap`, so it is valid only while that snapshot lives unchanged. Null
// means no such resource and parameter pair.
const ParameterDescriptor* find_parameter(const SettingsSnapshot& snap, std::uint16_t resource,
                                          std::uint16_t parameter) {
  for (const auto& r : snap.resources) {
    if (r.id != resource) continue;
    for (const auto& p : r.parameters) {
      if (p.id == parameter) return &p;
    }
  }
  return nullptr;
}

// Reads value bytes by position with no length check here; `legacy_save_settings` runs
// `validate_value` on each edit first. A failure may leave `target` partly edited, which is
// harmless to the backend because it is a copy.
Status apply_edit(LegacyStatus& target, const ValueEdit& edit) {
  const Bytes& v = edit.value;
  if (edit.resource == LEGACY_CONTROLS_RESOURCE) {
    switch (edit.parameter) {
      case 1:
        // Low byte first, matching `u16_bytes`: the bytes 3, 0 give mode 3.
        target.mode = static_cast<std::uint16_t>(v[0] | (v[1] << 8));
        return {};
      case 2:
        target.channel = v[0];
        return {};
      case 3:
        target.cc = v[0];
        return {};
      case 4:
        target.sensitivity = v[0];
        return {};
      case 5:
      case 6: {
        VEXA_TRY(keys, parse_key_codes(
                           std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
        (edit.parameter == 5 ? target.left_keys : target.right_keys) = std::move(keys);
        return {};
      }
      case 7:
        target.reverse = v[0] == 1;
        return {};
    }
  }
  if (edit.resource == LEGACY_LIGHTING_RESOURCE && edit.parameter == 1) {
    target.red = v[0];
    target.green = v[1];
    target.blue = v[2];
    return {};
  }
  return fail("Unsupported legacy setting");
}

}  // namespace

LegacyBackend::LegacyBackend(LegacyModel model, DeviceEntry entry, std::unique_ptr<SerialPort> port,
                             LegacyOptions options)
    : model_(model),
      entry_(std::move(entry)),
      port_(std::move(port)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = &SystemClock::instance();
}

Result<SettingsSnapshot> LegacyBackend::legacy_save(const std::vector<ValueEdit>& edits,
                                                    std::uint32_t revision) {
  return legacy_save_settings(edits, revision);
}

Result<std::uint16_t> LegacyBackend::identify() {
  return fail("LED identification is not supported");
}

Result<SettingsSnapshot> LegacyBackend::read() {
  // Greeting first gives a board that answers on request something to reply to. Only one port read
  // follows, so a reply that arrives later shows up in a later call and this snapshot still holds
  // the earlier status.
  VEXA_CHECK(send_legacy_greeting());
  VEXA_CHECK(read_legacy_status());
  return legacy_snapshot();
}

Result<SettingsState> LegacyBackend::status() {
  VEXA_TRY(snap, read());
  return snap.state;
}

Result<SettingsSnapshot> LegacyBackend::write(const std::vector<ValueEdit>&, std::uint32_t) {
  return fail("Legacy firmware auto-saves serial commands. Changes are sent only with Save.");
}

// No port traffic and no revision check: `write` accepts nothing, so there are no pending edits to
// store.
Result<SettingsSnapshot> LegacyBackend::save(std::uint32_t) { return legacy_snapshot(); }

Status LegacyBackend::send_legacy_greeting() {
  const std::string_view greeting = legacy_model_info(model_).greeting;
  // Tested before the port, so that models with neither greeting nor port pass and `read` can
  // still return their snapshot.
  if (greeting.empty()) return {};
  if (!port_) return fail("Serial port is unavailable");
  return port_->write_all(greeting);
}

Status LegacyBackend::read_legacy_status() {
  if (!port_) return {};
  std::array<std::uint8_t, READ_CHUNK> buffer{};
  const auto got = port_->read(buffer);
  if (!got) {
    const auto kind = got.error().kind;
    // Silence is normal for these boards, so it counts as success; callers that need data loop
    // against their own deadline.
    if (kind == SerialReadFailure::TimedOut || kind == SerialReadFailure::WouldBlock) return {};
    return fail(Error("Legacy serial read failed").caused_by(got.error().error));
  }
  for (std::size_t i = 0; i < *got; ++i) {
    // One read may hold several lines or only part of one; the unfinished part waits in `lines_`
    // for the next read.
    auto line = lines_.feed(buffer[i]);
    if (!line) continue;
    // A line that does not parse is dropped; the last good status stays.
    auto parsed = parse_legacy_status(model_, *line);
    if (!parsed) continue;
    // The first status leaves the counter at 1, a repeat of it changes nothing, and a differing
    // one makes it 2. Revisions held by callers stay valid while the board just repeats itself.
    if (status_ && *status_ != *parsed) ++change_counter_;
    status_ = std::move(*parsed);
  }
  return {};
}

SettingsSnapshot LegacyBackend::legacy_snapshot() const {
  return vexa::legacy_snapshot(model_, entry_, status_, change_counter_);
}

Status LegacyBackend::wait_for_status() {
  const auto deadline = options_.clock->now() + options_.status_wait;
  while (!status_) {
    if (options_.clock->now() >= deadline) {
      return fail(
          "No valid legacy status received. This firmware may use another serial protocol.");
    }
    VEXA_CHECK(read_legacy_status());
  }
  return {};
}

Result<SettingsSnapshot> LegacyBackend::legacy_save_settings(const std::vector<ValueEdit>& edits,
                                                             std::uint32_t revision) {
  // Take in what the board printed meanwhile, so a change made on the board
  // itself is seen before the revision check.
  for (int i = 0; i < options_.drain_reads; ++i) VEXA_CHECK(read_legacy_status());
  if (revision != change_counter_) {
    return fail("Legacy device changed; review its current values before saving");
  }
  // Taken after the drain and the revision check, so its writable flags belong to the status that
  // is being edited.
  SettingsSnapshot snap = legacy_snapshot();
  if (!status_) return fail("No writable legacy settings profile");
  LegacyStatus target = *status_;

  for (const auto& edit : edits) {
    const ParameterDescriptor* p = find_parameter(snap, edit.resource, edit.parameter);
    if (!p) return fail("Unknown legacy setting");
    // Flags follow the board's current mode, not a mode set earlier in the same batch: on a Torlu
    // in volume mode, switching to scroll and changing the sensitivity takes two saves.
    if (!p->writable()) return fail("This setting is not editable in the current device mode");
    VEXA_CHECK(validate_value(*p, edit.value));
    VEXA_CHECK(apply_edit(target, edit));
  }
  // Edits that change nothing send nothing, which spares the board a needless store.
  if (target == *status_) return snap;

  VEXA_TRY(text, legacy_command_text(model_, target));
  if (!port_) return fail("Serial port unavailable");
  VEXA_CHECK(port_->write_all(text));
  // The Torlu prints its settings line only when greeted.
  VEXA_CHECK(send_legacy_greeting());

  const auto deadline = options_.clock->now() + options_.status_wait;
  while (options_.clock->now() < deadline) {
    VEXA_CHECK(read_legacy_status());
    // Compares the full status, so a line printed before the new settings took effect does not
    // confirm the save. The read that brought the match has also raised the counter, so the
    // snapshot carries the new revision.
    if (status_ == target) return legacy_snapshot();
  }
  return fail(
      "Save command sent, but matching settings were not confirmed. Read the device state before "
      "retrying; do not repeatedly save.");
}

Result<std::unique_ptr<LegacyBackend>> open_legacy_device(const DeviceEntry& entry) {
  return open_legacy_device(entry, LegacyOptions{});
}

Result<std::unique_ptr<LegacyBackend>> open_legacy_device(const DeviceEntry& entry,
                                                          LegacyOptions options) {
  const auto model = legacy_model_for_product(entry.product_id);
  if (!model) return fail("Unknown legacy product");
  const auto baud = legacy_model_info(*model).baud;
  if (!baud) return std::make_unique<LegacyBackend>(*model, entry, nullptr, std::move(options));

  constexpr std::string_view PREFIX = "serial:";
  if (entry.path.size() < PREFIX.size() || !entry.path.starts_with(PREFIX)) {
    return fail("Not a serial device");
  }
  const std::string device = entry.path.substr(PREFIX.size());
  SerialSettings settings;
  settings.baud = *baud;
  settings.read_timeout = options.read_timeout;
  // Calling an empty `std::function` would throw, so a cleared opener falls back to the real one.
  if (!options.open_port) options.open_port = open_serial_port;
  auto port = options.open_port(device, settings);
  if (!port) {
    return fail(Error("Cannot open legacy serial port; close other serial tools and retry")
                    .caused_by(port.error()));
  }
  VEXA_CHECK((*port)->set_dtr(true));
  VEXA_CHECK((*port)->set_rts(true));

  auto backend =
      std::make_unique<LegacyBackend>(*model, entry, std::move(*port), std::move(options));
  // The greeting must precede the wait: a Torlu that was not greeted prints no settings line, and
  // the wait would run into its deadline.
  VEXA_CHECK(backend->send_legacy_greeting());
  VEXA_CHECK(backend->wait_for_status());
  return backend;
}

}  // namespace vexa
