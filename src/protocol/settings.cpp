// The settings backend of a management session: description, consistent
// snapshots, revision-chained live writes, save and LED identification.
#include <algorithm>
#include <utility>

#include "protocol/little_endian.h"
#include "protocol/management.h"

namespace vexa {
namespace {

using le::get16;
using le::get32;
using le::put16;
using le::put32;

constexpr std::size_t MAX_READ_BATCH = 8;
constexpr std::size_t VALUES_HEADER = 5;  // u32 revision, u8 count
constexpr std::size_t ENTRY_HEADER = 4;   // u16 id, u8 kind, u8 length
constexpr int SNAPSHOT_ATTEMPTS = 3;

// Kinds outside this list can be read but not written: read_batch stores their bytes without
// validation, and write_values refuses to edit them.
bool is_known_kind(ParameterKind kind) {
  auto code = static_cast<std::uint8_t>(kind);
  return (code >= 1 && code <= 11) || code == 16 || code == 17;
}

// Gives the space to reserve when planning a batch. Kinds without a fixed size count with their
// maximum length, since the actual length is known only from the answer.
std::size_t value_size(const ParameterDescriptor& parameter) {
  return fixed_value_size(parameter.kind).value_or(parameter.max_length);
}

// Stale is not a failure: it makes read_snapshot start another attempt, whereas a failed Result
// ends the whole read.
enum class BatchOutcome { Read, Stale };

// Reads one batch of parameters into `parameters[begin, end)`.
Result<BatchOutcome> read_batch(ManagementSession& session, std::uint16_t resource,
                                std::vector<ParameterDescriptor>& parameters, std::size_t begin,
                                std::size_t end, std::uint32_t revision) {
  const auto count = static_cast<std::uint8_t>(end - begin);
  Bytes request = {count};
  for (std::size_t i = begin; i < end; ++i) put16(request, parameters[i].id);
  VEXA_TRY(answer, exchange(session, ManagementCommand::ReadValues, resource, request));
  if (answer.size() < VALUES_HEADER || answer[4] != count) return fail("Malformed value response");
  // Compared before any entry is decoded, so a stale batch changes none of its parameters. Earlier
  // batches of the same pass may already have stored theirs.
  if (get32(&answer[0]) != revision) return BatchOutcome::Stale;
  std::size_t pos = VALUES_HEADER;
  for (std::size_t i = begin; i < end; ++i) {
    auto& parameter = parameters[i];
    // Entries must come back in the order they were requested, with the same id and kind. `pos`
    // never passes the end of the answer, because each length is checked before it is added, so
    // the subtraction cannot wrap.
    if (answer.size() - pos < ENTRY_HEADER || get16(&answer[pos]) != parameter.id ||
        answer[pos + 2] != static_cast<std::uint8_t>(parameter.kind)) {
      return fail("Mismatched parameter response");
    }
    const std::size_t length = answer[pos + 3];
    pos += ENTRY_HEADER;
    if (answer.size() - pos < length) return fail("Truncated parameter value");
    Bytes value(answer.begin() + static_cast<std::ptrdiff_t>(pos),
                answer.begin() + static_cast<std::ptrdiff_t>(pos + length));
    // Values of kinds this program does not know are kept as the device sent them.
    if (is_known_kind(parameter.kind)) VEXA_CHECK(validate_value(parameter, value));
    parameter.value = std::move(value);
    pos += length;
  }
  if (pos != answer.size()) return fail("Trailing parameter response data");
  return BatchOutcome::Read;
}

// One pass over every value; Stale when the revision moved meanwhile.
Result<BatchOutcome> read_values(ManagementSession& session,
                                 std::vector<ResourceDescriptor>& resources,
                                 std::uint32_t revision) {
  for (auto& resource : resources) {
    auto& parameters = resource.parameters;
    std::size_t next = 0;
    while (next < parameters.size()) {
      const std::size_t begin = next;
      std::size_t used = VALUES_HEADER;
      // Fills a batch until eight parameters or 48 bytes are reached. Four-byte values take 8
      // bytes each with their header, so five bring `used` to 45 and a sixth would make 53.
      // One-byte values take 5 each, so there the limit of eight applies first, at 45 bytes.
      while (next < parameters.size() && next - begin < MAX_READ_BATCH) {
        const std::size_t entry = value_size(parameters[next]) + ENTRY_HEADER;
        if (used + entry > MAX_PAYLOAD) break;
        used += entry;
        ++next;
      }
      // A value reserved at more than 39 bytes (48 less the 5 and 4 header bytes) does not fit
      // even alone. Without this exit `next` would never advance and the outer loop would not end.
      if (next == begin) return fail("Advertised parameter cannot fit a value response");
      VEXA_TRY(outcome, read_batch(session, resource.id, parameters, begin, next, revision));
      if (outcome == BatchOutcome::Stale) return BatchOutcome::Stale;
    }
  }
  return BatchOutcome::Read;
}

// The returned pointer refers into `resources` and is valid only while those vectors are left
// unchanged.
const ParameterDescriptor* find_parameter(const std::vector<ResourceDescriptor>& resources,
                                          std::uint16_t resource, std::uint16_t parameter) {
  for (const auto& r : resources) {
    if (r.id != resource) continue;
    for (const auto& p : r.parameters) {
      if (p.id == parameter) return &p;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// Must succeed before snapshots, saving or LED identification can work, as it is what fills in the
// session's identity and resources. Both are built in locals and stored only when every document
// has been parsed, so a failure before that keeps the previous description.
Result<SettingsSnapshot> read_device_description(ManagementSession& session) {
  VEXA_TRY(info, handshake(session));
  VEXA_TRY(description,
           fetch_metadata_document(session, ManagementCommand::DescriptionDocument, 0));
  VEXA_TRY(identity, parse_description(description));
  // The description must repeat what the handshake reported; a difference means the two answers do
  // not describe the same device state.
  if (identity.model != info.model || identity.schema != info.schema ||
      identity.schema_revision != info.schema_revision ||
      identity.capabilities != info.capabilities || identity.hardware != info.hardware ||
      identity.max_batch != info.max_batch) {
    return fail("Identity changed during discovery");
  }
  VEXA_TRY(resource_document,
           fetch_metadata_document(session, ManagementCommand::ResourceDocument, 0));
  VEXA_TRY(resources, parse_resources(resource_document));
  for (auto& resource : resources) {
    VEXA_TRY(parameter_document,
             fetch_metadata_document(session, ManagementCommand::ParameterDocument, resource.id));
    VEXA_CHECK(parse_parameters(resource, parameter_document));
  }
  // Stored before the snapshot because read_snapshot takes the descriptors and the identity from
  // the session. If the snapshot then fails, the new description stays in place.
  session.identity = std::move(identity);
  session.resources = std::move(resources);
  return read_snapshot(session);
}

// Reads the status, then all values, then the status again, and accepts the values only if the
// revision stayed the same. If it was 7 before and 8 after, the values may mix two states, so the
// attempt is dropped; three such attempts end in an error.
Result<SettingsSnapshot> read_snapshot(ManagementSession& session) {
  for (int attempt = 1; attempt <= SNAPSHOT_ATTEMPTS; ++attempt) {
    VEXA_TRY(before, read_settings_status(session));
    // Values are read into a copy, so a stale or failed attempt leaves the session's last complete
    // set untouched.
    auto resources = session.resources;
    VEXA_TRY(outcome, read_values(session, resources, before.revision));
    if (outcome == BatchOutcome::Stale) continue;
    VEXA_TRY(after, read_settings_status(session));
    if (after.revision != before.revision) continue;
    session.resources = std::move(resources);
    if (!session.identity) return fail("Handshake not complete");
    return SettingsSnapshot{*session.identity, session.resources, after};
  }
  return fail("Settings are changing too quickly to read a consistent snapshot; try again");
}

// Every edit is looked up and validated before the first report is sent, so one bad edit means
// nothing is written. Once sending has begun, a failure returns at once and nothing here takes
// back the reports already accepted.
Result<SettingsSnapshot> write_values(ManagementSession& session,
                                      const std::vector<ValueEdit>& edits, std::uint32_t revision) {
  if (edits.empty()) return fail("No edited parameters");
  std::vector<const ParameterDescriptor*> targets;
  targets.reserve(edits.size());
  for (const auto& edit : edits) {
    const auto* parameter = find_parameter(session.resources, edit.resource, edit.parameter);
    if (!parameter) return fail("Parameter is no longer available");
    if (!parameter->writable() || !is_known_kind(parameter->kind)) {
      return fail(parameter->name + " is read-only");
    }
    VEXA_CHECK(validate_value(*parameter, edit.value));
    // targets[i] belongs to edits[i]. The sort below rearranges only `order`, so both are reached
    // through order[next]. The pointers refer into session.resources, which must not change until
    // the last report is built.
    targets.push_back(parameter);
  }

  std::vector<std::size_t> order(edits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A request addresses one resource, so edits are grouped by resource; resources 2, 1, 2 give the
  // order 1, 0, 2. The sort is stable so that edits to one resource keep the caller's order, and
  // with two edits of the same parameter the later one is still sent later.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return edits[a].resource < edits[b].resource;
  });

  if (!session.handshake) return fail("Not connected");
  // Copied once, since a handshake triggered inside exchange can replace session.handshake during
  // the loop.
  const std::size_t max_batch = session.handshake->max_batch;

  // Each report is based on the revision the previous one produced.
  std::uint32_t based_on = revision;
  std::size_t next = 0;
  while (next < order.size()) {
    const std::uint16_t resource = edits[order[next]].resource;
    Bytes request;
    put32(request, based_on);
    // Holds the place of the count at byte 4, which is filled in once the batch is complete.
    request.push_back(0);
    std::size_t count = 0;
    while (next < order.size() && edits[order[next]].resource == resource && count < max_batch) {
      const auto& edit = edits[order[next]];
      if (request.size() + ENTRY_HEADER + edit.value.size() > MAX_PAYLOAD) break;
      put16(request, edit.parameter);
      request.push_back(static_cast<std::uint8_t>(targets[order[next]]->kind));
      request.push_back(static_cast<std::uint8_t>(edit.value.size()));
      request.insert(request.end(), edit.value.begin(), edit.value.end());
      ++count;
      ++next;
    }
    // Reached when a single value is longer than 39 bytes. It also prevents sending an empty batch
    // over and over, as `next` would not move.
    if (count == 0) return fail("Parameter cannot fit a write request");
    request[4] = static_cast<std::uint8_t>(count);
    VEXA_TRY(answer, exchange(session, ManagementCommand::WriteValues, resource, request));
    if (answer.size() != 5 || answer[4] > 1) return fail("Invalid apply response");
    based_on = get32(&answer[0]);
  }
  // Reads everything back, so the caller gets the values the device now reports and not the ones
  // that were sent.
  return read_snapshot(session);
}

// The answer is checked for the shape of a settings status but not decoded, because the snapshot
// that follows reads the status afresh. Saving uses the longer time limit of ten seconds.
Result<SettingsSnapshot> save_settings(ManagementSession& session, std::uint32_t revision) {
  if (!session.identity || (session.identity->capabilities & CAP_EXPLICIT_SAVE) == 0) {
    return fail("Device does not support explicit saving");
  }
  Bytes request;
  put32(request, revision);
  VEXA_TRY(answer,
           exchange(session, ManagementCommand::SaveSettings, 0, request, SAVE_TIMEOUT_SECONDS));
  if (answer.size() != 9 || answer[8] > 1) return fail("Invalid device state");
  return read_snapshot(session);
}

Result<std::uint16_t> identify_led(ManagementSession& session) {
  if (!session.identity || (session.identity->capabilities & CAP_LED_IDENTIFY) == 0) {
    return fail("Update device firmware to enable LED identification");
  }
  VEXA_TRY(answer, exchange(session, ManagementCommand::IdentifyLed, 0, {}));
  if (answer.size() != 2) return fail("Invalid identify response");
  const std::uint16_t duration = get16(&answer[0]);
  // The caller can rely on a duration from 1 to 10000.
  if (duration == 0 || duration > 10000) return fail("Invalid identify duration");
  return duration;
}

// --- DeviceBackend ---

Result<SettingsSnapshot> ManagementSession::legacy_save(const std::vector<ValueEdit>&,
                                                        std::uint32_t) {
  return fail(LEGACY_SAVE_UNSUPPORTED);
}

Result<std::uint16_t> ManagementSession::identify() { return identify_led(*this); }

// Refreshes values for the descriptors already in the session without fetching the documents
// again, so read_device_description has to have run first.
Result<SettingsSnapshot> ManagementSession::read() { return read_snapshot(*this); }

Result<SettingsState> ManagementSession::status() { return read_settings_status(*this); }

Result<SettingsSnapshot> ManagementSession::write(const std::vector<ValueEdit>& edits,
                                                  std::uint32_t revision) {
  return write_values(*this, edits, revision);
}

Result<SettingsSnapshot> ManagementSession::save(std::uint32_t revision) {
  return save_settings(*this, revision);
}

}  // namespace vexa
