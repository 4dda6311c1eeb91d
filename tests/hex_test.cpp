/*
 * Checks the path from Intel HEX text to a padded flash image, the reading of such files from
 * disk, and the parsing and ordering of firmware version numbers. The helpers at the top build
 * records with correct checksums, so a test can bend one detail of a valid text and see which rule
 * refuses it. The table and random tests feed text to the parser from memory, while the file tests
 * write it to a directory of their own and go through the size-limited reader or the local-file
 * loader. Expected error texts are spelled out, so rewording a message in the firmware code fails
 * here too.
 */
#include "firmware/hex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fifo.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using ByteList = std::vector<std::uint8_t>;

// One record with its checksum, in upper case.
std::string record(std::uint8_t type, std::uint16_t address, const ByteList& data) {
  // The count field is one byte, so data may hold at most 255 bytes; a longer list would get a
  // count that does not match. The address goes high byte first.
  ByteList bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address & 0xFF), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (const auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  // The checksum is the two's complement of the sum, so all bytes of a record add up to 0 modulo
  // 256. For RESET: 02 + 00 + 00 + 00 + 0C + 94 = A2, and the checksum is 5E, which gives
  // ":020000000C945E".
  bytes.push_back(static_cast<std::uint8_t>(-sum));
  std::string line = ":";
  char pair[3];
  for (const auto b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    line += pair;
  }
  return line;
}

std::string data(std::uint16_t address, const ByteList& bytes) { return record(0, address, bytes); }
const std::string END = record(1, 0, {});
// The smallest valid firmware: a reset vector and the end.
const std::string RESET = data(0, {0x0C, 0x94});

// Passes the size along instead of relying on a terminator, so NUL bytes in the random texts reach
// the parser as well. The span only views the text, which must outlive the call.
Result<ByteList> parse(const std::string& text) {
  return parse_intel_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Flash reads 0xFF where nothing was written, so gaps and padding are expected to hold that value.
ByteList erased_image(std::size_t size) { return ByteList(size, 0xFF); }

// Describes a text that must parse. The size is that of the whole padded image, and each expected
// range must lie inside it, because the copy into the wanted image is unchecked.
struct ImageCase {
  const char* name;
  std::string text;
  std::size_t size;
  std::vector<std::pair<std::size_t, ByteList>> expected;  // bytes at addresses; the rest 0xFF
};

// Image sizes are the end of the highest data rounded up to blocks of 128 bytes. Three bytes at
// 0x7E end at 129 and need 256; one byte at 0x200 ends at 513 and needs 640. A segment base of
// 0x0100 counts in units of 16, so data at 0x10 lands at 0x1000 + 0x10 = 0x1010, and the image
// takes 4096 + 128 bytes.
TEST(IntelHex, ReadsImagesWithGapsFilledAndPaddedToBlocks) {
  const std::string two = RESET + "\n" + END + "\n";
  const std::vector<ImageCase> cases{
      {"two bytes give one block", two, 128, {{0, {0x0C, 0x94}}}},
      {"no final line feed", RESET + "\n" + END, 128, {{0, {0x0C, 0x94}}}},
      {"windows line endings, blank lines, spaces",
       "\r\n  " + RESET + " \t\r\n\r\n\t" + END + "  \r\n\r\n",
       128,
       {{0, {0x0C, 0x94}}}},
      {"unicode white space around records",
       "\xC2\xA0" + RESET + "\xE3\x80\x80\n\xE2\x80\xA8" + END,
       128,
       {{0, {0x0C, 0x94}}}},
      {"lower-case digits", ":020000000c945e\n:00000001ff\n", 128, {{0, {0x0C, 0x94}}}},
      {"one byte past a block adds a block",
       RESET + "\n" + data(0x7E, {1, 2, 3}) + "\n" + END,
       256,
       {{0, {0x0C, 0x94}}, {0x7E, {1, 2, 3}}}},
      {"a gap stays erased",
       RESET + "\n" + data(0x200, {0xAA}) + "\n" + END,
       640,
       {{0, {0x0C, 0x94}}, {0x200, {0xAA}}}},
      {"records in any order",
       data(0x80, {5}) + "\n" + RESET + "\n" + END,
       256,
       {{0, {0x0C, 0x94}}, {0x80, {5}}}},
      {"data up to the bootloader",
       RESET + "\n" + data(0x6FF0, ByteList(16, 0x11)) + "\n" + END,
       28672,
       {{0, {0x0C, 0x94}}, {0x6FF0, ByteList(16, 0x11)}}},
      {"extended segment address",
       RESET + "\n" + record(2, 0, {0x01, 0x00}) + "\n" + data(0x10, {7}) + "\n" + END,
       4096 + 128,
       {{0, {0x0C, 0x94}}, {0x1010, {7}}}},
      {"extended linear address zero",
       record(4, 0, {0, 0}) + "\n" + RESET + "\n" + END,
       128,
       {{0, {0x0C, 0x94}}}},
      {"reset vector with one erased byte",
       data(0, {0xFF, 0x94}) + "\n" + END,
       128,
       {{0, {0xFF, 0x94}}}},
  };
  for (const auto& c : cases) {
    const auto image = parse(c.text);
    // Stops the test before the failed result is dereferenced, and names the case with the
    // parser's reason.
    ASSERT_TRUE(image) << c.name << ": " << image.error().display();
    // Starting from an all-0xFF image makes the comparison cover the gaps and the padding too, not
    // just the bytes the records set.
    ByteList want = erased_image(c.size);
    for (const auto& [at, bytes] : c.expected)
      std::copy(bytes.begin(), bytes.end(), want.begin() + at);
    EXPECT_EQ(*image, want) << c.name;
  }
}

// Describes a text that must be refused, with the complete message shown for it.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* error;
};

// Most cases put one bad record after a valid reset record, so record numbers start at 2 there,
// and blank lines count as well. Digits are read as byte pairs after the colon: a two-byte
// character filling a pair is merely not a digit, while one split across pairs is an incomplete
// sequence. The limit is exact: 16 bytes at 0x6FF0 end at 0x7000 = 28672 and pass in the test
// above, 17 do not. Overlap is refused even when the bytes agree, as with 0x94 at address 1.
TEST(IntelHex, RefusesWhatIsNotAnApplicationImage) {
  const std::string start = RESET + "\n";
  const std::vector<ErrorCase> cases{
      {"not UTF-8", start + "\xFF\n" + END, "Firmware is not ASCII Intel HEX"},
      {"byte-order mark", "\xEF\xBB\xBF" + start + END, "Malformed HEX record 1"},
      {"blank lines count", "\n\r\n  \n:0000", "Malformed HEX record 4"},
      {"no colon", start + "0" + END.substr(1), "Malformed HEX record 2"},
      {"even length", start + END + "0", "Malformed HEX record 2"},
      {"too short", start + ":0000001", "Malformed HEX record 2"},
      {"not a digit", start + ":0G000001FF", "invalid digit found in string"},
      {"a sign is not a digit", start + ":+F000001FF", "invalid digit found in string"},
      {"a whole two-byte character",
       start + ":\xC3\xA9"
               "000001FF",
       "invalid digit found in string"},
      {"half a two-byte character",
       start + ":0\xC3\xA9"
               "00001FF",
       "incomplete utf-8 byte sequence from index 1"},
      {"the head of a three-byte character",
       start + ":\xE2\x82\xAC"
               "000001FF0",
       "incomplete utf-8 byte sequence from index 0"},
      {"count longer than the data", start + ":0300000001F9\n" + END, "HEX record length mismatch"},
      {"count shorter than the data", start + ":0100000001020300\n" + END,
       "HEX record length mismatch"},
      {"checksum", "\n" + start + ":0200800001027C\n" + END, "HEX checksum mismatch at line 3"},
      {"empty data record", start + data(0x10, {}) + "\n" + END, "Empty HEX data record"},
      {"one byte into the bootloader", start + data(0x6FF0, ByteList(17, 0)) + "\n" + END,
       "Firmware enters the bootloader area (application limit is 28672 bytes)"},
      {"a linear base past the area", record(4, 0, {0, 1}) + "\n" + start + END,
       "Firmware enters the bootloader area (application limit is 28672 bytes)"},
      {"the highest segment base", record(2, 0, {0xFF, 0xFF}) + "\n" + start + END,
       "Firmware enters the bootloader area (application limit is 28672 bytes)"},
      {"overlap with equal bytes", start + data(1, {0x94}) + "\n" + END,
       "Overlapping HEX data records"},
      {"end with data", start + record(1, 0, {0}), "Malformed HEX EOF"},
      {"end with an address", start + record(1, 0x10, {}), "Malformed HEX EOF"},
      {"extended address of one byte", record(4, 0, {0}) + "\n" + start + END,
       "Malformed extended HEX address"},
      {"extended address with an address", record(2, 4, {0, 0}) + "\n" + start + END,
       "Malformed extended HEX address"},
      {"start segment address", start + record(3, 0, {0, 0, 0, 0}) + "\n" + END,
       "Unsupported HEX record type 3"},
      {"start linear address", start + record(5, 0, {0, 0, 0, 0}) + "\n" + END,
       "Unsupported HEX record type 5"},
      {"unknown type", start + record(0x80, 0, {}) + "\n" + END, "Unsupported HEX record type 128"},
      {"a record after the end", start + END + "\n" + data(0x80, {1}),
       "Data after HEX end-of-file record"},
      {"garbage after the end", start + END + "\n\n  junk", "Data after HEX end-of-file record"},
      {"no end", start, "HEX requires EOF and a reset vector at address zero"},
      {"empty text", "", "HEX requires EOF and a reset vector at address zero"},
      {"only the first reset byte", data(0, {0x0C}) + "\n" + END,
       "HEX requires EOF and a reset vector at address zero"},
      {"no reset vector", data(2, {1, 2}) + "\n" + END,
       "HEX requires EOF and a reset vector at address zero"},
      {"erased reset vector", data(0, {0xFF, 0xFF, 1}) + "\n" + END,
       "Firmware reset vector is empty"},
  };
  for (const auto& c : cases) {
    const auto image = parse(c.text);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().display(), c.error) << c.name;
  }
}

// Only white space may follow the end record; the refused cases above show that a further record
// or stray text is an error.
TEST(IntelHex, BlankLinesAfterTheEndAreFine) {
  EXPECT_TRUE(parse(RESET + "\n" + END + "\n\n \r\n\t\n"));
}

// Every input ends in an image or an error: no crash, no throw, nothing
// outside the application area.
void check(const std::string& text) {
  // A failing ASSERT in here leaves only this helper, so the calling loop goes on with its next
  // text.
  const auto image = parse(text);
  if (image) {
    // An accepted image has at least one block, since the reset vector at address zero is
    // required, and it consists of whole blocks that end before the bootloader.
    ASSERT_GE(image->size(), FLASH_BLOCK_SIZE);
    ASSERT_LE(image->size(), APPLICATION_SIZE);
    ASSERT_EQ(image->size() % FLASH_BLOCK_SIZE, 0u);
  } else {
    ASSERT_FALSE(image.error().message().empty());
  }
}

// Works in two stages: first a valid text is damaged by random edits, then texts are built from
// records whose checksums are right but whose contents are random.
TEST(IntelHex, SurvivesArbitraryInput) {
  std::string base;
  for (int i = 0; i < 8; ++i) {
    ByteList bytes(16);
    // Each byte equals its own address, so the eight records fill 0 to 127 without a gap or an
    // overlap.
    for (int k = 0; k < 16; ++k) bytes[k] = static_cast<std::uint8_t>(i * 16 + k);
    base += data(static_cast<std::uint16_t>(i * 16), bytes) + "\r\n";
  }
  // The two base records move no data, since none follows them; they are there for the edits to
  // damage or copy. The unedited text is valid.
  base += record(4, 0, {0, 0}) + "\n" + record(2, 0, {0, 0x10}) + "\n" + END + "\n";
  const std::string alphabet = ":0123456789ABCDEFabcdef\r\n \x00\xFF\xC3\xA9\xEF\xBB\xBF";

  // The fixed seed lets a failing round come up again when the same build is run again.
  std::mt19937 random(1234);
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 6);
    // The check for an empty text guards the modulo by text.size() below, which would otherwise
    // divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          // Removes 1 to 40 characters; erase stops at the end of the text by itself, and the
          // position is always inside it.
          text.erase(at, 1 + random() % 40);
          break;
        default:
          // Copies up to 59 characters of the text to another place, which can repeat whole
          // records or splice two of them together.
          text.insert(at, text.substr(random() % text.size(), random() % 60));
          break;
      }
    }
    // Every tenth round drops the edited text in favour of 0 to 199 bytes of pure noise.
    if (round % 10 == 0) {
      text.resize(random() % 200);
      for (auto& ch : text) ch = static_cast<char>(random());
    }
    check(text);
  }
  // Well-formed records with random types, addresses and bases get past the
  // checksums into the address handling.
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) {
      // Six records in seven are plain data. The others draw a type from 0 to 6, which takes in
      // the end record, both extended addresses and types the parser does not support.
      const auto type = static_cast<std::uint8_t>(random() % 7 == 0 ? random() % 7 : 0);
      // Extended address records get 0 to 2 bytes, so the one valid length, 2, comes up often.
      // Other records get 0 to 39, which includes the forbidden empty data record.
      ByteList bytes(random() % (type == 2 || type == 4 ? 3 : 40));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      // Two addresses in three fall below 64, so that records often overlap or cover the reset
      // vector; the rest spread over all 16 bits.
      const auto address = static_cast<std::uint16_t>(random() % 3 == 0 ? random() : random() % 64);
      text += record(type, address, bytes) + (random() % 2 ? "\r\n" : "\n");
    }
    // One text in four gets no final end record, unless a random one was drawn.
    if (random() % 4) text += END;
    check(text);
  }
}

// The records are the same as in LoadsLocalHexFilesByTheirExtension and give the same image, but
// the line breaks differ, and so do the two expected fingerprints. Hashing the image instead would
// make them equal.
TEST(PrepareFirmware, FingerprintsTheTextAsReadNotTheImage) {
  const std::string text = "\r\n" + RESET + "\r\n" + END + "\r\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  const auto firmware = prepare_firmware("knob.hex", bytes, "Quendrel · 1.4.0");
  ASSERT_TRUE(firmware) << firmware.error().display();
  EXPECT_EQ(firmware->name, "knob.hex");
  EXPECT_EQ(firmware->label, "Quendrel · 1.4.0");
  EXPECT_EQ(firmware->image.size(), 128u);
  EXPECT_EQ(firmware->sha256, "bc6e4cbcc2c6aedc224a4276b431ea5afc1d738dd91ca1db430f326ff1bdec6f");

  // Without its end record the text must fail with the parser's own error, passed on unchanged.
  const std::string broken = RESET + "\n";
  const auto refused = prepare_firmware(
      "knob.hex", std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()),
      "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error("HEX requires EOF and a reset vector at address zero"));
}

// Gives each test a directory of its own, so that files, pipes and sockets of one test cannot meet
// those of another.
class FirmwareFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep apart test processes that run at the same
    // time.
    dir_ = std::filesystem::temp_directory_path() /
           ("vexa_hex_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path of the new file. The stream is a temporary that closes at the end of its
  // statement, so the content is on file before a reader gets the path.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  std::filesystem::path dir_;
};

// The limit is inclusive: a file of exactly HEX_FILE_LIMIT bytes is read whole, and one more byte
// turns it into an error rather than a shortened result.
TEST_F(FirmwareFiles, ReadsUpToTheLimitAndNoMore) {
  const std::string exact = write("exact.hex", std::string(HEX_FILE_LIMIT, 'x'));
  const auto bytes = read_file_limited(exact, HEX_FILE_LIMIT);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), HEX_FILE_LIMIT);

  const std::string over = write("over.hex", std::string(HEX_FILE_LIMIT + 1, 'x'));
  EXPECT_EQ(read_file_limited(over, HEX_FILE_LIMIT).error(),
            Error("Release file exceeds its size limit"));
  // An empty file is a successful read of no bytes; refusing empty content is left to the parser.
  EXPECT_TRUE(read_file_limited(write("empty.json", ""), 16384));
}

TEST_F(FirmwareFiles, ReadFailuresCarryTheSystemsReason) {
  const std::string missing = (dir_ / "missing.hex").string();
  EXPECT_EQ(read_file_limited(missing, 10).error().display(),
            "Cannot read " + missing + ": No such file or directory");
  const std::string locked = write("locked.hex", "x");
  ::chmod(locked.c_str(), 0);
  if (::access(locked.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(read_file_limited(locked, 10).error().display(),
              "Cannot read " + locked + ": Permission denied");
  }
  // A regular file that opens but cannot be read: this process's memory
  // from address 0, which is never mapped.
  EXPECT_EQ(read_file_limited("/proc/self/mem", 10).error().display(),
            "Cannot read /proc/self/mem: " + std::string(std::strerror(EIO)));
  // Opened by its C string, this path would name "plain" instead.
  const std::string with_nul = write("plain", "x") + std::string(1, '\0') + ".hex";
  // A reader that stopped at the NUL would open "plain" and succeed, as its single byte is well
  // within the limit of 10.
  const auto refused = read_file_limited(with_nul, 10);
  ASSERT_FALSE(refused);
  // The chain lists the outer message first and its cause second; display() joins such a pair with
  // a colon.
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"Cannot read " + with_nul,
                                                               "The path holds a NUL character"}));
}

// A path that turns into a pipe or a device between the reader's look at it
// and its open is never opened as one: what is checked is what is opened.
TEST_F(FirmwareFiles, APathSwappedForAPipeIsNeverOpened) {
  const std::string path = write("swapped.hex", "x");
  const auto other = dir_ / "other";
  test::make_fifo(other);
  // The pipe under a name of its own, which the swaps leave alone.
  const auto pipe = dir_ / "pipe";
  // A hard link is a second name for the same pipe, so opening the pipe through either swapped
  // name is an open of this one too.
  ASSERT_EQ(::link(other.c_str(), pipe.c_str()), 0);
  int regular = 0, refused = 0;
  const bool opened = test::opened_for_reading(pipe, [&] {
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names in one step, so the path exists at every moment. A read
    // therefore finds either the regular file or the pipe, and "No such file" is never a valid
    // outcome.
    std::thread swapper([&] {
      while (!stop) ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    for (auto end = std::chrono::steady_clock::now() + 300ms;
         std::chrono::steady_clock::now() < end;) {
      const auto read = read_file_limited(path, 10);
      ++(read ? regular : refused);
      if (!read) {
        EXPECT_EQ(read.error().display(),
                  "Cannot read " + path + ": Not a regular file (named pipe)");
      }
    }
    // The flag must be set before the join, which would otherwise wait for ever. The join must
    // come before the lambda returns, because the thread uses the flag by reference.
    stop = true;
    swapper.join();
  });
  EXPECT_FALSE(opened) << regular << " reads, " << refused << " refusals";
  // Both counts must be above zero, or the reads met only one of the two files and the test has
  // shown nothing about the swap.
  EXPECT_GT(regular, 0);
  EXPECT_GT(refused, 0);
}

// Nothing but a regular file is read: a pipe would block the open or the
// read for ever, a device may never end, and a folder or socket is no file.
TEST_F(FirmwareFiles, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "pipe.hex").string();
  test::make_fifo(fifo);
  const std::string socket_path = (dir_ / "socket.hex").string();
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit into sun_path with its terminator, so that the bind creates the very file
  // the socket case reads.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "named pipe"},
      {dir_.string(), "directory"},
      {"/dev/zero", "character device"},
      {socket_path, "socket"},
  };
  for (const auto& c : cases) {
    // Stays empty until the reader returns, which tells a read that never ended from one that
    // ended in an error.
    std::optional<Result<std::vector<std::uint8_t>>> read;
    EXPECT_TRUE(test::ends_within(2000ms, fifo, [&] { read = read_file_limited(c.path, 16384); }))
        << c.path;
    ASSERT_TRUE(read && !*read) << c.path;
    EXPECT_EQ(read->error().display(),
              "Cannot read " + c.path + ": Not a regular file (" + c.kind + ")");
  }
  ::close(socket);

  // The local HEX file of the FIRMWARE TOOLS page goes through the same reader.
  std::optional<Result<PreparedFirmware>> loaded;
  // The pipe's name ends in .hex, so it passes the extension check and the refusal must come from
  // the reader.
  EXPECT_TRUE(test::ends_within(2000ms, fifo, [&] { loaded = load_local_hex(fifo); }));
  ASSERT_TRUE(loaded && !*loaded);
  EXPECT_EQ(loaded->error().display(), "Cannot read " + fifo + ": Not a regular file (named pipe)");
}

// The extension counts in either case, and the name is kept as written, while the label carries
// the full path.
TEST_F(FirmwareFiles, LoadsLocalHexFilesByTheirExtension) {
  const std::string text = RESET + "\n" + END + "\n";
  const std::string path = write("firmware.HEX", text);
  const auto firmware = load_local_hex(path);
  ASSERT_TRUE(firmware) << firmware.error().display();
  EXPECT_EQ(firmware->name, "firmware.HEX");
  EXPECT_EQ(firmware->label, "Local file · " + path);
  EXPECT_EQ(firmware->sha256, "25fc89b42abfa1e6d22e661f22f0aba01d0ac0b2679dfd4c42fbf7b2807dfebe");
  EXPECT_EQ(firmware->image.size(), 128u);

  // All four files hold valid firmware, so only the name can be the reason for the refusal. A bare
  // ".hex" does not count as having the extension.
  for (const char* name : {"firmware.hex.txt", ".hex", "firmware", "firmware."}) {
    EXPECT_EQ(load_local_hex(write(name, text)).error(), Error("Select an Intel HEX firmware file"))
        << name;
  }
  // The content is nothing but blank lines, which the parser would refuse for its missing end
  // record; the size error shows that the limit is applied first.
  EXPECT_EQ(load_local_hex(write("big.hex", std::string(HEX_FILE_LIMIT + 1, '\n'))).error(),
            Error("Release file exceeds its size limit"));
  EXPECT_EQ(load_local_hex(write("bad.hex", RESET)).error(),
            Error("HEX requires EOF and a reset vector at address zero"));
  // message() gives only the outer text, without the system's reason that display() adds after the
  // colon.
  EXPECT_EQ(load_local_hex((dir_ / "gone.hex").string()).error().message(),
            "Cannot read " + (dir_ / "gone.hex").string());
}

// The file is opened by its raw bytes; only the name for display is converted, with the byte FF
// becoming U+FFFD.
TEST_F(FirmwareFiles, NamesThatAreNotUtf8AreShownWithReplacements) {
  const std::string path = write("fw\xFF.hex", RESET + "\n" + END);
  const auto firmware = load_local_hex(path);
  ASSERT_TRUE(firmware) << firmware.error().display();
  EXPECT_EQ(firmware->name, "fw\xEF\xBF\xBD.hex");
}

TEST(LossyUtf8, ReplacesEachBadSequenceOnce) {
  EXPECT_EQ(lossy_utf8("CATERIN"), "CATERIN");
  // FF and FE can never start a sequence, so each gets its own replacement. The literal is split
  // because a hex escape would otherwise take the following "b" as another digit.
  EXPECT_EQ(lossy_utf8("a\xFF\xFE"
                       "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence
  EXPECT_EQ(lossy_utf8("\xE2\x82"
                       "A"),
            "\xEF\xBF\xBD"
            "A");
  // After ED a second byte of A0 is not allowed, so no valid beginning spans two bytes and each of
  // the three is replaced alone.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(lossy_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(FirmwareVersion, ParsesAndNormalises) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> components;
  };
  const std::vector<Case> cases{
      {"1.2", {1, 2}},
      {"1.2.0", {1, 2}},
      {"1.0.0", {1, 0}},
      {"1.0.0.0", {1, 0}},
      {"0.0", {0, 0}},
      {"01.002", {1, 2}},
      {"1.2.0.1", {1, 2, 0, 1}},
      {"4294967295.0", {4294967295u, 0}},
      {"1.2.3.4.5.6.7.8.9.10.11.12.13.14", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const auto& c : cases) {
    const auto v = parse_firmware_version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->components, c.components) << c.text;
  }
  for (const char* bad : {"2", "", "1..2", "1.2.", ".1", "v1.2", "1.2a", "1.-2", "1. 2", "+1.2",
                          "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15"}) {
    EXPECT_EQ(parse_firmware_version(bad).error(), Error("Invalid firmware version")) << bad;
  }
  // 4294967296 is one more than 32 bits can hold. The form is right, so the error is about the
  // number and not the general one for a bad version.
  EXPECT_EQ(parse_firmware_version("1.4294967296").error(),
            Error("number too large to fit in target type"));
  // The value is limited, not the count of digits, so a long run of leading zeros is fine.
  EXPECT_EQ(parse_firmware_version("0000000000000000000000000001.2")->components,
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(FirmwareVersion, OrdersComponentByComponent) {
  // Dereferences without a check, so it may only be given texts that parse.
  auto v = [](const char* text) { return *parse_firmware_version(text); };
  EXPECT_EQ(v("1.2.0"), v("1.2"));
  // Components compare as numbers: 10 is above 9, although "1.10" sorts before "1.9" as text.
  EXPECT_GT(v("1.10"), v("1.9"));
  // When one version begins with all of the other, the longer one is greater; this relies on
  // trailing zeros having been dropped.
  EXPECT_GT(v("1.2.0.1"), v("1.2"));
  EXPECT_LT(v("1.2"), v("1.2.1"));
  EXPECT_LT(v("0.9.9"), v("1.0"));
  EXPECT_NE(v("1.3.9"), v("1.4.0"));
}

}  // namespace
}  // namespace vexa
