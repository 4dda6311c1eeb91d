/*
 * Tests the code that finds a Caterina bootloader and flashes an application image through it.
 * Many tests run against CaterinaSim, a simulated board behind a port path that is opened like a
 * real one, and compare its flash and its log of command letters. The byte exchange alone runs on
 * ScriptedPort, whose silent reads move a ManualClock. The Search fixture combines the two: real
 * ports, but manual time for the search, so the times and number of port listings can be checked
 * exactly.
 */
#include "firmware/avr109.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "firmware/hex.h"
#include "support/caterina_sim.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using ByteList = std::vector<std::uint8_t>;
using sim::CaterinaSim;

struct Report {
  std::string stage;
  float fraction;
};

class RecordingSink final : public ProgressSink {
 public:
  void report(std::string_view stage, float fraction) override {
    reports.push_back({std::string(stage), fraction});
  }
  std::vector<Report> reports;
};

// Real waits, except that each read gives up quickly so a run over a pty is
// fast; the command limit stays 3 s.
BootloaderOptions pty_options() {
  BootloaderOptions options;
  options.timings.read_timeout = 5ms;
  return options;
}

BootloaderPort open_bootloader(const CaterinaSim& board, const BootloaderOptions& options) {
  SerialSettings settings;
  settings.baud = BOOTLOADER_BAUD;
  settings.read_timeout = options.timings.read_timeout;
  auto serial = open_serial_port(board.port_path(), settings);
  EXPECT_TRUE(serial) << serial.error().display();
  return BootloaderPort(std::move(*serial), *options.clock, options.timings);
}

// What the application area should hold after flashing: the image, then 0xFF, the value of erased
// flash, up to APPLICATION_SIZE. A 128-byte image is followed by 28544 bytes of 0xFF.
ByteList padded(const ByteList& image) {
  ByteList area(image);
  area.resize(APPLICATION_SIZE, 0xFF);
  return area;
}

// The complete log of a successful run. All blocks are written before the first is read back, and
// the whole area is covered whatever the image size: with 224 blocks of 128 bytes the log has 4 +
// 448 + 448 + 2 = 902 letters.
std::string expected_commands() {
  std::string commands = "SsbP";
  for (std::size_t i = 0; i < FLASH_BLOCK_COUNT; ++i) commands += "AB";
  for (std::size_t i = 0; i < FLASH_BLOCK_COUNT; ++i) commands += "Ag";
  return commands + "LE";
}

TEST(FlashApplication, WritesAndVerifiesTheWholeAreaThenLeaves) {
  auto board = CaterinaSim::start();
  // Left-overs of an older application: blocks past the image are erased too.
  board->set_flash(0x1000, ByteList(300, 0x5A));
  board->set_flash(APPLICATION_SIZE, ByteList(16, 0x42));  // the bootloader's own code
  auto port = open_bootloader(*board, pty_options());
  ByteList image(128);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  RecordingSink sink;

  const auto flashed = flash_application(port, image, sink);
  ASSERT_TRUE(flashed) << flashed.error().display();
  EXPECT_EQ(board->application(), padded(image));
  EXPECT_EQ(board->flash()[APPLICATION_SIZE], 0x42);
  EXPECT_EQ(board->commands(), expected_commands());
  EXPECT_TRUE(board->exited());
  EXPECT_FALSE(board->in_programming_mode());

  // One report for each block in each of two passes. Writing moves the fraction from 0.15 to 0.55
  // and verifying from 0.55 to 0.95; after the first of 224 blocks done is 128 / 28672 = 0.00446,
  // so the first report is about 0.1518.
  ASSERT_EQ(sink.reports.size(), 2 * FLASH_BLOCK_COUNT);
  for (std::size_t i = 0; i < FLASH_BLOCK_COUNT; ++i) {
    const float done = static_cast<float>(128 * (i + 1)) / 28672.0f;
    EXPECT_EQ(sink.reports[i].stage, "Writing firmware");
    EXPECT_FLOAT_EQ(sink.reports[i].fraction, 0.15f + 0.4f * done);
    EXPECT_EQ(sink.reports[FLASH_BLOCK_COUNT + i].stage, "Verifying firmware");
    EXPECT_FLOAT_EQ(sink.reports[FLASH_BLOCK_COUNT + i].fraction, 0.55f + 0.4f * done);
  }
  EXPECT_FLOAT_EQ(sink.reports[FLASH_BLOCK_COUNT - 1].fraction, 0.55f);
  EXPECT_FLOAT_EQ(sink.reports.back().fraction, 0.95f);
}

TEST(FlashApplication, WritesAFullImageByteForByte) {
  auto board = CaterinaSim::start();
  auto port = open_bootloader(*board, pty_options());
  ByteList image(APPLICATION_SIZE);
  std::mt19937 random(7);
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  RecordingSink sink;
  const auto flashed = flash_application(port, image, sink);
  ASSERT_TRUE(flashed) << flashed.error().display();
  EXPECT_EQ(board->application(), image);
}

TEST(FlashApplication, RefusesImageSizesBeforeSendingAnything) {
  auto board = CaterinaSim::start();
  auto port = open_bootloader(*board, pty_options());
  RecordingSink sink;
  // Zero is empty, 200 is not a multiple of 128, and 28800 is a multiple (225 blocks) but one
  // block more than the area holds.
  for (const std::size_t size : {0u, 200u, 28800u, 28672u + 128u}) {
    const auto flashed = flash_application(port, ByteList(size, 0), sink);
    ASSERT_FALSE(flashed) << size;
    EXPECT_EQ(flashed.error(), Error("Invalid application image size")) << size;
  }
  // The line is still clean: the next exchange gets its own answer.
  const ByteList s{'S'};
  const auto identifier = bootloader_transact(port, s, 7, 3s);
  ASSERT_TRUE(identifier) << identifier.error().display();
  EXPECT_EQ(std::string(identifier->begin(), identifier->end()), "CATERIN");
  EXPECT_EQ(board->commands(), "S");
  EXPECT_TRUE(sink.reports.empty());
}

// The error is compared as a whole, but only the tail of the command log, because a run that
// reaches verification has logged hundreds of letters.
struct FaultCase {
  const char* name;
  CaterinaSim::Options board;
  const char* error;
  std::string commands_end;  // how the board's command log ends
};

TEST(FlashApplication, StopsAtTheFirstFailingStepAndStaysInTheBootloader) {
  auto with = [](auto change) {
    CaterinaSim::Options o;
    change(o);
    return o;
  };
  // The number in a rejection is the command letter in hex: P is 0x50, L is 0x4C. Identifier bytes
  // that are not valid UTF-8 are shown as U+FFFD, one for each bad byte. A verification error
  // names the start of the block, not the wrong byte: 0x3F80 + 127 is reported as 0x3F80. That
  // block lies far beyond the 256-byte image, so the padding is verified as well.
  const std::vector<FaultCase> cases{
      {"another bootloader", with([](auto& o) { o.identifier = "LUFACDC"; }),
       "Unsupported bootloader identifier: LUFACDC", "S"},
      {"an identifier that is not text", with([](auto& o) { o.identifier = "CAT\xFF\xFEIN"; }),
       "Unsupported bootloader identifier: CAT\xEF\xBF\xBD\xEF\xBF\xBDIN", "S"},
      {"another chip", with([](auto& o) {
         // These are the ATmega32U4's signature bytes in the order 1E 95 87, and the row expects
         // them to be refused: the order of the reply counts, not only its bytes.
         o.signature = {0x1E, 0x95, 0x87};
       }),
       "The bootloader is not an ATmega32U4", "Ss"},
      {"64-byte blocks", with([](auto& o) {
         // The reply is Y followed by the block size, high byte first: 0x0040 is 64, and 0x0080
         // would be 128.
         o.block_support = {'Y', 0x00, 0x40};
       }),
       "Bootloader does not support 128-byte blocks", "Ssb"},
      {"no block support", with([](auto& o) {
         o.block_support = {'N', 0x00, 0x80};
       }),
       "Bootloader does not support 128-byte blocks", "Ssb"},
      {"programming mode refused", with([](auto& o) { o.reject = 'P'; }),
       "Bootloader rejected command 50", "SsbP"},
      {"address refused", with([](auto& o) { o.reject = 'A'; }), "Bootloader rejected command 41",
       "SsbPA"},
      {"block write refused", with([](auto& o) { o.reject = 'B'; }),
       "Bootloader rejected command 42", "SsbPAB"},
      {"leaving refused", with([](auto& o) { o.reject = 'L'; }), "Bootloader rejected command 4C",
       "AgL"},
      {"exit refused", with([](auto& o) { o.reject = 'E'; }), "Bootloader rejected command 45",
       "AgLE"},
      {"first block reads back wrong", with([](auto& o) { o.corrupt_read_at = 0x0001; }),
       "Flash verification failed at address 0x0000; leave the device connected and retry", "ABAg"},
      {"a late block reads back wrong", with([](auto& o) { o.corrupt_read_at = 0x3F80 + 127; }),
       "Flash verification failed at address 0x3F80; leave the device connected and retry", "AgAg"},
      {"the line closes mid-reply", with([](auto& o) { o.hang_up_at = 'g'; }),
       "Bootloader connection closed", "ABAg"},
      {"the line closes mid-identifier", with([](auto& o) { o.hang_up_at = 'S'; }),
       "Bootloader connection closed", "S"},
  };
  for (const auto& c : cases) {
    auto board = CaterinaSim::start(c.board);
    auto port = open_bootloader(*board, pty_options());
    RecordingSink sink;
    const auto flashed = flash_application(port, ByteList(256, 0x11), sink);
    ASSERT_FALSE(flashed) << c.name;
    EXPECT_EQ(flashed.error().display(), c.error) << c.name;
    const std::string commands = board->commands();
    // The condition in the failure text keeps substr in range: for a log of 3 letters, size() - 12
    // would wrap round to a huge unsigned number and substr would throw.
    EXPECT_TRUE(commands.ends_with(c.commands_end))
        << c.name << ": ..." << commands.substr(commands.size() > 12 ? commands.size() - 12 : 0);
    // Rows that end in E have already sent the exit command, so they are left out. In all others
    // the board must still be in the bootloader, where a retry can reach it.
    if (c.commands_end.back() != 'E') {
      EXPECT_FALSE(board->exited()) << c.name;
    }
  }
}

TEST(FlashApplication, ASilentBootloaderTimesOutAtTheCommandLimit) {
  CaterinaSim::Options silent;
  silent.mute_at = 'P';
  auto board = CaterinaSim::start(silent);
  auto options = pty_options();
  // The board logs P but does not answer it. Reads give up after 5 ms, so it is the 150 ms command
  // limit, not a single read, that ends the run.
  options.timings.command_limit = 150ms;
  auto port = open_bootloader(*board, options);
  RecordingSink sink;
  const auto started = std::chrono::steady_clock::now();
  const auto flashed = flash_application(port, ByteList(128, 0), sink);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(flashed);
  EXPECT_EQ(flashed.error(), Error("Bootloader response timed out; reset and retry the update"));
  EXPECT_GE(took, 150ms);
  EXPECT_EQ(board->commands(), "SsbP");
}

// --- The exchange itself, on a scripted port ---

struct Silence {};  // a read that times out after the port's read limit
using Step = std::variant<ByteList, SerialReadFailure, Silence>;

// Answers reads from a script and records every write. Silent reads move a
// manual clock on by the read limit, as a real port's wait would.
class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(ManualClock& clock) : clock_(clock) {}

  // Plays one step per call. A scripted SerialReadFailure returns without moving the clock, even
  // TimedOut; only Silence and an empty script cost 100 ms. A caller that keeps reading past the
  // end of the script therefore reaches its time limit.
  SerialReadResult read(std::span<std::uint8_t> buffer) override {
    ++reads;
    if (script.empty()) return silence();
    Step step = std::move(script.front());
    script.pop_front();
    if (std::holds_alternative<Silence>(step)) return silence();
    if (auto* kind = std::get_if<SerialReadFailure>(&step)) {
      return std::unexpected(SerialReadError{*kind, Error("Input/output error")});
    }
    auto& bytes = std::get<ByteList>(step);
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    // Bytes beyond the caller's buffer go back to the front of the script: a six-byte step read
    // into four bytes leaves two for the next read.
    if (n < bytes.size()) script.push_front(ByteList(bytes.begin() + n, bytes.end()));
    return n;
  }
  Status write_all(std::span<const std::uint8_t> bytes) override {
    if (write_error) return fail(*write_error);
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status flush() override {
    if (flush_error) return fail(*flush_error);
    return {};
  }
  Status set_dtr(bool) override { return {}; }
  Status set_rts(bool) override { return {}; }
  Status set_read_timeout(std::chrono::milliseconds) override { return {}; }

  std::deque<Step> script;
  ByteList written;
  std::optional<Error> write_error;
  std::optional<Error> flush_error;
  int reads = 0;

 private:
  SerialReadResult silence() {
    clock_.advance(100ms);
    return std::unexpected(SerialReadError{SerialReadFailure::TimedOut, Error("timed out")});
  }
  ManualClock& clock_;
};

// serial_ points at the port that port_ owns, so a test can load the script and inspect the writes
// after handing the port over. clock_ is declared before port_ because members are destroyed in
// reverse order and ScriptedPort keeps a reference to the clock.
class Transact : public ::testing::Test {
 protected:
  Transact() {
    auto owned = std::make_unique<ScriptedPort>(clock_);
    serial_ = owned.get();
    port_.emplace(std::move(owned), clock_);
  }
  Result<ByteList> transact(const ByteList& command, std::size_t n) {
    return bootloader_transact(*port_, command, n, 3s);
  }

  ManualClock clock_;
  ScriptedPort* serial_;
  std::optional<BootloaderPort> port_;
};

TEST_F(Transact, GathersTheReplyAcrossReadsAndRetriesPassingFailures) {
  // The reply adds up as 1 + 2 + 4 bytes. With three in hand the read asks for the missing four,
  // so the last step is split. The four failures in between must neither end the exchange nor lose
  // the bytes already gathered.
  serial_->script = {ByteList{'C'},
                     SerialReadFailure::WouldBlock,
                     ByteList{'A', 'T'},
                     SerialReadFailure::Interrupted,
                     Silence{},
                     SerialReadFailure::TimedOut,
                     ByteList{'E', 'R', 'I', 'N', 'X', 'Y'}};
  const auto reply = transact({'S'}, 7);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "CATERIN");
  EXPECT_EQ(serial_->written, ByteList{'S'});
  // Only what was asked for is taken; the rest stays for the next command.
  ASSERT_EQ(serial_->script.size(), 1u);
  EXPECT_EQ(std::get<ByteList>(serial_->script.front()), (ByteList{'X', 'Y'}));
}

TEST_F(Transact, ASilentPortTimesOutAfterTheLimit) {
  const auto started = clock_.now();
  const auto reply = transact({'s'}, 3);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Error("Bootloader response timed out; reset and retry the update"));
  // Each silent read takes 100 ms of manual time, so the limit is met exactly after 30 reads; one
  // more or fewer would mean a shifted deadline check.
  EXPECT_EQ(clock_.now() - started, 3s);
  EXPECT_EQ(serial_->reads, 30);
}

// The cases share one port and follow the exchange: write, flush, read. Each planted error must be
// cleared before the next case, or the earlier step would fail first and hide the later one. A
// flush error is passed on as it is, while write and read errors gain a context.
TEST_F(Transact, FailuresSayWhereTheExchangeBroke) {
  serial_->write_error = Error("Serial port hung up");
  EXPECT_EQ(transact({'S'}, 7).error().display(),
            "Bootloader write failed; reset and retry the update: Serial port hung up");

  serial_->write_error.reset();
  serial_->flush_error = Error("Cannot drain serial output");
  EXPECT_EQ(transact({'S'}, 7).error(), Error("Cannot drain serial output"));

  serial_->flush_error.reset();
  serial_->script = {ByteList{'C', 'A'}, SerialReadFailure::HungUp};
  EXPECT_EQ(transact({'S'}, 7).error(), Error("Bootloader connection closed"));

  serial_->script = {SerialReadFailure::Failed};
  EXPECT_EQ(transact({'S'}, 7).error().display(), "Bootloader read failed: Input/output error");
}

TEST_F(Transact, CommandsWantCarriageReturn) {
  // 0x0D is a carriage return and means accepted; 0x3F is a question mark and counts as a refusal.
  serial_->script = {ByteList{0x0D}, ByteList{0x3F}, ByteList{0x0D}};
  EXPECT_TRUE(bootloader_command(*port_, ByteList{'P'}));
  EXPECT_EQ(bootloader_command(*port_, ByteList{'P'}).error(),
            Error("Bootloader rejected command 50"));
  // AVR109 addresses count 16-bit words, high byte first: word 0x37C0 is byte 0x6F80, or 28544,
  // the start of the last 128-byte block of the application area.
  EXPECT_TRUE(bootloader_command(*port_, ByteList{'A', 0x37, 0xC0}));
  EXPECT_EQ(serial_->written, (ByteList{'P', 'P', 'A', 0x37, 0xC0}));
}

// --- Finding the bootloader ---

struct OpenedPort {
  std::string path;
  SerialSettings settings;
};

// Opens real ports and remembers how each was asked for.
BootloaderPortOpener recording_opener(std::shared_ptr<std::vector<OpenedPort>> opened) {
  // The list is held by shared pointer because the opener is stored in the options and may be
  // copied; the test and each copy see the same records.
  return [opened](const std::string& path, const SerialSettings& settings) {
    opened->push_back({path, settings});
    return open_serial_port(path, settings);
  };
}

TEST(ProbeCaterina, AnswersWithTheOpenPortOnlyForCaterina) {
  auto board = CaterinaSim::start();
  auto opened = std::make_shared<std::vector<OpenedPort>>();
  BootloaderOptions options;  // the real timings
  options.open_port = recording_opener(opened);

  auto port = probe_caterina(board->port_path(), options);
  ASSERT_TRUE(port);
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(opened->front().settings.baud, 57600u);
  EXPECT_EQ(opened->front().settings.read_timeout, 100ms);
  EXPECT_EQ(board->commands(), "S");
  // The probe handed over the port it opened, still open and exclusive.
  EXPECT_FALSE(open_serial_port(board->port_path(), {}));
  RecordingSink sink;
  EXPECT_TRUE(flash_application(*port, ByteList(128, 0x22), sink));
}

TEST(ProbeCaterina, AnswersNothingAndClosesThePortOtherwise) {
  CaterinaSim::Options other;
  other.identifier = "AVRBOOT";
  auto stranger = CaterinaSim::start(other);
  EXPECT_FALSE(probe_caterina(stranger->port_path(), pty_options()));
  // Ports are opened exclusively, so this open succeeds only if the probe has let go of its own.
  EXPECT_TRUE(open_serial_port(stranger->port_path(), {}));  // closed again

  CaterinaSim::Options silent;
  silent.mute_at = 'S';
  auto quiet = CaterinaSim::start(silent);
  auto options = pty_options();
  options.timings.probe_limit = 50ms;
  EXPECT_FALSE(probe_caterina(quiet->port_path(), options));
  EXPECT_TRUE(open_serial_port(quiet->port_path(), {}));

  EXPECT_FALSE(probe_caterina("/nonexistent/ttyACM9", options));
  auto holder = open_serial_port(quiet->port_path(), {});  // another program has it
  ASSERT_TRUE(holder);
  EXPECT_FALSE(probe_caterina(quiet->port_path(), options));
}

// The application's port records are built from this socket, so a port with the same path and ids
// looks like the application, while one with product 0x0036 looks like another device.
const UsbSocket SOCKET{"usb:01230000", 0x1B4F, 0x9209};

// A registry whose listing is a function of the (manual) time since the
// search began.
class Search : public ::testing::Test {
 protected:
  using Listing = std::function<Result<std::vector<UsbSerialPort>>(Clock::duration)>;

  // Runs one search on the manual clock, so ten seconds of searching need no real waiting. Each
  // listing first notes its time since the start. The notes pile up over several calls, so a test
  // that counts a second search must clear listed_at_ before it.
  Result<FoundBootloader> wait(const UsbSerialPort& application, Listing listing) {
    BootloaderOptions options = pty_options();
    options.clock = &clock_;
    const auto start = clock_.now();
    options.list_ports = [this, start, listing] {
      listed_at_.push_back(clock_.now() - start);
      return listing(clock_.now() - start);
    };
    return wait_for_bootloader(SOCKET, application, options);
  }

  ManualClock clock_;
  std::vector<Clock::duration> listed_at_;
};

TEST_F(Search, LeavesTheApplicationsOwnPortAloneForTwoSeconds) {
  auto board = CaterinaSim::start();
  // The bootloader came up under the application's path and ids.
  const auto application = board->port_record(SOCKET.location, SOCKET.vendor, SOCKET.product);
  const auto found =
      wait(application, [&](auto) { return std::vector<UsbSerialPort>{application}; });
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->port, application);
  // Listings come every 100 ms from 0 to 2 s, both ends included, which makes 21. The single S
  // shows that the port was probed once, and so not at each listing before.
  EXPECT_EQ(listed_at_.back(), 2s);
  EXPECT_EQ(listed_at_.size(), 21u);
  EXPECT_EQ(board->count('S'), 1u);
}

TEST_F(Search, ProbesAtOnceOnceTheSocketWasEmpty) {
  auto board = CaterinaSim::start();
  const auto application = board->port_record(SOCKET.location, SOCKET.vendor, SOCKET.product);
  // Nothing is listed at 0, 100 and 200 ms. That gap shows that the application has gone, so when
  // the same path and ids return at 300 ms the two-second wait no longer applies.
  const auto found = wait(application, [&](Clock::duration t) {
    if (t < 300ms) return std::vector<UsbSerialPort>{};
    return std::vector<UsbSerialPort>{application};
  });
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(listed_at_.back(), 300ms);
  EXPECT_EQ(board->count('S'), 1u);
}

TEST_F(Search, ProbesAPortWithOtherIdsAtOnceAndHandsItOver) {
  auto application_board = CaterinaSim::start();  // never probed
  auto bootloader = CaterinaSim::start();
  const auto application =
      application_board->port_record(SOCKET.location, SOCKET.vendor, SOCKET.product);
  const auto record = bootloader->port_record(SOCKET.location, 0x1B4F, 0x0036);
  auto found = wait(application, [&](auto) {
    // Elsewhere on the bus: ignored.
    return std::vector<UsbSerialPort>{record, {"/dev/ttyACM7", "usb:01240000", 0x1B4F, 0x0036}};
  });
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->port, record);
  EXPECT_EQ(listed_at_.size(), 1u);
  EXPECT_EQ(application_board->commands(), "");

  RecordingSink sink;
  ByteList image(256, 0x33);
  ASSERT_TRUE(flash_application(found->connection, image, sink));
  EXPECT_EQ(bootloader->application(), padded(image));
}

TEST_F(Search, GivesUpAfterTenSeconds) {
  CaterinaSim::Options other;
  other.identifier = "NOTBOOT";
  auto stranger = CaterinaSim::start(other);
  const UsbSerialPort application{"/dev/ttyACM0", SOCKET.location, SOCKET.vendor, SOCKET.product};
  const char* message =
      "Caterina bootloader did not respond at the selected USB socket; reconnect or reset the "
      "device and retry";

  // The bootloader enumerated at another socket.
  auto missing = wait(application, [](auto) {
    return std::vector<UsbSerialPort>{{"/dev/ttyACM1", "usb:01400000", 0x1B4F, 0x0036}};
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error(message));
  // Listings at 0, 0.1 and so on up to 10 s make 101, so there is still a last look at the limit
  // itself.
  EXPECT_EQ(listed_at_.back(), 10s);
  EXPECT_EQ(listed_at_.size(), 101u);

  // Something else answers at the socket, every time it is asked.
  listed_at_.clear();
  auto wrong = wait(application, [&](auto) {
    return std::vector<UsbSerialPort>{stranger->port_record(SOCKET.location)};
  });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), Error(message));
  // A wrong answer does not rule the port out: it is probed again at each of the 101 listings.
  EXPECT_EQ(stranger->count('S'), 101u);
}

TEST_F(Search, ListingProblemsEndTheSearchAtOnce) {
  const UsbSerialPort application{"/dev/ttyACM0", SOCKET.location, SOCKET.vendor, SOCKET.product};
  // Both ports sit at the selected socket. Picking one could flash the wrong interface, so the
  // search stops at the first listing.
  auto two = wait(application, [](auto) {
    return std::vector<UsbSerialPort>{{"/dev/ttyACM0", SOCKET.location, 0x1B4F, 0x0036},
                                      {"/dev/ttyACM1", SOCKET.location, 0x1B4F, 0x0036}};
  });
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(),
            Error("Multiple serial interfaces match the selected USB socket; update stopped"));
  EXPECT_EQ(listed_at_.size(), 1u);

  auto broken = wait(application, [](auto) -> Result<std::vector<UsbSerialPort>> {
    return fail("Cannot list serial ports");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), Error("Cannot list serial ports"));
}

}  // namespace
}  // namespace vexa
