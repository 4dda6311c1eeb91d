/*
 * Frames management requests into fixed-size reports, sends them through a session's transport and
 * polls until the matching answer arrives. Ordinary commands go through exchange, which numbers
 * the request from the session's counter and hands it to transact. The handshake bypasses that
 * numbering: it is sent as number 1 and sets the counter to 2 once its answer is accepted.
 * Document and status reads sit on top of exchange and check the payload's shape before decoding
 * it. Transport, clock, counter and handshake result all live in the session, so calls on one
 * session must not overlap.
 */
#include "protocol/management.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/hid_host.h"
#include "protocol/little_endian.h"

namespace vexa {
namespace {

using le::get16;
using le::get32;
using le::put16;
using le::put32;

// Codes without a case share the default text, and the number stays visible because
// device_error_message appends it. transact resends on 0x010A instead of reporting it, so the busy
// text is not reached from there.
const char* device_error_text(std::uint16_t code) {
  switch (code) {
    case 0x0100:
      return "Incompatible protocol version";
    case 0x0101:
      return "Device needs a fresh connection";
    case 0x0102:
      return "Device rejected a malformed request";
    case 0x0103:
      return "Command is not supported";
    case 0x0104:
      return "Resource is not available";
    case 0x0105:
      return "Parameter is not available";
    case 0x0106:
      return "Parameter type does not match";
    case 0x0107:
      return "Setting is outside its allowed range";
    case 0x0108:
      return "Setting is read-only";
    case 0x0109:
      return "Device settings changed; read them before applying again";
    case 0x010A:
      return "Device is busy";
    case 0x010B:
      return "Requested values do not fit one report";
    case 0x010C:
      return "Device could not verify its saved settings";
    case 0x010D:
      return "Request/session mismatch; reconnect";
    default:
      return "Device reported an internal error";
  }
}

// Any fixed values do; the nonce only has to differ between handshakes.
constexpr std::uint32_t NONCE_START = 0x2545F491u;
// The step is odd, so the 32-bit counter runs through every value before one repeats.
constexpr std::uint32_t NONCE_STEP = 0x9E3779B9u;
std::atomic<std::uint32_t> nonce_counter{NONCE_START};

Result<std::uint32_t> make_nonce() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return fail("System clock is set before 1970");
  }
  // The remainder is below one second, so its nanosecond count is under 1,000,000,000 and fits 32
  // bits.
  auto sub_second =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1));
  // fetch_add hands each caller its own counter value even when threads handshake at once. Relaxed
  // order is enough because no other data is published through the counter.
  auto counter = nonce_counter.fetch_add(NONCE_STEP, std::memory_order_relaxed);
  return static_cast<std::uint32_t>(sub_second.count()) ^ counter;
}

}  // namespace

std::string device_error_message(const DeviceError& error) {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(error.code));
  return std::string(device_error_text(error.code)) + " (code " + code + ", revision " +
         std::to_string(error.revision) + ", parameter " + std::to_string(error.parameter) + ")";
}

// Only the address of `clock` is kept, so the clock must outlive the session.
ManagementSession::ManagementSession(std::unique_ptr<ReportTransport> transport, Clock& clock)
    : transport(std::move(transport)), clock(&clock) {}

Result<std::unique_ptr<ManagementSession>> open_management_hid(const std::string& path,
                                                               Clock& clock) {
  auto host = hid_host();
  VEXA_TRY(transport, host->open(path));
  return std::make_unique<ManagementSession>(std::move(transport), clock);
}

Result<Report> build_request(ManagementCommand command, std::uint16_t sequence,
                             std::uint16_t target, ByteView payload) {
  if (sequence == 0 || payload.size() > MAX_PAYLOAD) return fail("Invalid request size or ID");
  // Starts zeroed, so header bytes 9 to 15 and the unused tail of the payload go out as zero. The
  // length needs only byte 8 because the payload is at most 48 bytes.
  Report report{};
  report[0] = REQUEST_REPORT_ID;
  report[1] = PROTOCOL_VERSION;
  auto code = static_cast<std::uint16_t>(command);
  report[2] = static_cast<std::uint8_t>(code);
  report[3] = static_cast<std::uint8_t>(code >> 8);
  report[4] = static_cast<std::uint8_t>(sequence);
  report[5] = static_cast<std::uint8_t>(sequence >> 8);
  report[6] = static_cast<std::uint8_t>(target);
  report[7] = static_cast<std::uint8_t>(target >> 8);
  report[8] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), report.begin() + HEADER_SIZE);
  return report;
}

Result<Report> numbered_request(ManagementSession& session, ManagementCommand command,
                                std::uint16_t target, ByteView payload) {
  // Checked before the counter is looked at, so an oversized payload neither starts a handshake
  // nor uses up a number.
  if (payload.size() > MAX_PAYLOAD) return fail("Invalid request size or ID");
  // 0xFFFF is never used: the numbering restarts with a fresh handshake.
  if (session.sequence == 0xFFFF) VEXA_CHECK(handshake(session));
  if (session.sequence == 0) return fail("Invalid request size or ID");
  VEXA_TRY(report, build_request(command, session.sequence, target, payload));
  // The number is spent as soon as the request is framed, even if sending it fails later. A
  // repeated command therefore gets a new number, and a late answer to the first one no longer
  // matches.
  ++session.sequence;
  return report;
}

// Sends the request, then sleeps and reads until a matching report settles it. Done returns the
// payload, pending and working keep polling, busy sends the request again, and every other status
// becomes a device error.
Result<Bytes> transact(ManagementSession& session, const Report& request,
                       std::uint32_t timeout_seconds) {
  if (!session.transport) return fail("Not connected");
  ReportTransport& transport = *session.transport;
  Clock& clock = *session.clock;
  if (auto sent = transport.send_report(request); !sent) {
    return fail(Error("Could not send HID feature report").caused_by(sent.error()));
  }
  const auto start = clock.now();
  const auto timeout = std::chrono::seconds(timeout_seconds);
  const bool is_handshake =
      get16(&request[2]) == static_cast<std::uint16_t>(ManagementCommand::Handshake);
  for (;;) {
    // Tested on each pass, so stale or pending reports cannot keep the loop going forever. `start`
    // is not moved by a busy resend, which means resending does not extend the time limit. A read
    // already in progress is not cut short.
    if (clock.now() - start > timeout) return fail(RESPONSE_TIMED_OUT);
    clock.sleep_for(session.poll_interval);
    auto received = transport.receive_report();
    if (!received) {
      return fail(Error("Could not read HID feature report").caused_by(received.error()));
    }
    const Report& response = *received;
    if (response[0] != RESPONSE_REPORT_ID || response[1] != PROTOCOL_VERSION) {
      return fail("Unexpected HID report or protocol version");
    }
    const std::uint16_t length = get16(&response[8]);
    // The length limit keeps the payload inside the report: 16 header bytes plus 48 make 64. This
    // runs before the match against the request, so a malformed report fails the exchange even if
    // it answers an older request.
    if (length > MAX_PAYLOAD || response[12] || response[13] || response[14] || response[15]) {
      return fail("Malformed HID response");
    }
    // An answer to an earlier request still sitting in the device.
    if (!std::equal(response.begin() + 2, response.begin() + 8, request.begin() + 2)) continue;
    const std::uint16_t status = get16(&response[10]);
    if (status == STATUS_PENDING || status == STATUS_WORKING) continue;
    const auto* payload = response.data() + HEADER_SIZE;
    if (status == STATUS_DONE) {
      // A handshake answer that does not echo our nonce belongs to an older one.
      if (is_handshake &&
          (length < 8 || !std::equal(payload, payload + 8, request.begin() + HEADER_SIZE))) {
        continue;
      }
      return Bytes(payload, payload + length);
    }
    if (status == STATUS_BUSY) {
      // Waits one interval before the resend, and the top of the loop waits another before
      // reading. The identical report is sent, with the same number, so an answer to either copy
      // matches.
      clock.sleep_for(session.poll_interval);
      VEXA_CHECK(transport.send_report(request));
      continue;
    }
    // The payload of a device error is a 32-bit revision followed by a 16-bit parameter, six bytes
    // in all.
    if (length != 6) return fail("Malformed device error");
    return fail(device_error_message(DeviceError{status, get32(payload), get16(payload + 4)}));
  }
}

Result<Bytes> exchange(ManagementSession& session, ManagementCommand command, std::uint16_t target,
                       ByteView payload, std::uint32_t timeout_seconds) {
  // With the counter at 0xFFFF this runs a handshake first, which has its own time limit, so the
  // whole call can take longer than `timeout_seconds`.
  VEXA_TRY(request, numbered_request(session, command, target, payload));
  return transact(session, request, timeout_seconds);
}

// The session is changed only after every check has passed, so a failed handshake leaves the
// earlier handshake result and counter as they were.
Result<HandshakeInfo> handshake(ManagementSession& session) {
  VEXA_TRY(nonce, make_nonce());
  Bytes payload = {'D', 'M', 'P', '1'};
  put32(payload, nonce);
  put32(payload, 0);
  VEXA_TRY(request, build_request(ManagementCommand::Handshake, 1, 0, payload));
  VEXA_TRY(answer, transact(session, request, DEFAULT_TIMEOUT_SECONDS));
  // The 30 bytes are the 8 echoed ones (tag and nonce), two that must be zero, and 20 bytes of
  // fields. The size test comes first because the fixed offsets below rely on it.
  if (answer.size() != 30 || !std::equal(answer.begin(), answer.begin() + 8, payload.begin()) ||
      answer[8] != 0 || answer[9] != 0) {
    return fail("Invalid device handshake");
  }
  HandshakeInfo info;
  info.model = get32(&answer[10]);
  info.hardware = get16(&answer[14]);
  info.schema = get32(&answer[16]);
  info.schema_revision = get32(&answer[20]);
  info.capabilities = get32(&answer[24]);
  info.max_batch = get16(&answer[28]);
  // write_values takes max_batch as its limit of edits per report; with zero it could not place a
  // single edit.
  if (info.max_batch == 0 || info.max_batch > 8 ||
      (info.capabilities & CAP_SETTINGS_REVISIONS) == 0) {
    return fail("Unsupported management capabilities");
  }
  session.handshake = info;
  // Number 1 was used by the handshake itself.
  session.sequence = 2;
  return info;
}

// Collects the document page by page and accepts it only if every page carries the same generation
// and total. With a total of 100, the offsets 0, 36 and 72 can bring 36, 36 and 28 bytes. A change
// between pages discards what was collected, for at most three passes.
Result<Bytes> fetch_metadata_document(ManagementSession& session, ManagementCommand command,
                                      std::uint16_t target) {
  constexpr int MAX_PASSES = 3;
  for (int pass = 1;; ++pass) {
    Bytes document;
    std::uint32_t offset = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first;  // generation, total
    for (;;) {
      Bytes request;
      put32(request, offset);
      put16(request, METADATA_PAGE_SIZE);
      VEXA_TRY(page, exchange(session, command, target, request));
      // Twelve bytes of page header plus 36 of content fill the 48-byte payload exactly.
      if (page.size() < 12 || page.size() - 12 > METADATA_PAGE_SIZE) {
        return fail("Invalid metadata page size");
      }
      const std::uint32_t generation = get32(&page[0]);
      const std::uint32_t total = get32(&page[4]);
      if (total > 65535 || get32(&page[8]) != offset) {
        return fail("Invalid metadata document bounds");
      }
      if (!first) {
        first.emplace(generation, total);
      } else if (first->first != generation || first->second != total) {
        break;  // the document changed under us: start over
      }
      const std::size_t chunk = page.size() - 12;
      if (offset + chunk > total) return fail("Metadata page exceeds document");
      // An empty page is accepted only for an empty document, where offset and total are both 0.
      // Anywhere else it would make the loop ask for the same offset again.
      if (chunk == 0 && offset != total) return fail("Metadata paging made no progress");
      document.insert(document.end(), page.begin() + 12, page.end());
      offset += static_cast<std::uint32_t>(chunk);
      if (offset == total) return document;
    }
    if (pass == MAX_PASSES) return fail("Device metadata changed repeatedly; try reading again");
  }
}

Result<SettingsState> read_settings_status(ManagementSession& session) {
  VEXA_TRY(answer, exchange(session, ManagementCommand::SettingsStatus, 0, {}));
  if (answer.size() != 9 || answer[8] > 1) return fail("Invalid device state");
  return SettingsState{get32(&answer[0]), get32(&answer[4]), answer[8] == 1};
}

Result<std::uint16_t> read_u16_field(ByteView bytes, std::size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap. With 5 bytes, offset 4
  // leaves 1 and fails the second test, while offset 7 is stopped by the first.
  if (offset > bytes.size() || bytes.size() - offset < 2) return fail("Truncated 16-bit field");
  return get16(bytes.data() + offset);
}

Result<std::uint32_t> read_u32_field(ByteView bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return fail("Truncated 32-bit field");
  return get32(bytes.data() + offset);
}

}  // namespace vexa
