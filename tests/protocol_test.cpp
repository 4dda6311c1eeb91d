/*
 * Checks the management protocol from single report bytes up to whole settings operations, mostly
 * against a simulated device that can be told to misbehave. Most tests use the fixture, which
 * pairs one simulated device with one session on a manual clock. A typical test shakes hands or
 * reads the description, clears the request log, installs a fault, runs one operation, then
 * compares its result, the session's fields and the number of requests that arrived. That order
 * matters, because the exchange counts hold only when the log starts empty and the setup ran
 * without faults. A few tests need no device: they check message texts, framing, field reads and
 * the hidapi helpers directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "protocol/hid_host.h"
#include "protocol/management.h"
#include "support/sim_management.h"

namespace vexa {
namespace {

using sim::SimFaults;
using sim::SimManagementDevice;
using sim::SimRequest;
using sim::SimSchema;

// The length byte is capped at 48, the room left after the 16-byte header in a 64-byte report. A
// report whose length was tampered to 49 is therefore still copied without running past its end.
Bytes payload_of(const Report& r) {
  return Bytes(r.begin() + HEADER_SIZE, r.begin() + HEADER_SIZE + std::min<std::size_t>(r[8], 48));
}

// Clears the whole payload area before copying, so a shorter payload leaves no bytes of the old
// one behind. The caller keeps the payload within 48 bytes, since the copy itself does not check.
void set_payload(Report& r, const Bytes& payload) {
  std::fill(r.begin() + HEADER_SIZE, r.end(), 0);
  std::copy(payload.begin(), payload.end(), r.begin() + HEADER_SIZE);
  r[8] = static_cast<std::uint8_t>(payload.size());
  r[9] = 0;
}

// Stores the low byte first, as the protocol does: 0x0107 at offset 10 gives r[10] = 0x07 and
// r[11] = 0x01, which is how tests plant an error code in an answer.
void set16(Report& r, std::size_t at, std::uint16_t v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A tamper hook that rewrites the answers of one command (the n-th one only,
// when `which` is given; counted from 1).
std::function<void(const SimRequest&, Report&)> on(ManagementCommand command,
                                                   std::function<void(Report&)> change,
                                                   int which = 0) {
  // The count lives behind a shared pointer because the hook is stored in a std::function and may
  // be copied. All copies then advance the same count, and the lambda can stay non-mutable.
  auto seen = std::make_shared<int>(0);
  return [=](const SimRequest& request, Report& answer) {
    if (request.command != static_cast<std::uint16_t>(command)) return;
    // The increment comes first so that each matching answer is counted whether or not it is
    // changed. With which = 2 the first answer passes untouched, the second is rewritten and later
    // ones pass again; answers to other commands do not count.
    if (++*seen == which || which == 0) change(answer);
  };
}

// Unpacks the payload, lets the edit change or resize it, and packs it again with a matching
// length byte. Dropping one byte from a 30-byte answer thus yields a well-framed 29-byte one, so
// the test reaches the payload check and not the framing check.
std::function<void(Report&)> payload_edit(std::function<void(Bytes&)> edit) {
  return [edit](Report& r) {
    Bytes p = payload_of(r);
    edit(p);
    set_payload(r, p);
  };
}

std::vector<std::uint16_t> sequences(const std::vector<SimRequest>& log) {
  std::vector<std::uint16_t> out;
  for (const auto& r : log) out.push_back(r.sequence);
  return out;
}

// Filters by command but keeps the sending order, which the write tests rely on when they match
// reports to expectations by index.
std::vector<SimRequest> of(const std::vector<SimRequest>& log, ManagementCommand command) {
  std::vector<SimRequest> out;
  for (const auto& r : log) {
    if (r.command == static_cast<std::uint16_t>(command)) out.push_back(r);
  }
  return out;
}

// Each byte is widened to 32 unsigned bits before it is shifted; a plain byte would promote to
// int, where shifting 0x80 or more by 24 places leaves the positive range. Four bytes must exist
// from the given offset.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Rounds up, and counts one page for an empty document because its zero length is only learned
// from a first answer. With 36-byte pages, 36 bytes need (36 + 35) / 36 = 1 page and 37 bytes need
// 2.
std::size_t pages(const Bytes& document) {
  return document.empty() ? 1 : (document.size() + METADATA_PAGE_SIZE - 1) / METADATA_PAGE_SIZE;
}

class Management : public ::testing::Test {
 protected:
  Management() { use(sim::sample_schema()); }

  // Starts over with a new device and an undescribed session, so faults, numbering and logs of an
  // earlier table row cannot affect the next. The old session goes first, while its device is
  // still held. The clock is kept, which is why timing tests measure from a saved start.
  void use(SimSchema schema) {
    session.reset();
    device = SimManagementDevice::create(std::move(schema));
    session = std::make_unique<ManagementSession>(device->connect(), clock);
  }

  void faults(const std::function<void(SimFaults&)>& change) { device->configure(change); }

  // Brings the session to the described state and then empties the log, so later counts cover just
  // the operation under test. If the read fails, the test is marked failed and an empty snapshot
  // is returned instead of dereferencing an error.
  SettingsSnapshot describe() {
    auto snapshot = read_device_description(*session);
    EXPECT_TRUE(snapshot) << snapshot.error().display();
    device->clear_requests();
    return snapshot ? *snapshot : SettingsSnapshot{};
  }

  // Turns success into a text that no expected error uses, so an operation that wrongly succeeds
  // shows up as an ordinary mismatch and does not read a missing error.
  std::string error_of(const auto& result) {
    return result ? std::string("(success)") : result.error().display();
  }

  // Members are destroyed in reverse order, so the session goes before the device and the clock it
  // was built on. Keep the session declared last.
  ManualClock clock;
  std::shared_ptr<SimManagementDevice> device;
  std::unique_ptr<ManagementSession> session;
};

// --- Device errors and framing ---

TEST(DeviceErrorText, EveryCodeHasItsMessage) {
  // The fourteen codes 0x0100 to 0x010D have their own texts. The last three rows, below, just
  // above and far above that range, must fall back to the general internal error.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x0100, "Incompatible protocol version"},
      {0x0101, "Device needs a fresh connection"},
      {0x0102, "Device rejected a malformed request"},
      {0x0103, "Command is not supported"},
      {0x0104, "Resource is not available"},
      {0x0105, "Parameter is not available"},
      {0x0106, "Parameter type does not match"},
      {0x0107, "Setting is outside its allowed range"},
      {0x0108, "Setting is read-only"},
      {0x0109, "Device settings changed; read them before applying again"},
      {0x010A, "Device is busy"},
      {0x010B, "Requested values do not fit one report"},
      {0x010C, "Device could not verify its saved settings"},
      {0x010D, "Request/session mismatch; reconnect"},
      {0x0003, "Device reported an internal error"},
      {0x0200, "Device reported an internal error"},
      {0xFFFF, "Device reported an internal error"},
  };
  for (auto [code, message] : cases) {
    char hex[8];
    // Four digits with leading zeros, as in the message: 3 becomes "0003". A 16-bit code needs at
    // most four digits, so it fits the buffer with its terminator.
    std::snprintf(hex, sizeof hex, "%04X", code);
    EXPECT_EQ(device_error_message({code, 12, 3}),
              std::string(message) + " (code " + hex + ", revision 12, parameter 3)");
  }
  EXPECT_EQ(device_error_message({0x0109, 7, 0}),
            "Device settings changed; read them before applying again (code 0109, revision 7, "
            "parameter 0)");
  // The largest 32-bit revision and 16-bit parameter must print as unsigned numbers; a signed
  // conversion would show -1 for either.
  EXPECT_EQ(device_error_message({0x00AB, 4294967295u, 65535}),
            "Device reported an internal error (code 00AB, revision 4294967295, parameter 65535)");
}

TEST(RequestFraming, LaysOutTheHeaderAndPayload) {
  const Bytes payload = {0xAA, 0xBB, 0xCC};
  auto r = build_request(ManagementCommand::WriteValues, 0x1234, 0x0302, payload);
  ASSERT_TRUE(r);
  Report expected{};
  // Every two-byte field is low byte first: command 0x0101, then sequence 0x1234 as 0x34 0x12,
  // target 0x0302 as 0x02 0x03, and length 3 as 3 0. The remaining six header bytes stay zero. The
  // different digits in sequence and target would expose a swapped field or byte order.
  const std::uint8_t header[] = {1, 1, 0x01, 0x01, 0x34, 0x12, 0x02, 0x03, 3, 0, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(header), std::end(header), expected.begin());
  expected[16] = 0xAA;
  expected[17] = 0xBB;
  expected[18] = 0xCC;
  EXPECT_EQ(*r, expected);

  // 48 payload bytes fill the report exactly and 49 are refused. A zero sequence number is refused
  // too, even with an empty payload.
  EXPECT_TRUE(build_request(ManagementCommand::ReadValues, 1, 0, Bytes(48, 1)));
  EXPECT_EQ(build_request(ManagementCommand::ReadValues, 1, 0, Bytes(49, 1)).error().display(),
            "Invalid request size or ID");
  EXPECT_EQ(build_request(ManagementCommand::ReadValues, 0, 0, {}).error().display(),
            "Invalid request size or ID");
}

TEST(LittleEndianFields, RefuseTruncatedReads) {
  const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05};
  // Offset 3 is the last one where two of the five bytes remain: 0x04 and 0x05 read as 0x0504.
  // Offset 4 is one byte short, and offset 9 starts past the end, where a check that subtracts the
  // offset from the size would wrap around.
  EXPECT_EQ(*read_u16_field(b, 3), 0x0504);
  EXPECT_EQ(*read_u32_field(b, 1), 0x05040302u);
  EXPECT_EQ(read_u16_field(b, 4).error().display(), "Truncated 16-bit field");
  EXPECT_EQ(read_u16_field(b, 9).error().display(), "Truncated 16-bit field");
  EXPECT_EQ(read_u32_field(b, 2).error().display(), "Truncated 32-bit field");
}

// --- One exchange ---

TEST_F(Management, NumberedRequestsCountUpAndOversizeSendsNothing) {
  ASSERT_TRUE(handshake(*session));
  ASSERT_TRUE(read_settings_status(*session));
  ASSERT_TRUE(read_settings_status(*session));
  // The refused request must not use up a number. The handshake takes 1 and the two status reads 2
  // and 3, so the read after the refusal gets 4 and the session holds 5 as its next number.
  auto big = exchange(*session, ManagementCommand::ReadValues, 0, Bytes(49, 0));
  EXPECT_EQ(error_of(big), "Invalid request size or ID");
  ASSERT_TRUE(read_settings_status(*session));
  EXPECT_EQ(sequences(device->requests()), (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(session->sequence, 5);
}

struct ExchangeCase {
  const char* name;
  std::function<void(SimFaults&)> fault;
  std::string error;  // empty: the exchange succeeds
  std::size_t sends;  // request reports the device received
};

TEST_F(Management, ExchangeRulesAndRecovery) {
  // Sends separate waiting from resending: "still working" and stale answers are polled through
  // with the single request, while each busy answer causes a resend, so three of them give 1 + 3 =
  // 4. The 52 sends of the endless busy case tie the resend pace to the 2 s limit; changing either
  // changes that number.
  const ExchangeCase cases[] = {
      {"clean", [](SimFaults&) {}, "", 1},
      {"older sequence first", [](SimFaults& f) { f.stale_reports = 1; }, "", 1},
      {"still working", [](SimFaults& f) { f.pending_polls = 7; }, "", 1},
      {"busy three times", [](SimFaults& f) { f.busy_answers = 3; }, "", 4},
      {"never answers", [](SimFaults& f) { f.never_answer = true; }, RESPONSE_TIMED_OUT, 1},
      {"busy forever", [](SimFaults& f) { f.busy_answers = -1; }, RESPONSE_TIMED_OUT, 52},
      {"wrong report id",
       [](SimFaults& f) { f.tamper = [](const SimRequest&, Report& r) { r[0] = 3; }; },
       "Unexpected HID report or protocol version", 1},
      {"wrong version",
       [](SimFaults& f) { f.tamper = [](const SimRequest&, Report& r) { r[1] = 2; }; },
       "Unexpected HID report or protocol version", 1},
      {"payload length 49",
       [](SimFaults& f) { f.tamper = [](const SimRequest&, Report& r) { r[8] = 49; }; },
       "Malformed HID response", 1},
      {"reserved byte set",
       [](SimFaults& f) { f.tamper = [](const SimRequest&, Report& r) { r[15] = 1; }; },
       "Malformed HID response", 1},
      {"error with 4 bytes",
       [](SimFaults& f) {
         // A device error carries six payload bytes, a 32-bit revision and a 16-bit parameter.
         // With only four the error cannot be decoded, and the answer is reported as malformed
         // although its code is a known one.
         f.tamper = [](const SimRequest&, Report& r) {
           set16(r, 10, 0x0107);
           set_payload(r, {1, 0, 0, 0});
         };
       },
       "Malformed device error", 1},
      {"unknown error code",
       [](SimFaults& f) {
         // The payload decodes as revision 9 (9 0 0 0) and parameter 4 (4 0), both of which must
         // appear in the message even though the code has no text of its own.
         f.tamper = [](const SimRequest&, Report& r) {
           set16(r, 10, 0x0200);
           set_payload(r, {9, 0, 0, 0, 4, 0});
         };
       },
       "Device reported an internal error (code 0200, revision 9, parameter 4)", 1},
      {"send fails", [](SimFaults& f) { f.failing_sends = 1; },
       "Could not send HID feature report: HID write failed: Broken pipe", 0},
      {"read fails", [](SimFaults& f) { f.failing_receives = 1; },
       "Could not read HID feature report: HID read failed: Input/output error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handshake runs before the fault is installed, so it takes number 1 cleanly and the fault
    // first meets the status request, number 2.
    use(sim::sample_schema());
    ASSERT_TRUE(handshake(*session));
    device->clear_requests();
    faults(c.fault);
    const auto start = clock.now();
    auto status = read_settings_status(*session);
    const auto elapsed = clock.now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().display();
      EXPECT_EQ(*status, device->state());
    } else {
      EXPECT_EQ(error_of(status), c.error);
    }
    const auto log = device->requests();
    EXPECT_EQ(log.size(), c.sends);
    for (const auto& r : log) EXPECT_EQ(r.sequence, 2);  // resends keep their number
    if (c.error == RESPONSE_TIMED_OUT) {
      // Exactly 2 s is not yet too late: the last poll lands one interval after.
      EXPECT_GT(elapsed, std::chrono::seconds(2));
      EXPECT_LE(elapsed, std::chrono::milliseconds(2040));
    }

    // The session stays usable and numbering goes on.
    faults([](SimFaults& f) { f = SimFaults{}; });
    // Number 2 is spent whatever happened to it, even when its send failed and the device saw
    // nothing. The next request must therefore carry 3, which keeps a late answer to 2 from
    // matching it.
    device->clear_requests();
    auto again = read_settings_status(*session);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(sequences(device->requests()), (std::vector<std::uint16_t>{3}));
  }
}

// A transport whose n-th send fails, over a simulated device.
class FailingNthSend final : public ReportTransport {
 public:
  // Takes ownership of the wrapped transport. Sends are counted from 1, so a value of 2 lets the
  // first send through and fails the second.
  FailingNthSend(std::unique_ptr<ReportTransport> inner, int failing)
      : inner_(std::move(inner)), failing_(failing) {}
  Status send_report(const Report& report) override {
    // The failing send is not passed on, so the device does not see it. The equality test makes it
    // a single failure; later sends go through again.
    if (++sends_ == failing_) return fail(Error("HID write failed").caused_by(Error("gone")));
    return inner_->send_report(report);
  }
  Result<Report> receive_report() override { return inner_->receive_report(); }

 private:
  std::unique_ptr<ReportTransport> inner_;
  int failing_;
  int sends_ = 0;
};

TEST_F(Management, FailedBusyResendKeepsTheTransportError) {
  // There is no handshake here, so the status request itself is send 1 and its resend after the
  // busy answer is send 2, the failing one. The error arrives without the "Could not send HID
  // feature report" prefix that a failed first send gets.
  session = std::make_unique<ManagementSession>(
      std::make_unique<FailingNthSend>(device->connect(), 2), clock);
  faults([](SimFaults& f) { f.busy_answers = 1; });
  auto status = read_settings_status(*session);
  EXPECT_EQ(error_of(status), "HID write failed: gone");
}

TEST_F(Management, DeviceErrorArrivesAsItsDisplayText) {
  describe();
  // The device is at revision 7 while the write is based on 6, so it is refused as stale. The
  // message names the device's current revision, not the one the caller sent.
  device->set_state({7, 5, true});
  auto written = write_values(*session, {{0, 2, {3}}}, 6);
  EXPECT_EQ(error_of(written),
            "Device settings changed; read them before applying again (code 0109, revision 7, "
            "parameter 0)");
}

// --- Handshake ---

TEST_F(Management, HandshakeReadsTheDeviceAndRestartsNumbering) {
  auto info = handshake(*session);
  ASSERT_TRUE(info) << info.error().display();
  const auto& id = sim::sample_schema().identity;
  EXPECT_EQ(*info, (HandshakeInfo{id.model, id.hardware, id.schema, id.schema_revision,
                                  id.capabilities, id.max_batch}));
  EXPECT_EQ(session->handshake, *info);
  // The handshake used number 1, so 2 comes next. The second handshake below must send 1 again and
  // not continue with 2.
  EXPECT_EQ(session->sequence, 2);
  ASSERT_TRUE(handshake(*session));

  const auto log = device->requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.sequence, 1);
    EXPECT_EQ(r.target, 0);
    // Twelve bytes: the four-letter mark, a 32-bit nonce and a zero 32-bit word. A changing nonce
    // lets the session tell the answer to this handshake from a left-over one.
    ASSERT_EQ(r.payload.size(), 12u);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 4), (Bytes{'D', 'M', 'P', '1'}));
    EXPECT_EQ(u32_at(r.payload, 8), 0u);
  }
  EXPECT_NE(u32_at(log[0].payload, 4), u32_at(log[1].payload, 4));  // fresh nonce each time
}

TEST_F(Management, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::function<void(SimSchema&)> schema;
    std::function<void(SimFaults&)> fault;
    std::string error;
  };
  // Builds a fault that edits the payload of handshake answers only, leaving their framing valid.
  auto handshake_payload = [](std::function<void(Bytes&)> edit) {
    return
        [edit](SimFaults& f) { f.tamper = on(ManagementCommand::Handshake, payload_edit(edit)); };
  };
  // A wrong echo counts as somebody else's answer and is polled past, so one is harmless and an
  // endless run ends in a timeout rather than a handshake error. A valid answer has 30 bytes,
  // hence the 29 and 31 byte rows. The batch limit must lie in 1 to 8, tested at 0, 8 and 9.
  const Case cases[] = {
      {"stale echo once", {}, [](SimFaults& f) { f.wrong_echo = 1; }, ""},
      {"never the right echo", {}, [](SimFaults& f) { f.wrong_echo = -1; }, RESPONSE_TIMED_OUT},
      {"29 bytes",
       {},
       handshake_payload([](Bytes& p) { p.pop_back(); }),
       "Invalid device handshake"},
      {"31 bytes",
       {},
       handshake_payload([](Bytes& p) { p.push_back(0); }),
       "Invalid device handshake"},
      {"nonzero reserved word",
       {},
       handshake_payload([](Bytes& p) { p[9] = 1; }),
       "Invalid device handshake"},
      {"max_batch 9",
       [](SimSchema& s) { s.identity.max_batch = 9; },
       {},
       "Unsupported management capabilities"},
      {"max_batch 0",
       [](SimSchema& s) { s.identity.max_batch = 0; },
       {},
       "Unsupported management capabilities"},
      {"max_batch 8", [](SimSchema& s) { s.identity.max_batch = 8; }, {}, ""},
      {"no settings revisions",
       [](SimSchema& s) { s.identity.capabilities = 0x0011; },
       {},
       "Unsupported management capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = sim::sample_schema();
    // An empty function in a row means that side stays as it is; calling it would throw, hence the
    // checks here and for the fault.
    if (c.schema) c.schema(schema);
    use(schema);
    if (c.fault) faults(c.fault);
    auto info = handshake(*session);
    if (c.error.empty()) {
      EXPECT_TRUE(info) << info.error().display();
    } else {
      EXPECT_EQ(error_of(info), c.error);
      // A refused handshake must leave the session as it was before: no stored device information
      // and numbering still at 1.
      EXPECT_FALSE(session->handshake);
      EXPECT_EQ(session->sequence, 1);
    }
  }
}

TEST_F(Management, The65534thRequestIsPrecededByAFreshHandshake) {
  ASSERT_TRUE(handshake(*session));
  // Numbers 2 to 0xFFFE: 65533 requests.
  for (int i = 0; i < 65533; ++i) {
    ASSERT_TRUE(read_settings_status(*session)) << i;
    // Empties the log now and then so that it does not hold all 65533 requests.
    if (i % 4096 == 0) device->clear_requests();
  }
  // 0xFFFF is not sent as a number. Reaching it makes the next request shake hands first, so that
  // request goes out as 2 and the session then holds 3.
  EXPECT_EQ(session->sequence, 0xFFFF);
  device->clear_requests();
  ASSERT_TRUE(read_settings_status(*session));
  const auto log = device->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].command, static_cast<std::uint16_t>(ManagementCommand::Handshake));
  EXPECT_EQ(log[0].sequence, 1);
  EXPECT_EQ(log[1].command, static_cast<std::uint16_t>(ManagementCommand::SettingsStatus));
  EXPECT_EQ(log[1].sequence, 2);
  EXPECT_EQ(session->sequence, 3);
}

TEST_F(Management, AFailedRehandshakeFailsTheRequestAndSendsNothingElse) {
  ASSERT_TRUE(handshake(*session));
  // Sets the counter directly to the renewal point instead of sending tens of thousands of
  // requests. The single failing receive then hits the renewed handshake's answer, not the status
  // answer.
  session->sequence = 0xFFFF;
  device->clear_requests();
  faults([](SimFaults& f) { f.failing_receives = 1; });
  EXPECT_EQ(error_of(read_settings_status(*session)),
            "Could not read HID feature report: HID read failed: Input/output error");
  EXPECT_EQ(device->count(ManagementCommand::SettingsStatus), 0u);
  // The counter stays at 0xFFFF after the failure, so the next call tries the handshake again.
  // That one succeeds and uses 1, the status read uses 2, and 3 is left as the next number.
  EXPECT_EQ(session->sequence, 0xFFFF);
  ASSERT_TRUE(read_settings_status(*session));
  EXPECT_EQ(session->sequence, 3);
}

// --- Description documents ---

TEST_F(Management, DocumentsArriveInOneExchangePerPage) {
  ASSERT_TRUE(handshake(*session));
  const auto schema = sim::sample_schema();
  struct Case {
    ManagementCommand command;
    std::uint16_t target;
    Bytes expected;
  };
  // For parameter documents the target is the resource whose parameters are wanted; the other two
  // kinds use target 0.
  const Case cases[] = {
      {ManagementCommand::DescriptionDocument, 0, sim::description_document(schema.identity)},
      {ManagementCommand::ResourceDocument, 0, sim::resource_document(schema.resources)},
      {ManagementCommand::ParameterDocument, 0, sim::parameter_document(schema.resources[0])},
      {ManagementCommand::ParameterDocument, 2, sim::parameter_document(schema.resources[2])},
  };
  for (const auto& c : cases) {
    device->clear_requests();
    auto document = fetch_metadata_document(*session, c.command, c.target);
    ASSERT_TRUE(document) << document.error().display();
    EXPECT_EQ(*document, c.expected);
    const auto log = device->requests();
    ASSERT_EQ(log.size(), pages(c.expected));
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].target, c.target);
      ASSERT_EQ(log[i].payload.size(), 6u);
      // A page request is a 32-bit offset followed by a 16-bit length. The length stays 36 even
      // for the last, shorter page; the answer's own size shows how much arrived.
      EXPECT_EQ(u32_at(log[i].payload, 0), i * 36);
      EXPECT_EQ(log[i].payload[4], 36);
      EXPECT_EQ(log[i].payload[5], 0);
    }
  }
  ASSERT_GT(pages(cases[2].expected), 3u);  // the root's parameters span several pages
}

TEST_F(Management, EmptyDocumentIsCompleteAfterItsFirstPage) {
  auto schema = sim::sample_schema();
  // The empty first chunk here is a complete document because the total is 0. The same empty chunk
  // before the end of a longer document is an error, covered in the paging faults.
  schema.resources[1].parameters.clear();
  use(schema);
  ASSERT_TRUE(handshake(*session));
  device->clear_requests();
  auto document = fetch_metadata_document(*session, ManagementCommand::ParameterDocument, 1);
  ASSERT_TRUE(document) << document.error().display();
  EXPECT_TRUE(document->empty());
  EXPECT_EQ(device->exchanges(), 1u);
}

TEST_F(Management, DocumentPagingFaults) {
  struct Case {
    const char* name;
    std::function<void(SimFaults&)> fault;
    std::string error;
    std::size_t exchanges;
  };
  // Only the second answer is edited, so the first page has already fixed the generation and total
  // that the edited page is compared with.
  auto second_page = [](std::function<void(Bytes&)> edit) {
    return [edit](SimFaults& f) {
      f.tamper = on(ManagementCommand::ResourceDocument, payload_edit(edit), 2);
    };
  };
  const std::size_t n = pages(sim::resource_document(sim::sample_schema().resources));
  // The generation row needs a third page: the change every two pages must interrupt the first
  // attempt at its third page, before the document is complete.
  ASSERT_GE(n, 3u);
  // A page starts with generation (bytes 0 to 3), total (4 to 7) and offset (8 to 11). A changed
  // generation or total restarts the document: two pages are lost, then n are read. Flipping every
  // two pages gives answers paired 1-2, 3-4, 5-6, so attempts end at answers 3, 5 and 7, which is
  // 3 + 2 + 2, and the third failure is final. The other faults fail at once without a restart.
  const Case cases[] = {
      {"generation changes once", second_page([](Bytes& p) { p[0] ^= 1; }), "", n + 2},
      {"generation changes every second page", [](SimFaults& f) { f.generation_flip_every = 2; },
       "Device metadata changed repeatedly; try reading again", 3 + 2 + 2},
      {"total changes once", second_page([](Bytes& p) { p[4] += 1; }), "", n + 2},
      {"wrong offset", second_page([](Bytes& p) { p[8] += 1; }), "Invalid metadata document bounds",
       2},
      {"total above 65535", second_page([](Bytes& p) { p[6] = 1; }),
       "Invalid metadata document bounds", 2},
      {"empty chunk before the end", second_page([](Bytes& p) { p.resize(12); }),
       "Metadata paging made no progress", 2},
      {"11-byte page", second_page([](Bytes& p) { p.resize(11); }), "Invalid metadata page size",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(sim::sample_schema());
    ASSERT_TRUE(handshake(*session));
    device->clear_requests();
    faults(c.fault);
    auto document = fetch_metadata_document(*session, ManagementCommand::ResourceDocument, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(document) << document.error().display();
      EXPECT_EQ(*document, sim::resource_document(sim::sample_schema().resources));
    } else {
      EXPECT_EQ(error_of(document), c.error);
    }
    EXPECT_EQ(device->exchanges(), c.exchanges);
  }
}

TEST_F(Management, PageRunningPastTheTotal) {
  ASSERT_TRUE(handshake(*session));
  // A first page that claims a 10-byte document but carries 36 bytes.
  faults([](SimFaults& f) {
    // Shrinks the announced total but leaves the 36-byte chunk, so the data would overrun the
    // document. The page must be refused, not cut to 10 bytes.
    f.tamper = on(ManagementCommand::ResourceDocument, payload_edit([](Bytes& p) { p[4] = 10; }));
  });
  EXPECT_EQ(error_of(fetch_metadata_document(*session, ManagementCommand::ResourceDocument, 0)),
            "Metadata page exceeds document");
}

// --- Settings status ---

TEST_F(Management, SettingsStatusForm) {
  ASSERT_TRUE(handshake(*session));
  device->set_state({9, 4, true});
  EXPECT_EQ(*read_settings_status(*session), (SettingsState{9, 4, true}));
  struct Case {
    std::function<void(Bytes&)> edit;
    bool ok;
  };
  // The answer has a fixed length, and its last byte, the unsaved-changes flag, must be 0 or 1. A
  // 2 is refused instead of being read as true, and 0 shows that the flag really comes from the
  // answer.
  const Case cases[] = {
      {[](Bytes& p) { p.pop_back(); }, false},
      {[](Bytes& p) { p.push_back(0); }, false},
      {[](Bytes& p) { p[8] = 2; }, false},
      {[](Bytes& p) { p[8] = 0; }, true},
  };
  for (const auto& c : cases) {
    faults([&](SimFaults& f) {
      f.tamper = on(ManagementCommand::SettingsStatus, payload_edit(c.edit));
    });
    auto status = read_settings_status(*session);
    if (c.ok) {
      EXPECT_EQ(*status, (SettingsState{9, 4, false}));
    } else {
      EXPECT_EQ(error_of(status), "Invalid device state");
    }
  }
}

// --- Opening through the HID host ---

TEST(ManagementOpen, OpensThroughTheInstalledHostAndClosesOnDrop) {
  ManualClock clock;
  auto bus = std::make_shared<sim::SimHidBus>();
  auto device = SimManagementDevice::create();
  bus->plug(device, sim::management_interface("sim:knob"));
  // This interface is listed without a device behind it, so it can be found but not opened. That
  // gives an error different from the one for an unknown path.
  bus->plug_interface(sim::management_interface("sim:mute"));
  sim::ScopedHidHost installed(bus);

  {
    auto session = open_management_hid("sim:knob", clock);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(device->exchanges(), 0u);  // opening exchanges nothing
    EXPECT_EQ((*session)->sequence, 1);
    EXPECT_FALSE((*session)->handshake);
    EXPECT_EQ(device->open_handles(), 1);
    ASSERT_TRUE(read_device_description(**session));
    // A read that times out must not close or lose the handle; leaving the scope is what brings
    // the count back to 0.
    device->configure([](SimFaults& f) { f.never_answer = true; });
    EXPECT_FALSE(read_snapshot(**session));
  }
  EXPECT_EQ(device->open_handles(), 0);

  EXPECT_EQ(open_management_hid("sim:none", clock).error().display(),
            "Could not open the management HID collection: No such device");
  EXPECT_EQ(open_management_hid("sim:mute", clock).error().display(),
            "Could not open the management HID collection: Permission denied");
  EXPECT_EQ(device->open_handles(), 0);
}

TEST(HidapiHost, EnumeratesAndFailsToOpenFromManyThreads) {
  auto host = make_hidapi_host();
  // The threads share one host and only bump this atomic; the single expectation runs after all of
  // them have joined. It checks that overlapping enumerations and failed opens do not disturb each
  // other's results.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!host->enumerate()) ++failures;
        auto opened = host->open("/dev/hidraw-does-not-exist");
        if (opened || opened.error().message() != MANAGEMENT_OPEN_FAILED) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The explicit length of 13 keeps the zero byte inside the string. Passed on as a C string the
  // path would end at "/dev/hid", so it must be refused instead of opening a different path.
  auto nul = host->open(std::string("/dev/hid\0raw0", 13));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), MANAGEMENT_OPEN_FAILED);
}

TEST(HidapiHost, FeatureReadsMustBe64Bytes) {
  struct Case {
    int received;       // what the library's read returns
    const char* error;  // nullptr: the report is taken
  };
  const Case cases[] = {
      {64, nullptr},
      {63, "Expected a 64-byte response, received 63"},
      {1, "Expected a 64-byte response, received 1"},
      {0, "Expected a 64-byte response, received 0"},
      {-1, "HID read failed: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    int asked_for = -1;
    // The first callback stands for the library read and the second for its error text. The buffer
    // must already hold report number 2 in its first byte when the read is called, since hidapi
    // takes the wanted report from there. The full count is 64 including that byte; a shorter
    // count is a size error, and only -1 asks for the library's text.
    auto report = read_feature_report(
        [&](Report& buffer) {
          asked_for = buffer[0];
          buffer[1] = 0x5A;
          return c.received;
        },
        [] { return std::string("Broken pipe"); });
    EXPECT_EQ(asked_for, 2);
    if (c.error) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), c.error);
    } else {
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ((*report)[0], 2);
      EXPECT_EQ((*report)[1], 0x5A);
    }
  }
}

TEST(HidapiHost, WideTextsBecomeUtf8) {
  // Covers UTF-8 sequences of one, two, three and four bytes. Where wchar_t has 16 bits, the last
  // character is a surrogate pair that must be joined before encoding.
  EXPECT_EQ(wide_to_utf8(L"Knob \u00e9\u20ac\U0001F3B9"),
            "Knob \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9");
  EXPECT_EQ(wide_to_utf8(L""), "");
  // A lone surrogate is not a character. The strict conversion gives no result at all, while the
  // lossy one puts U+FFFD in its place. The expected text is split before the final b because b is
  // a hex digit and would be read as part of the escape.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_EQ(wide_to_utf8(bad), std::nullopt);
  EXPECT_EQ(wide_to_utf8_lossy(bad),
            "a\xEF\xBF\xBD"
            "b");
  // 0x110000 is one past the last Unicode code point and cannot be stored in a 16-bit wchar_t, so
  // the check is compiled only where it fits.
  if constexpr (sizeof(wchar_t) == 4) {
    const wchar_t huge[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(wide_to_utf8(huge), std::nullopt);
  }
}

// --- Settings backend: description and snapshots ---

std::vector<std::size_t> read_batches(const std::vector<SimRequest>& log) {
  // The first payload byte of a value read is the number of parameters it asks for, so this gives
  // the batch sizes in sending order.
  std::vector<std::size_t> out;
  for (const auto& r : of(log, ManagementCommand::ReadValues)) out.push_back(r.payload[0]);
  return out;
}

TEST_F(Management, DescriptionReadsEverythingInTheExpectedExchanges) {
  const auto schema = sim::sample_schema();
  auto snapshot = read_device_description(*session);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->identity, schema.identity);
  EXPECT_EQ(snapshot->state, device->state());
  ASSERT_EQ(snapshot->resources.size(), schema.resources.size());
  for (std::size_t r = 0; r < schema.resources.size(); ++r) {
    const auto& want = schema.resources[r];
    const auto& got = snapshot->resources[r];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.pixels, want.pixels);
    ASSERT_EQ(got.parameters.size(), want.parameters.size());
    for (std::size_t p = 0; p < want.parameters.size(); ++p) {
      EXPECT_EQ(got.parameters[p].key, want.parameters[p].key);
      EXPECT_EQ(got.parameters[p].value, want.parameters[p].value) << want.parameters[p].key;
    }
  }
  EXPECT_EQ(session->identity, schema.identity);
  EXPECT_EQ(session->resources, snapshot->resources);

  std::size_t document_pages = pages(sim::description_document(schema.identity)) +
                               pages(sim::resource_document(schema.resources));
  for (const auto& r : schema.resources) document_pages += pages(sim::parameter_document(r));
  const auto log = device->requests();
  EXPECT_EQ(device->count(ManagementCommand::Handshake), 1u);
  EXPECT_EQ(of(log, ManagementCommand::DescriptionDocument).size() +
                of(log, ManagementCommand::ResourceDocument).size() +
                of(log, ManagementCommand::ParameterDocument).size(),
            document_pages);
  // One status read comes before the values and one after, so that a change in between is noticed.
  // A batch stays within one resource: the lone fifth root parameter is not filled up with
  // parameters of the next one.
  EXPECT_EQ(device->count(ManagementCommand::SettingsStatus), 2u);
  // Root: mode, channel, name (16) and uptime fill 44 bytes, sensitivity goes alone.
  EXPECT_EQ(read_batches(log), (std::vector<std::size_t>{4, 1, 3, 4}));
  EXPECT_EQ(log.size(), 1 + document_pages + 2 + 4);
}

TEST_F(Management, DescriptionMustMatchTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(DeviceIdentity&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"max_batch", [](DeviceIdentity& i) { i.max_batch = 3; },
       "Identity changed during discovery"},
      {"model", [](DeviceIdentity& i) { i.model += 1; }, "Identity changed during discovery"},
      {"hardware", [](DeviceIdentity& i) { i.hardware += 1; }, "Identity changed during discovery"},
      {"schema", [](DeviceIdentity& i) { i.schema += 1; }, "Identity changed during discovery"},
      {"schema revision", [](DeviceIdentity& i) { i.schema_revision += 1; },
       "Identity changed during discovery"},
      {"capabilities", [](DeviceIdentity& i) { i.capabilities &= ~CAP_LED_IDENTIFY; },
       "Identity changed during discovery"},
      {"product text", [](DeviceIdentity& i) { i.product = "Another name"; }, ""},
      {"firmware text", [](DeviceIdentity& i) { i.firmware = "9.9"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(sim::sample_schema());
    auto identity = sim::sample_schema().identity;
    c.change(identity);
    // Changes only what the description document says; the handshake still reports the sample's
    // numbers. The two sources must agree on every number, but the handshake carries no texts, so
    // changed texts are accepted.
    device->set_description_identity(identity);
    auto snapshot = read_device_description(*session);
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot) << snapshot.error().display();
      EXPECT_EQ(snapshot->identity, identity);  // the texts come from the description
    } else {
      EXPECT_EQ(error_of(snapshot), c.error);
      EXPECT_FALSE(session->identity);
      EXPECT_TRUE(session->resources.empty());
    }
  }
}

TEST_F(Management, FailedRedescriptionKeepsTheOldSchema) {
  const auto first = describe();
  faults([](SimFaults& f) {
    f.tamper = on(ManagementCommand::ParameterDocument, [](Report& r) { r[0] = 7; });
  });
  EXPECT_EQ(error_of(read_device_description(*session)),
            "Unexpected HID report or protocol version");
  // The new schema replaces the old one only once the whole description has been read. The failure
  // comes at the parameter documents, after identity and resources had already arrived, and still
  // nothing is replaced.
  EXPECT_EQ(session->identity, first.identity);
  EXPECT_EQ(session->resources, first.resources);
}

TEST_F(Management, ReadBatchesPackByCountAndSize) {
  struct Case {
    const char* name;
    ParameterKind kind;
    std::size_t count;
    std::vector<std::size_t> batches;
  };
  // An answer takes 5 bytes plus 4 and the value for each parameter, at most 48 in all and at most
  // 8 parameters. Five U32 values take 5 + 5 x 8 = 45 and a sixth would make 53, hence 5 and 3.
  // Six colours take 5 + 6 x 7 = 47. Texts are planned at their maximum length, 5 + 4 + 38 = 47,
  // so each goes alone however short it is now.
  const Case cases[] = {
      {"8 x U8 = 45 bytes", ParameterKind::U8, 8, {8}},
      {"9 x U8", ParameterKind::U8, 9, {8, 1}},
      {"8 x U32 = 69 bytes", ParameterKind::U32, 8, {5, 3}},
      {"20 x Bool", ParameterKind::Bool, 20, {8, 8, 4}},
      {"Color3 x 6", ParameterKind::Color3, 6, {6}},
      {"3 x Text of up to 38", ParameterKind::Text, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(sim::uniform_schema(c.kind, c.count));
    describe();
    auto snapshot = read_snapshot(*session);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    const auto log = device->requests();
    EXPECT_EQ(read_batches(log), c.batches);
    EXPECT_EQ(log.size(), 2 + c.batches.size());  // two status reads plus one per batch
  }
}

TEST_F(Management, ParameterThatCannotFitAValueResponse) {
  describe();
  // Edits the session's own copy of the schema, not the device. At 40 bytes the answer would need
  // 5 + 4 + 40 = 49. With 39 the read may still fail for another reason, as the device does not
  // know this change; only the size refusal is ruled out.
  auto& wide = session->resources[0].parameters[0];
  wide.kind = static_cast<ParameterKind>(12);
  wide.max_length = 40;
  EXPECT_EQ(error_of(read_snapshot(*session)), "Advertised parameter cannot fit a value response");
  wide.max_length = 39;  // 5 + 39 + 4 = 48 still fits
  EXPECT_NE(error_of(read_snapshot(*session)), "Advertised parameter cannot fit a value response");
}

TEST_F(Management, SnapshotRetriesWhileTheRevisionMoves) {
  struct Case {
    const char* name;
    std::function<void(SimFaults&)> fault;
    std::string error;
    // A full attempt costs two status reads and four value reads, and there are at most three
    // attempts. One move therefore gives 4 and 8, two moves give 6 and 12, and a revision that
    // keeps moving fails with the same 6 and 12.
    std::size_t status_reads;
    std::size_t value_reads;
  };
  // The sample's snapshot takes four value batches.
  const Case cases[] = {
      {"steady", [](SimFaults&) {}, "", 2, 4},
      {"moves once before the second status", [](SimFaults& f) { f.revision_moves = 1; }, "", 4, 8},
      {"moves twice", [](SimFaults& f) { f.revision_moves = 2; }, "", 6, 12},
      {"moves always", [](SimFaults& f) { f.revision_moves = -1; },
       "Settings are changing too quickly to read a consistent snapshot; try again", 6, 12},
      {"a value answer from a newer revision",
       [](SimFaults& f) {
         // Raises the revision in the second value answer. The attempt stops right there, after
         // one status and two value reads, without a closing status; the full second attempt
         // brings the totals to 3 and 6.
         f.tamper = on(ManagementCommand::ReadValues, payload_edit([](Bytes& p) { p[0] += 1; }), 2);
       },
       "", 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(sim::sample_schema());
    describe();
    const auto before = session->resources;
    faults(c.fault);
    auto snapshot = read_snapshot(*session);
    if (c.error.empty()) {
      ASSERT_TRUE(snapshot) << snapshot.error().display();
      EXPECT_EQ(snapshot->state, device->state());
    } else {
      EXPECT_EQ(error_of(snapshot), c.error);
      EXPECT_EQ(session->resources, before);
    }
    EXPECT_EQ(device->count(ManagementCommand::SettingsStatus), c.status_reads);
    EXPECT_EQ(device->count(ManagementCommand::ReadValues), c.value_reads);
  }
}

TEST_F(Management, MalformedValueAnswers) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  // Two U8 parameters: revision(4) count(1) [id(2) kind(1) len(1) value(1)] x 2.
  const Case cases[] = {
      {"shorter than 5", [](Bytes& p) { p.resize(4); }, "Malformed value response"},
      {"wrong count", [](Bytes& p) { p[4] = 1; }, "Malformed value response"},
      {"entries swapped",
       [](Bytes& p) {
         // Swaps both the ids and the values, so each entry is still correct by itself. It is
         // refused all the same, because entries must come in the order they were asked for.
         std::swap(p[5], p[10]);
         std::swap(p[9], p[14]);
       },
       "Mismatched parameter response"},
      {"wrong kind", [](Bytes& p) { p[7] = 3; }, "Mismatched parameter response"},
      {"entry header cut", [](Bytes& p) { p.resize(12); }, "Mismatched parameter response"},
      {"value runs past the end", [](Bytes& p) { p[13] = 2; }, "Truncated parameter value"},
      {"empty U8",
       [](Bytes& p) {
         // Removes the value byte along with its length, so the answer still parses cleanly to its
         // end and the refusal comes from the value check rather than from the framing.
         p[8] = 0;
         p.erase(p.begin() + 9);
       },
       "Parameter 1 has the wrong size"},
      {"two-byte U8",
       [](Bytes& p) {
         p[8] = 2;
         p.insert(p.begin() + 9, 0);
       },
       // The value check's own verdict, unchanged.
       "Parameter 1 is too long"},
      {"value out of range", [](Bytes& p) { p[14] = 201; }, "Parameter 2 is outside its range"},
      {"trailing byte", [](Bytes& p) { p.push_back(0); }, "Trailing parameter response data"},
  };
  auto schema = sim::uniform_schema(ParameterKind::U8, 2);
  // Lowers the limit of the second parameter so that 201, which still fits a byte, falls outside
  // its range.
  schema.resources[0].parameters[1].maximum = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(schema);
    describe();
    const auto before = session->resources;
    faults(
        [&](SimFaults& f) { f.tamper = on(ManagementCommand::ReadValues, payload_edit(c.edit)); });
    EXPECT_EQ(error_of(read_snapshot(*session)), c.error);
    EXPECT_EQ(session->resources, before);
    EXPECT_EQ(device->count(ManagementCommand::ReadValues), 1u);  // no second attempt
  }
}

TEST_F(Management, ValuesOfUnknownKindsAreKeptUnchecked) {
  // Values of a kind this program does not know are passed through as raw bytes, so one new kind
  // on a device does not make the whole description fail. Writing such a parameter is refused, as
  // a later test shows.
  auto schema = sim::uniform_schema(ParameterKind::U8, 1);
  auto odd = sim::sim_parameter(2, static_cast<ParameterKind>(12), {0xDE, 0xAD, 0xBE});
  odd.default_value = {};
  schema.resources[0].parameters.push_back(odd);
  use(schema);
  auto snapshot = read_device_description(*session);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->resources[0].parameters[1].value, (Bytes{0xDE, 0xAD, 0xBE}));
}

TEST_F(Management, SnapshotNeedsAnIdentity) {
  // A handshake alone is not enough: the identity is stored by reading the description, and
  // without it there is nothing to build a snapshot on.
  ASSERT_TRUE(handshake(*session));
  EXPECT_EQ(error_of(read_snapshot(*session)), "Handshake not complete");
}

// --- Writes ---

TEST_F(Management, WriteSendsOneReportAndReturnsTheNewSnapshot) {
  const auto first = describe();
  const auto r = first.state.revision;
  auto snapshot = write_values(*session, {{0, 2, {9}}}, r);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(device->value(0, 2), Bytes{9});
  EXPECT_EQ(snapshot->resources[0].parameters[1].value, Bytes{9});
  // The write raises the live revision by one, while the saved revision stays at r and the unsaved
  // flag is set. Only a save brings the two together.
  EXPECT_EQ(snapshot->state, (SettingsState{r + 1, r, true}));
  const auto writes = of(device->requests(), ManagementCommand::WriteValues);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].target, 0);
  // The revision the write is based on (four bytes), the count 1, then one entry: id 2 0, kind 2,
  // length 1, value 9. The expected bytes hold as long as the revision is below 256.
  EXPECT_EQ(writes[0].payload, (Bytes{static_cast<std::uint8_t>(r), 0, 0, 0, 1, 2, 0, 2, 1, 9}));
  EXPECT_EQ(device->exchanges(), 1 + 2 + 4u);  // the write, then a full snapshot
}

TEST_F(Management, WriteGroupsByResourceAndChainsRevisions) {
  struct Case {
    const char* name;
    SimSchema schema;
    std::vector<ValueEdit> edits;
    // Per report: resource and parameter ids in order.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> reports;
  };
  // Resources go out in ascending order, but edits within one keep the caller's order, here 2
  // before 1. Writes are packed by actual length, unlike reads: the 20-byte text gives 5 + 24 =
  // 29, adding the 19-byte one would make 52, so a second report starts and takes both remaining
  // texts, 5 + 23 + 5 = 33.
  const Case cases[] = {
      {"resources 2 and 0 go out as 0 then 2",
       sim::sample_schema(),
       {{2, 2, {50}}, {0, 2, {5}}, {2, 1, {1, 2, 3}}},
       {{0, {2}}, {2, {2, 1}}}},
      {"max_batch 2 with five edits",
       sim::uniform_schema(ParameterKind::U8, 5, 2),
       {{0, 1, {1}}, {0, 2, {2}}, {0, 3, {3}}, {0, 4, {4}}, {0, 5, {5}}},
       {{0, {1, 2}}, {0, {3, 4}}, {0, {5}}}},
      {"texts split by the 48-byte limit",
       sim::uniform_schema(ParameterKind::Text, 3),
       {{0, 1, Bytes(20, 'a')}, {0, 2, Bytes(19, 'b')}, {0, 3, Bytes(1, 'c')}},
       {{0, {1}}, {0, {2, 3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.schema);
    const auto start = describe().state.revision;
    auto snapshot = write_values(*session, c.edits, start);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    const auto writes = of(device->requests(), ManagementCommand::WriteValues);
    ASSERT_EQ(writes.size(), c.reports.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].target, c.reports[i].first);
      EXPECT_EQ(u32_at(writes[i].payload, 0), start + i);  // each based on the last answer
      const auto& ids = c.reports[i].second;
      ASSERT_EQ(writes[i].payload[4], ids.size());
      // Walks the entries after the 4-byte revision and the count. Each step skips a 4-byte entry
      // header and the value length found in its last byte; ending exactly at the payload's size
      // proves there are no stray bytes.
      std::size_t pos = 5;
      for (auto id : ids) {
        EXPECT_EQ(writes[i].payload[pos], id);
        pos += 4 + writes[i].payload[pos + 3];
      }
      EXPECT_EQ(pos, writes[i].payload.size());
    }
    for (const auto& e : c.edits) EXPECT_EQ(device->value(e.resource, e.parameter), e.value);
    EXPECT_EQ(snapshot->state.revision, start + c.reports.size());
  }
}

TEST_F(Management, WriteRefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<ValueEdit> edits;
    std::string error;
  };
  // The whole list is checked before the first report goes out. In the second row the valid edit
  // of parameter 2 is not sent either, because the one after it is read-only.
  const Case cases[] = {
      {"no edits", {}, "No edited parameters"},
      {"read-only after a valid edit", {{0, 2, {3}}, {0, 4, {1, 0, 0, 0}}}, "Uptime is read-only"},
      {"unknown parameter", {{0, 9, {1}}}, "Parameter is no longer available"},
      {"unknown resource", {{5, 1, {1}}}, "Parameter is no longer available"},
      {"out of range", {{0, 2, {17}}}, "MIDI channel is outside its range"},
      {"off its step", {{0, 5, {105, 0}}}, "Sensitivity is not on a valid step"},
      {"wrong size", {{2, 1, {1, 0}}}, "Base colour has the wrong size"},
      {"text too long", {{0, 3, Bytes(17, 'x')}}, "Name is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(sim::sample_schema());
    describe();
    // Passes the device's current revision, so a refusal cannot come from a stale one.
    EXPECT_EQ(error_of(write_values(*session, c.edits, device->state().revision)), c.error);
    EXPECT_EQ(device->exchanges(), 0u);
  }
}

TEST_F(Management, WritesOfUnknownKindsAreRefused) {
  auto schema = sim::uniform_schema(ParameterKind::U8, 1);
  auto odd = sim::sim_parameter(2, static_cast<ParameterKind>(12), {1});
  odd.default_value = {};
  odd.name = "Odd";
  schema.resources[0].parameters.push_back(odd);
  use(schema);
  describe();
  EXPECT_EQ(error_of(write_values(*session, {{0, 2, {1}}}, 1)), "Odd is read-only");
}

TEST_F(Management, WriteWithoutHandshakeIsNotConnected) {
  // Fills in the resources by hand so the edit can be looked up and passes its checks; what is
  // left to refuse is the missing handshake.
  session->resources = sim::sample_schema().resources;
  EXPECT_EQ(error_of(write_values(*session, {{0, 2, {3}}}, 1)), "Not connected");
  EXPECT_EQ(device->exchanges(), 0u);
}

TEST_F(Management, AFailedReportLeavesTheEarlierOnesApplied) {
  // A batch limit of 1 turns the three edits into three reports, so the middle one can fail alone.
  use(sim::uniform_schema(ParameterKind::U8, 3, 1));
  const auto start = describe().state.revision;
  faults([](SimFaults& f) {
    f.tamper = on(
        ManagementCommand::WriteValues,
        [](Report& r) {
          set16(r, 10, 0x0107);
          set_payload(r, {4, 0, 0, 0, 2, 0});
        },
        2);
  });
  auto written = write_values(*session, {{0, 1, {7}}, {0, 2, {8}}, {0, 3, {9}}}, start);
  EXPECT_EQ(error_of(written),
            "Setting is outside its allowed range (code 0107, revision 4, parameter 2)");
  // The third report is not sent after the second fails, and the first is not rolled back.
  // Parameter 2 is left unchecked because the hook rewrites only the answer, so the device may
  // have taken that value.
  EXPECT_EQ(device->count(ManagementCommand::WriteValues), 2u);
  EXPECT_EQ(device->value(0, 1), Bytes{7});
  EXPECT_EQ(device->value(0, 3), Bytes{0});
  // The caller reads the device again and sees what was applied.
  faults([](SimFaults& f) { f.tamper = nullptr; });
  auto snapshot = read_snapshot(*session);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->resources[0].parameters[0].value, Bytes{7});
}

TEST_F(Management, ApplyAnswerForm) {
  struct Case {
    std::function<void(Bytes&)> edit;
    bool ok;
  };
  // The answer to a write has a fixed length, and its flag at offset 4 must be 0 or 1, as in a
  // settings status.
  const Case cases[] = {
      {[](Bytes& p) { p.pop_back(); }, false},
      {[](Bytes& p) { p.push_back(0); }, false},
      {[](Bytes& p) { p[4] = 2; }, false},
      {[](Bytes& p) { p[4] = 0; }, true},
  };
  for (const auto& c : cases) {
    use(sim::sample_schema());
    const auto start = describe().state.revision;
    faults(
        [&](SimFaults& f) { f.tamper = on(ManagementCommand::WriteValues, payload_edit(c.edit)); });
    auto written = write_values(*session, {{0, 2, {4}}}, start);
    EXPECT_EQ(c.ok ? std::string("(success)") : "Invalid apply response", error_of(written));
  }
}

// --- Save and identify ---

TEST_F(Management, SaveStoresTheLiveSettings) {
  const auto start = describe().state.revision;
  auto written = write_values(*session, {{0, 2, {4}}}, start);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->state.dirty);
  device->clear_requests();
  auto saved = save_settings(*session, written->state.revision);
  ASSERT_TRUE(saved) << saved.error().display();
  // Saving does not raise the live revision; the saved one catches up with it and the unsaved flag
  // clears.
  EXPECT_EQ(saved->state, (SettingsState{start + 1, start + 1, false}));
  const auto saves = of(device->requests(), ManagementCommand::SaveSettings);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].payload, (Bytes{static_cast<std::uint8_t>(start + 1), 0, 0, 0}));

  // A save names the revision the caller has seen. The old one is refused, so settings that
  // changed meanwhile are not stored unseen; the message carries the current revision and
  // parameter 0.
  EXPECT_EQ(error_of(save_settings(*session, start)),
            device_error_message({ERROR_STALE_REVISION, start + 1, 0}));
}

TEST_F(Management, SaveWaitsTenSeconds) {
  describe();
  faults([](SimFaults& f) { f.never_answer = true; });
  const auto start = clock.now();
  EXPECT_EQ(error_of(save_settings(*session, 1)), RESPONSE_TIMED_OUT);
  // Saving has its own limit of 10 s, against 2 s for a status read. The upper bound allows one
  // more 40 ms polling interval past the limit.
  EXPECT_GT(clock.now() - start, std::chrono::seconds(10));
  EXPECT_LE(clock.now() - start, std::chrono::milliseconds(10040));
}

TEST_F(Management, SaveRefusals) {
  describe();
  faults([](SimFaults& f) {
    // The save answer goes through the same form check as a status: a flag of 3 is neither 0 nor
    // 1.
    f.tamper = on(ManagementCommand::SaveSettings, payload_edit([](Bytes& p) { p[8] = 3; }));
  });
  EXPECT_EQ(error_of(save_settings(*session, 1)), "Invalid device state");

  auto schema = sim::sample_schema();
  schema.identity.capabilities &= ~CAP_EXPLICIT_SAVE;
  use(schema);
  describe();
  EXPECT_EQ(error_of(save_settings(*session, 1)), "Device does not support explicit saving");
  EXPECT_EQ(device->exchanges(), 0u);
  // A second session on the same device that has not read a description. It knows no capabilities
  // yet, so saving is refused with the same text as for a device that lacks the feature.
  ManagementSession undescribed(device->connect(), clock);
  EXPECT_EQ(error_of(save_settings(undescribed, 1)), "Device does not support explicit saving");
}

TEST_F(Management, IdentifyDurations) {
  // The accepted range is 1 to 10000 ms, tested at both ends and one step outside each.
  const std::pair<std::uint16_t, std::string> cases[] = {
      {1, ""},
      {3000, ""},
      {10000, ""},
      {0, "Invalid identify duration"},
      {10001, "Invalid identify duration"},
  };
  describe();
  for (const auto& [ms, error] : cases) {
    SCOPED_TRACE(ms);
    device->set_identify_ms(ms);
    auto duration = identify_led(*session);
    if (error.empty()) {
      EXPECT_EQ(*duration, ms);
    } else {
      EXPECT_EQ(error_of(duration), error);
    }
  }
  faults([](SimFaults& f) {
    f.tamper = on(ManagementCommand::IdentifyLed, payload_edit([](Bytes& p) { p.push_back(0); }));
  });
  EXPECT_EQ(error_of(identify_led(*session)), "Invalid identify response");

  auto schema = sim::sample_schema();
  schema.identity.capabilities &= ~CAP_LED_IDENTIFY;
  use(schema);
  describe();
  EXPECT_EQ(error_of(identify_led(*session)),
            "Update device firmware to enable LED identification");
  EXPECT_EQ(device->exchanges(), 0u);
}

// --- The backend interface ---

TEST_F(Management, BackendOperationsMapToTheSession) {
  const auto first = describe();
  // Calls go through the base interface from here on. A legacy save is refused without contacting
  // the device, and the read must equal the first snapshot, which shows that identifying and
  // asking for the status change no settings.
  DeviceBackend& backend = *session;
  EXPECT_EQ(error_of(backend.legacy_save({{0, 2, {3}}}, 1)),
            "This connection does not support legacy serial Save");
  EXPECT_EQ(device->exchanges(), 0u);
  EXPECT_EQ(*backend.identify(), 3000);
  EXPECT_EQ(*backend.status(), device->state());
  EXPECT_EQ(*backend.read(), first);
  auto written = backend.write({{1, 2, {1}}}, first.state.revision);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->resources[1].parameters[1].value, Bytes{1});
  auto saved = backend.save(written->state.revision);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->state.dirty);
  EXPECT_EQ(device->count(ManagementCommand::IdentifyLed), 1u);
  EXPECT_EQ(device->count(ManagementCommand::WriteValues), 1u);
  EXPECT_EQ(device->count(ManagementCommand::SaveSettings), 1u);
}

TEST_F(Management, FailuresNeverLeakTheHandle) {
  describe();
  // Each operation fails on the unplugged device, yet the session keeps its one handle open. It is
  // released when the session is destroyed, not by an error, so callers must drop the session to
  // let go of the device.
  faults([](SimFaults& f) { f.unplugged = true; });
  EXPECT_FALSE(read_snapshot(*session));
  EXPECT_FALSE(write_values(*session, {{0, 2, {3}}}, 1));
  EXPECT_FALSE(identify_led(*session));
  EXPECT_EQ(device->open_handles(), 1);
  session.reset();
  EXPECT_EQ(device->open_handles(), 0);
}

}  // namespace
}  // namespace vexa
