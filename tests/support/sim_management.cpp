/*
 * Plays the device side of a request and answer exchange in memory. host_sends does the work of a
 * request at once: it decodes and logs the report, has execute build an answer, and queues that
 * answer in outbox_ behind whatever extra reports the fault switches ask for. host_receives then
 * only hands out what is queued. One mutex guards the device's state; the answer methods,
 * find_resource and bump_revision count on it being held and take no lock themselves. The settings
 * revision ties the commands together, since a write or save must name the current one. The bus
 * maps paths to devices and opens a transport that shares ownership of its device.
 */
#include "support/sim_management.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "model/tlv_writer.h"

namespace vexa::sim {
namespace {

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Low byte first, so 10 27 00 00 gives 0x2710, which is 10000. The bytes are widened before the
// shift because a top byte of 0x80 or more, shifted by 24 as an int, would run into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Spends one use of a fault counter and tells whether the fault applies now. A counter of 2 gives
// true, true, then false from there on; a negative one gives true without being changed. Because
// asking uses it up, callers put it last in a condition, after the tests that decide whether the
// fault could apply at all.
bool take(int& counter) {
  if (counter < 0) return true;
  if (counter == 0) return false;
  --counter;
  return true;
}

// Bytes a value of this kind takes on the wire. Zero means there is no fixed width, and
// write_answer then holds the length against max_length instead.
std::size_t kind_width(ParameterKind kind) {
  switch (static_cast<std::uint8_t>(kind)) {
    case 1:
    case 2:
    case 5:
      return 1;
    case 3:
    case 6:
    case 8:
      return 2;
    case 4:
    case 7:
    case 9:
    case 11:
      return 4;
    case 10:
      return 3;
    default:
      return 0;
  }
}

// Covers Bool, Enum and Flags as well as the plain numbers, so callers that want only kinds with a
// numeric range have to exclude those themselves.
bool is_integer(ParameterKind kind) {
  auto code = static_cast<std::uint8_t>(kind);
  return code >= 1 && code <= 9;
}

bool is_signed(ParameterKind kind) {
  return kind == ParameterKind::I8 || kind == ParameterKind::I16 || kind == ParameterKind::I32;
}

// A negative value keeps its two's complement form cut to the width: -5 in one byte becomes FB,
// and in two bytes FB FF.
Bytes encode_le(std::int64_t v, std::size_t width) {
  Bytes out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// The inverse of encode_le. For a signed kind with the top bit set, the bits above the value are
// filled with ones: FE as I8 becomes -2, while as U8 it stays 254. The fill shifts by 8 times the
// length, so a signed value must be shorter than eight bytes; write_answer checks the width before
// it calls this.
std::int64_t decode_le(const Bytes& bytes, ParameterKind kind) {
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
  if (is_signed(kind) && !bytes.empty() && (bytes.back() & 0x80)) {
    raw |= ~std::uint64_t{0} << (8 * bytes.size());
  }
  return static_cast<std::int64_t>(raw);
}

// Both ends are inclusive, matching write_answer, which refuses only values below the first or
// above the second.
std::pair<std::int64_t, std::int64_t> kind_range(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Bool:
      return {0, 1};
    case ParameterKind::U8:
      return {0, 255};
    case ParameterKind::U16:
      return {0, 65535};
    case ParameterKind::U32:
      return {0, 4294967295};
    case ParameterKind::I8:
      return {-128, 127};
    case ParameterKind::I16:
      return {-32768, 32767};
    case ParameterKind::I32:
      return {-2147483648LL, 2147483647};
    default:
      return {0, 0};
  }
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Starts from sim_parameter, so the order equals the id, the default equals the given value and
// numbers get their kind's full range; sample_schema narrows that afterwards. The flags replace
// the ones set there, which is how uptime loses its writable bit.
ParameterDescriptor parameter(std::uint16_t id, std::string key, std::string name,
                              ParameterKind kind, Bytes value, std::uint16_t flags = 0x0007) {
  ParameterDescriptor p = sim_parameter(id, kind, std::move(value));
  p.key = std::move(key);
  p.name = std::move(name);
  p.flags = flags;
  return p;
}

}  // namespace

// --- Schemas and documents ---

ParameterDescriptor sim_parameter(std::uint16_t id, ParameterKind kind, Bytes value) {
  ParameterDescriptor p;
  p.id = id;
  p.key = "sim.p" + std::to_string(id);
  p.name = "Parameter " + std::to_string(id);
  p.kind = kind;
  p.flags = PARAM_WRITABLE;
  p.order = id;
  if (is_integer(kind) && kind != ParameterKind::Bool && kind != ParameterKind::Enum &&
      kind != ParameterKind::Flags) {
    auto [lo, hi] = kind_range(kind);
    p.minimum = lo;
    p.maximum = hi;
  }
  if (kind == ParameterKind::Enum) p.choices = {{0, "Off"}, {1, "On"}};
  if (kind == ParameterKind::Flags) p.maximum = 0xFFFFFFFF;
  // An empty value turns into zeros of the kind's width, so a U32 gets four. A kind without a
  // fixed width stays empty.
  if (value.empty()) value = Bytes(kind_width(kind), 0);
  // Copied before the move on the next line, which leaves the local value unspecified.
  p.default_value = value;
  p.value = std::move(value);
  return p;
}

// Parameter ids are unique only within their resource: id 1 is the mode on the root, the speed on
// the encoder and the colour on the ring, so a lookup needs the resource id too. Values are raw
// little-endian bytes as they go on the wire: uptime's 10 27 00 00 is 10000 seconds and speed's FE
// is -2, inside its range of -5 to 5.
SimSchema sample_schema() {
  SimSchema s;
  s.identity.manufacturer = "Quendrel";
  s.identity.product = "Sim Knob";
  s.identity.family = "sim-knob";
  s.identity.firmware = "1.4.0";
  s.identity.model = 0x00010002;
  s.identity.hardware = 3;
  s.identity.schema = 7;
  s.identity.schema_revision = 2;
  s.identity.capabilities = CAP_EXPLICIT_SAVE | CAP_SETTINGS_REVISIONS | CAP_LED_IDENTIFY;
  s.identity.max_batch = 4;

  ResourceDescriptor root;
  root.id = 0;
  root.kind = 0;
  root.key = "core.device";
  root.name = "Device";
  root.order = 0;
  auto mode = parameter(1, "core.mode", "Mode", ParameterKind::Enum, {0, 0});
  mode.choices = {{0, "Relative"}, {1, "Absolute"}};
  auto channel = parameter(2, "midi.channel", "MIDI channel", ParameterKind::U8, {1});
  channel.minimum = 1;
  channel.maximum = 16;
  auto name = parameter(3, "core.name", "Name", ParameterKind::Text, text_bytes("Knob"));
  name.max_length = 16;
  auto uptime =
      parameter(4, "core.uptime", "Uptime", ParameterKind::U32, {0x10, 0x27, 0, 0}, 0x0001);
  uptime.unit = "s";
  auto sensitivity =
      parameter(5, "core.absolute_sensitivity", "Sensitivity", ParameterKind::U16, {100, 0});
  sensitivity.minimum = 10;
  sensitivity.maximum = 1000;
  sensitivity.step = 10;
  root.parameters = {mode, channel, name, uptime, sensitivity};

  ResourceDescriptor encoder;
  encoder.id = 1;
  encoder.kind = 1;
  encoder.key = "core.encoder";
  encoder.name = "Encoder";
  encoder.order = 1;
  auto speed = parameter(1, "encoder.speed", "Speed", ParameterKind::I8, {0xFE});
  speed.minimum = -5;
  speed.maximum = 5;
  auto invert = parameter(2, "encoder.invert", "Invert", ParameterKind::Bool, {0});
  auto cc = parameter(3, "midi.cc", "Controller number", ParameterKind::U8, {20});
  cc.minimum = 0;
  cc.maximum = 127;
  encoder.parameters = {speed, invert, cc};

  ResourceDescriptor ring;
  ring.id = 2;
  ring.kind = 2;
  ring.key = "led.group";
  ring.name = "Ring";
  ring.pixels = 24;
  ring.order = 2;
  auto color =
      parameter(1, "led.base_color", "Base colour", ParameterKind::Color3, {0x20, 0x80, 0xFF});
  auto brightness = parameter(2, "led.brightness", "Brightness", ParameterKind::U8, {100});
  brightness.minimum = 0;
  brightness.maximum = 255;
  brightness.step = 5;
  auto effects = parameter(3, "led.effects", "Effects", ParameterKind::Flags, {0x03, 0, 0, 0});
  effects.maximum = 0x0F;
  auto white = parameter(4, "led.accent", "Accent", ParameterKind::Color4, {1, 2, 3, 4});
  ring.parameters = {color, brightness, effects, white};

  s.resources = {root, encoder, ring};
  return s;
}

// Keeps the sample's identity apart from max_batch and replaces its resources with a single root
// of id 0. The parameter ids are 16 bits wide, so a count above 65535 would wrap round and repeat
// them.
SimSchema uniform_schema(ParameterKind kind, std::size_t count, std::uint16_t max_batch) {
  SimSchema s = sample_schema();
  s.identity.max_batch = max_batch;
  ResourceDescriptor root;
  root.id = 0;
  root.key = "core.device";
  root.name = "Device";
  for (std::size_t i = 1; i <= count; ++i) {
    root.parameters.push_back(sim_parameter(static_cast<std::uint16_t>(i), kind));
  }
  s.resources = {root};
  return s;
}

// The first argument of each call is the field's tag on the wire, so the numbers are part of the
// format; they jump from 9 to 16 before the batch size.
Bytes description_document(const DeviceIdentity& identity) {
  TlvWriter w;
  w.text(1, identity.manufacturer)
      .text(2, identity.product)
      .text(3, identity.family)
      .text(4, identity.firmware)
      .u32(5, identity.model)
      .u16(6, identity.hardware)
      .u32(7, identity.schema)
      .u32(8, identity.schema_revision)
      .u32(9, identity.capabilities)
      .u16(16, identity.max_batch);
  return w.document();
}

Bytes resource_document(const std::vector<ResourceDescriptor>& resources) {
  TlvWriter w;
  for (const auto& r : resources) {
    TlvWriter inner;
    inner.u16(1, r.id).u16(2, r.kind).text(3, r.key).text(4, r.name);
    // A resource without pixels leaves the field out instead of sending a zero.
    if (r.pixels) inner.u32(5, *r.pixels);
    inner.u16(6, r.order);
    w.nested(TAG_RESOURCE, inner);
  }
  return w.document();
}

// Fields that hold their usual value are left out: a step of 1, the standard text length, an
// exponent of 0, an empty unit, group or help. A reader has to supply those itself. The default
// goes out but the current value does not, so a write between two pages leaves the document
// unchanged.
Bytes parameter_document(const ResourceDescriptor& resource) {
  TlvWriter w;
  for (const auto& p : resource.parameters) {
    TlvWriter inner;
    inner.u16(1, p.id).text(2, p.key).text(3, p.name).u8(4, static_cast<std::uint8_t>(p.kind));
    inner.u16(5, p.flags).bytes(6, p.default_value);
    const std::size_t width = kind_width(p.kind);
    if (is_integer(p.kind)) {
      // Bounds and step take the same width as the value, so a minimum of -5 on an I8 is the
      // single byte FB.
      if (p.minimum) inner.bytes(7, encode_le(*p.minimum, width));
      if (p.maximum) inner.bytes(8, encode_le(*p.maximum, width));
      if (p.step != 1) inner.bytes(9, encode_le(p.step, width));
    }
    if (p.max_length != MAX_TEXT_LENGTH) inner.u16(10, static_cast<std::uint16_t>(p.max_length));
    if (!p.unit.empty()) inner.text(11, p.unit);
    if (p.exponent != 0) inner.u8(12, static_cast<std::uint8_t>(p.exponent));
    if (!p.group.empty()) inner.text(13, p.group);
    inner.u16(14, p.order);
    if (!p.help.empty()) inner.text(15, p.help);
    for (const auto& c : p.choices) {
      TlvWriter choice;
      choice.u16(1, c.code).text(2, c.label);
      inner.nested(16, choice);
    }
    w.nested(TAG_PARAMETER, inner);
  }
  return w.document();
}

// --- The device ---

class SimManagementDevice::Transport final : public ReportTransport {
 public:
  // Locks the device's mutex, which is not recursive, so a transport can't be made while that lock
  // is held. connect therefore takes no lock of its own.
  explicit Transport(std::shared_ptr<SimManagementDevice> device) : device_(std::move(device)) {
    std::lock_guard lock(device_->mutex_);
    ++device_->open_handles_;
  }
  // The lock ends with this body, before device_ is released. That order matters when this
  // transport is the last owner, because the mutex goes away with the device.
  ~Transport() override {
    std::lock_guard lock(device_->mutex_);
    --device_->open_handles_;
  }
  Status send_report(const Report& report) override { return device_->host_sends(report); }
  Result<Report> receive_report() override { return device_->host_receives(); }

 private:
  // Shared ownership keeps the device alive for as long as a channel into it is open, even after
  // the test or the bus has let go of it.
  std::shared_ptr<SimManagementDevice> device_;
};

std::shared_ptr<SimManagementDevice> SimManagementDevice::create(SimSchema schema) {
  return std::make_shared<SimManagementDevice>(std::move(schema));
}

SimManagementDevice::SimManagementDevice(SimSchema schema) : schema_(std::move(schema)) {}

// shared_from_this needs the device to be owned by a shared_ptr already, as create arranges; on a
// device built any other way it throws.
std::unique_ptr<ReportTransport> SimManagementDevice::connect() {
  return std::make_unique<Transport>(shared_from_this());
}

// The callback runs under the device's lock, so it must not call a device method that locks, such
// as count or state: that would lock the same mutex twice. SimHidBus::open also uses this to read
// a switch.
void SimManagementDevice::configure(const std::function<void(SimFaults&)>& change) {
  std::lock_guard lock(mutex_);
  change(faults_);
}

Status SimManagementDevice::host_sends(const Report& report) {
  std::lock_guard lock(mutex_);
  // Tested before the counter, so an unplugged device does not use up failing sends. A request
  // that fails in either way is not logged or carried out, and the outbox keeps what it held.
  if (faults_.unplugged) {
    return fail(Error("HID write failed").caused_by(Error("The device is not connected")));
  }
  if (take(faults_.failing_sends)) {
    return fail(Error("HID write failed").caused_by(Error("Broken pipe")));
  }
  SimRequest request;
  request.command = get16(&report[2]);
  request.sequence = get16(&report[4]);
  request.target = get16(&report[6]);
  // Cut to MAX_PAYLOAD so that a false length can't make the copy run past the report. The request
  // is logged with the shortened payload, and the full length is judged again below.
  const std::size_t length = std::min<std::size_t>(get16(&report[8]), MAX_PAYLOAD);
  request.payload.assign(report.begin() + HEADER_SIZE,
                         report.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + length));
  log_.push_back(request);

  Answer answer;
  const bool reserved_clear =
      !report[10] && !report[11] && !report[12] && !report[13] && !report[14] && !report[15];
  // Malformed requests are refused before the busy counter is asked, so they don't spend a busy
  // answer. A busy answer skips execute, which leaves the settings as they were.
  if (report[0] != REQUEST_REPORT_ID || report[1] != PROTOCOL_VERSION) {
    answer = error(0x0100);
  } else if (get16(&report[8]) > MAX_PAYLOAD || !reserved_clear) {
    answer = error(0x0102);
  } else if (take(faults_.busy_answers)) {
    answer.status = STATUS_BUSY;
  } else {
    answer = execute(request);
  }
  // Set only after execute, which still needs the command before this one to tell whether a status
  // read comes right after a value read. Refused and busy requests count as well.
  last_command_ = request.command;

  // Builds a response by copying command, sequence and target from the request and then
  // overwriting the sequence, which lets a caller forge an outdated one. The copy of the payload
  // has no bounds check, so it must fit behind the header; read_answer checks its own size for
  // that reason.
  auto frame = [&](std::uint16_t sequence, std::uint16_t status, const Bytes& payload) {
    Report r{};
    r[0] = RESPONSE_REPORT_ID;
    r[1] = PROTOCOL_VERSION;
    std::copy(report.begin() + 2, report.begin() + 8, r.begin() + 2);
    r[4] = static_cast<std::uint8_t>(sequence);
    r[5] = static_cast<std::uint8_t>(sequence >> 8);
    r[8] = static_cast<std::uint8_t>(payload.size());
    r[10] = static_cast<std::uint8_t>(status);
    r[11] = static_cast<std::uint8_t>(status >> 8);
    std::copy(payload.begin(), payload.end(), r.begin() + HEADER_SIZE);
    return r;
  };

  // A new request drops answers to the last one that nobody has read.
  outbox_.clear();
  // Only a positive counter is handled here, since handshake_answer deals with a negative one;
  // take would accept both. The false report carries the right sequence number, so only the echoed
  // bytes give it away. A finished handshake has 30 payload bytes, so index 4 exists.
  if (request.command == static_cast<std::uint16_t>(ManagementCommand::Handshake) &&
      answer.status == STATUS_DONE && faults_.wrong_echo > 0) {
    --faults_.wrong_echo;
    Bytes stale = answer.payload;
    stale[4] ^= 0x5A;  // an answer to an earlier handshake
    outbox_.push_back(frame(request.sequence, STATUS_DONE, stale));
  }
  // The cast makes the number before sequence 0 come out as 65535.
  if (take(faults_.stale_reports)) {
    outbox_.push_back(
        frame(static_cast<std::uint16_t>(request.sequence - 1), STATUS_DONE, answer.payload));
  }
  // The request has been carried out by now, so a write still changes the settings though the host
  // never gets its result. The pending report stays last in the outbox and repeats on each read.
  if (faults_.never_answer) {
    outbox_.push_back(frame(request.sequence, STATUS_PENDING, {}));
    return {};
  }
  // Alternates the two unfinished states, starting with pending: a count of 3 gives pending,
  // working, pending and then the final answer.
  for (int i = 0; i < faults_.pending_polls; ++i) {
    outbox_.push_back(frame(request.sequence, i % 2 ? STATUS_WORKING : STATUS_PENDING, {}));
  }
  Report final_report = frame(request.sequence, answer.status, answer.payload);
  // Runs once per request, not per read, and touches only the final report. It is called under the
  // lock, so it must not use the device's locking methods.
  if (faults_.tamper) faults_.tamper(request, final_report);
  outbox_.push_back(final_report);
  return {};
}

Result<Report> SimManagementDevice::host_receives() {
  std::lock_guard lock(mutex_);
  if (faults_.unplugged) {
    return fail(Error("HID read failed").caused_by(Error("The device is not connected")));
  }
  // A failed read takes nothing from the outbox, so the same report is there for the next try.
  if (take(faults_.failing_receives)) {
    return fail(Error("HID read failed").caused_by(Error("Input/output error")));
  }
  // Holds until the first request arrives. Sequence, command and status all read as zero in this
  // report.
  if (outbox_.empty()) {
    Report idle{};
    idle[0] = RESPONSE_REPORT_ID;
    idle[1] = PROTOCOL_VERSION;
    return idle;
  }
  Report r = outbox_.front();
  // The last report is kept, so a host that polls again gets the final answer once more. With one
  // pending poll the reads give pending, final, final and so on.
  if (outbox_.size() > 1) outbox_.erase(outbox_.begin());
  return r;
}

SimManagementDevice::Answer SimManagementDevice::execute(const SimRequest& request) {
  switch (static_cast<ManagementCommand>(request.command)) {
    case ManagementCommand::Handshake:
      return handshake_answer(request);
    case ManagementCommand::DescriptionDocument:
    case ManagementCommand::ResourceDocument:
    case ManagementCommand::ParameterDocument:
      return page_answer(request);
    case ManagementCommand::IdentifyLed: {
      if (!(schema_.identity.capabilities & CAP_LED_IDENTIFY)) return error(0x0103);
      Bytes out;
      put16(out, identify_ms_);
      return {STATUS_DONE, out};
    }
    case ManagementCommand::ReadValues:
      return read_answer(request);
    case ManagementCommand::WriteValues:
      return write_answer(request);
    case ManagementCommand::SettingsStatus: {
      // The counter is asked last, so status reads that follow some other command don't spend it.
      // The revision moves before the status is built, so the host sees it differ from the one its
      // value read returned; no value changes.
      if (last_command_ == static_cast<std::uint16_t>(ManagementCommand::ReadValues) &&
          take(faults_.revision_moves)) {
        bump_revision();
      }
      return status_answer();
    }
    case ManagementCommand::SaveSettings:
      return save_answer(request);
  }
  return error(0x0103);
}

// The request is 12 bytes: the mark, four nonce bytes and four more that are not looked at. The
// answer echoes the first eight, then adds two zero bytes and the identity, 30 bytes in all.
SimManagementDevice::Answer SimManagementDevice::handshake_answer(const SimRequest& request) {
  const auto& p = request.payload;
  if (p.size() != 12 || !std::equal(p.begin(), p.begin() + 4, "DMP1")) return error(0x0102);
  Bytes out(p.begin(), p.begin() + 8);
  // A negative counter spoils the nonce in the real answer itself, so no correct one follows.
  if (faults_.wrong_echo < 0) out[4] ^= 0x5A;
  put16(out, 0);
  const auto& id = schema_.identity;
  put32(out, id.model);
  put16(out, id.hardware);
  put32(out, id.schema);
  put32(out, id.schema_revision);
  put32(out, id.capabilities);
  put16(out, id.max_batch);
  return {STATUS_DONE, out};
}

// The request holds a 4-byte offset and a 2-byte size. The document is built afresh for each page,
// so pages fit together only because its content stays the same between requests.
SimManagementDevice::Answer SimManagementDevice::page_answer(const SimRequest& request) {
  if (request.payload.size() != 6) return error(0x0102);
  Bytes document;
  switch (static_cast<ManagementCommand>(request.command)) {
    case ManagementCommand::DescriptionDocument:
      // An identity set by set_description_identity shows up only here, so a test can make the
      // description disagree with the handshake.
      document = description_document(description_identity_.value_or(schema_.identity));
      break;
    case ManagementCommand::ResourceDocument:
      document = resource_document(schema_.resources);
      break;
    default: {
      auto* resource = find_resource(request.target);
      if (!resource) return error(0x0104);
      document = parameter_document(*resource);
    }
  }
  const std::uint32_t offset = get32(&request.payload[0]);
  const std::size_t size = std::min<std::size_t>(get16(&request.payload[4]), METADATA_PAGE_SIZE);
  // An offset equal to the size is allowed and gives an empty page. Asked for 20 bytes at offset
  // 40 of a 50-byte document, the device sends no more than the 10 that are left.
  if (offset > document.size()) return error(0x0102);
  const std::size_t chunk = std::min(size, document.size() - offset);
  Bytes out;
  put32(out, generation_);
  put32(out, static_cast<std::uint32_t>(document.size()));
  put32(out, offset);
  out.insert(out.end(), document.begin() + offset, document.begin() + offset + chunk);
  // Counts pages of all documents together and is never reset. The change comes after the
  // generation was written into this page, so with a setting of 2 from a fresh device, pages 1 and
  // 2 carry generation 1 and pages 3 and 4 carry 2.
  ++pages_served_;
  if (faults_.generation_flip_every > 0 &&
      pages_served_ % static_cast<std::size_t>(faults_.generation_flip_every) == 0) {
    ++generation_;
  }
  return {STATUS_DONE, out};
}

SimManagementDevice::Answer SimManagementDevice::read_answer(const SimRequest& request) {
  auto* resource = find_resource(request.target);
  if (!resource) return error(0x0104);
  const auto& p = request.payload;
  // Emptiness is tested first because the other tests read p[0]. The size must match the count
  // exactly: three ids take 1 + 2 * 3 = 7 bytes.
  if (p.empty() || p[0] == 0 || p[0] > 8 || p.size() != 1 + 2u * p[0]) return error(0x0102);
  Bytes out;
  put32(out, state_.revision);
  out.push_back(p[0]);
  for (std::size_t i = 0; i < p[0]; ++i) {
    const std::uint16_t id = get16(&p[1 + 2 * i]);
    auto it = std::find_if(resource->parameters.begin(), resource->parameters.end(),
                           [&](const ParameterDescriptor& d) { return d.id == id; });
    // One unknown id refuses the whole read, and the error names it.
    if (it == resource->parameters.end()) return error(0x0105, id);
    put16(out, id);
    out.push_back(static_cast<std::uint8_t>(it->kind));
    out.push_back(static_cast<std::uint8_t>(it->value.size()));
    out.insert(out.end(), it->value.begin(), it->value.end());
  }
  // The count alone doesn't ensure a fit: eight U32 values need 5 + 8 * (4 + 4) = 69 bytes, more
  // than a whole report.
  if (out.size() > MAX_PAYLOAD) return error(0x010B);
  return {STATUS_DONE, out};
}

// The payload is the revision the host last saw, a count, and for each item an id, kind, length
// and value; one single-byte value makes 5 + 4 + 1 = 10 bytes. The batch limit is tested before
// the revision, so an oversized batch gets that error even when it is outdated too.
SimManagementDevice::Answer SimManagementDevice::write_answer(const SimRequest& request) {
  auto* resource = find_resource(request.target);
  if (!resource) return error(0x0104);
  const auto& p = request.payload;
  if (p.size() < 5) return error(0x0102);
  const std::uint32_t based_on = get32(&p[0]);
  const std::size_t count = p[4];
  if (count == 0) return error(0x0102);
  if (count > schema_.identity.max_batch) return error(0x010B);
  if (based_on != state_.revision) return error(ERROR_STALE_REVISION);

  // Checked in full before anything applies: a report is all or nothing.
  std::vector<std::pair<ParameterDescriptor*, Bytes>> changes;
  std::size_t pos = 5;
  for (std::size_t i = 0; i < count; ++i) {
    // pos never passes the end, as it moves only after a check like this one, so the unsigned
    // subtraction can't wrap.
    if (p.size() - pos < 4) return error(0x0102);
    const std::uint16_t id = get16(&p[pos]);
    const auto kind = static_cast<ParameterKind>(p[pos + 2]);
    const std::size_t length = p[pos + 3];
    pos += 4;
    if (p.size() - pos < length) return error(0x0102, id);
    Bytes value(p.begin() + static_cast<std::ptrdiff_t>(pos),
                p.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    auto it = std::find_if(resource->parameters.begin(), resource->parameters.end(),
                           [&](const ParameterDescriptor& d) { return d.id == id; });
    if (it == resource->parameters.end()) return error(0x0105, id);
    if (it->kind != kind) return error(0x0106, id);
    if (!it->writable()) return error(0x0108, id);
    const std::size_t width = kind_width(kind);
    // Fixed-width kinds need their exact length and others may be anything up to max_length.
    // decode_le below relies on this.
    if (width ? length != width : length > it->max_length) return error(0x0102, id);
    if (is_integer(kind) && kind != ParameterKind::Flags && kind != ParameterKind::Enum) {
      const std::int64_t v = decode_le(value, kind);
      if ((it->minimum && v < *it->minimum) || (it->maximum && v > *it->maximum)) {
        return error(0x0107, id);
      }
    }
    // The pointer stays valid until the changes are applied, because the lock is held and the
    // parameter list is not resized.
    changes.emplace_back(&*it, std::move(value));
  }
  // Bytes left over after the last item refuse the whole write.
  if (pos != p.size()) return error(0x0102);
  bool changed = false;
  for (auto& [parameter, value] : changes) {
    // Compared before the move replaces the old value. If an id comes twice in one batch, the
    // later item wins.
    changed = changed || parameter->value != value;
    parameter->value = std::move(value);
  }
  // An accepted write moves the revision even when each value was already set; the byte after the
  // revision tells the host whether anything differed.
  bump_revision();
  Bytes out;
  put32(out, state_.revision);
  out.push_back(changed ? 1 : 0);
  return {STATUS_DONE, out};
}

SimManagementDevice::Answer SimManagementDevice::status_answer() {
  Bytes out;
  put32(out, state_.revision);
  put32(out, state_.persisted);
  out.push_back(state_.dirty ? 1 : 0);
  return {STATUS_DONE, out};
}

// Saves only if the host names the current revision, so changes it has not seen are not stored on
// its behalf. The reply has the layout of a status answer.
SimManagementDevice::Answer SimManagementDevice::save_answer(const SimRequest& request) {
  if (!(schema_.identity.capabilities & CAP_EXPLICIT_SAVE)) return error(0x0103);
  if (request.payload.size() != 4) return error(0x0102);
  if (get32(&request.payload[0]) != state_.revision) return error(ERROR_STALE_REVISION);
  state_.persisted = state_.revision;
  state_.dirty = false;
  return status_answer();
}

// Errors carry the current revision, so a host refused for an outdated one learns the new number
// from the refusal. A parameter of 0 means no single parameter is to blame.
SimManagementDevice::Answer SimManagementDevice::error(std::uint16_t code,
                                                       std::uint16_t parameter) const {
  Bytes out;
  put32(out, state_.revision);
  put16(out, parameter);
  return {code, out};
}

// Points into schema_, so the result may be used only while the caller still holds the lock.
ResourceDescriptor* SimManagementDevice::find_resource(std::uint16_t id) {
  for (auto& r : schema_.resources) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// From the initial state of revision 1, persisted 1, one call gives revision 2 and marks the
// settings dirty until a save brings the two together.
void SimManagementDevice::bump_revision() {
  ++state_.revision;
  state_.dirty = state_.revision != state_.persisted;
}

std::vector<SimRequest> SimManagementDevice::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t SimManagementDevice::exchanges() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::size_t SimManagementDevice::count(ManagementCommand command) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const SimRequest& r) {
    return r.command == static_cast<std::uint16_t>(command);
  }));
}

// Empties the log only; queued reports, the page count and the last command stay as they are.
void SimManagementDevice::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

SettingsState SimManagementDevice::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Taken as given: the dirty flag is not worked out from the two revisions until the next change or
// save.
void SimManagementDevice::set_state(SettingsState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::optional<Bytes> SimManagementDevice::value(std::uint16_t resource,
                                                std::uint16_t parameter) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : schema_.resources) {
    if (r.id != resource) continue;
    for (const auto& p : r.parameters) {
      if (p.id == parameter) return p.value;
    }
  }
  return std::nullopt;
}

// Skips the checks a host's write goes through, so a test can also change a read-only value such
// as uptime. Nothing is logged as a request.
void SimManagementDevice::external_write(std::uint16_t resource, std::uint16_t parameter,
                                         Bytes value) {
  std::lock_guard lock(mutex_);
  if (auto* r = find_resource(resource)) {
    for (auto& p : r->parameters) {
      if (p.id == parameter) p.value = std::move(value);
    }
  }
  bump_revision();
}

void SimManagementDevice::set_identify_ms(std::uint16_t duration) {
  std::lock_guard lock(mutex_);
  identify_ms_ = duration;
}

void SimManagementDevice::set_description_identity(DeviceIdentity identity) {
  std::lock_guard lock(mutex_);
  description_identity_ = std::move(identity);
}

std::uint32_t SimManagementDevice::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

int SimManagementDevice::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_handles_;
}

// --- The bus ---

HidInterfaceInfo management_interface(std::string path, std::uint16_t product_id,
                                      std::string product, std::string manufacturer,
                                      std::uint16_t vendor, std::int32_t interface) {
  HidInterfaceInfo info;
  info.path = std::move(path);
  info.vendor = vendor;
  info.product_id = product_id;
  info.interface = interface;
  info.usage_page = 0xFF60;
  info.usage = 0x01;
  info.product = std::move(product);
  info.manufacturer = std::move(manufacturer);
  return info;
}

// A path may be plugged twice; open and device then use the first slot, while unplug removes both.
void SimHidBus::plug(std::shared_ptr<SimManagementDevice> device, HidInterfaceInfo info) {
  std::lock_guard lock(mutex_);
  slots_.push_back({std::move(info), std::move(device)});
}

void SimHidBus::plug_interface(HidInterfaceInfo info) {
  std::lock_guard lock(mutex_);
  slots_.push_back({std::move(info), nullptr});
}

// Only takes the path off the bus. Channels already open go on working, because they own the
// device; setting its unplugged switch is what makes them fail.
void SimHidBus::unplug(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(slots_, [&](const Slot& s) { return s.info.path == path; });
}

void SimHidBus::fail_enumeration(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(message);
}

// Null comes back both for an unknown path and for an interface with no device behind it.
std::shared_ptr<SimManagementDevice> SimHidBus::device(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : slots_) {
    if (s.info.path == path) return s.device;
  }
  return nullptr;
}

std::size_t SimHidBus::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

std::size_t SimHidBus::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

Result<std::vector<HidInterfaceInfo>> SimHidBus::enumerate() {
  std::lock_guard lock(mutex_);
  // Counted before the failure test, so failed enumerations are included.
  ++enumerations_;
  if (enumeration_error_) return fail(*enumeration_error_);
  std::vector<HidInterfaceInfo> out;
  for (const auto& s : slots_) out.push_back(s.info);
  return out;
}

Result<std::unique_ptr<ReportTransport>> SimHidBus::open(const std::string& path) {
  std::shared_ptr<SimManagementDevice> device;
  {
    std::lock_guard lock(mutex_);
    ++opens_;
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const Slot& s) { return s.info.path == path; });
    if (it == slots_.end()) {
      return fail(Error(MANAGEMENT_OPEN_FAILED).caused_by(Error("No such device")));
    }
    if (!it->device) {
      return fail(Error(MANAGEMENT_OPEN_FAILED).caused_by(Error("Permission denied")));
    }
    device = it->device;
  }
  bool unplugged = false;
  device->configure([&](SimFaults& f) { unplugged = f.unplugged; });
  // Gives the same error as an unknown path, so a host can't tell the two apart.
  if (unplugged) return fail(Error(MANAGEMENT_OPEN_FAILED).caused_by(Error("No such device")));
  return device->connect();
}

}  // namespace vexa::sim
