/*
 * Finds a Caterina bootloader at the board's USB socket and rewrites the whole application area of
 * the flash through it. The search polls the serial port list and probes each candidate; the probe
 * that succeeds hands over its open port, so the flashing code talks to the same connection.
 * Flashing then checks the chip's identity, enters programming mode, writes every block, reads
 * every block back and leaves. All traffic goes through one send-and-receive function that waits
 * for a reply of known length before the next command goes out.
 */
#include "firmware/avr109.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "firmware/hex.h"

namespace vexa {
namespace {

// Seven bytes, which is why both senders of 'S' ask for a 7-byte reply; change the length here and
// there together.
constexpr std::string_view CATERINA_IDENTIFIER = "CATERIN";
// 1E 95 87, sent lowest byte first.
constexpr std::array<std::uint8_t, 3> ATMEGA32U4_SIGNATURE{0x87, 0x95, 0x1E};
constexpr std::uint8_t ACKNOWLEDGE = 0x0D;
// Block commands carry a big-endian size and the memory type 'F' (flash).
constexpr std::array<std::uint8_t, 3> FLASH_BLOCK_HEADER{0x00, 0x80, 'F'};

// Borrows the text's memory, so the text must outlive the span. For a literal such as "S" the view
// leaves out the terminating NUL and exactly one byte is sent.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex_byte(std::uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", b);
  return text;
}

// At least four digits: block 3 starts at byte 384 and prints as 0x0180.
std::string hex_address(std::size_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04zX", a);
  return text;
}

Status set_address(BootloaderPort& port, std::size_t block) {
  // The protocol addresses flash in 16-bit words, so the byte offset is halved. The last block,
  // 223, starts at byte 28544, which is word 0x37C0 and goes out as 37 C0.
  const auto word = static_cast<std::uint16_t>(block * FLASH_BLOCK_SIZE / 2);
  const std::array<std::uint8_t, 3> command{'A', static_cast<std::uint8_t>(word >> 8),
                                            static_cast<std::uint8_t>(word & 0xFF)};
  return bootloader_command(port, command);
}

// Block `block` of the area as the image wants it: erased past its end.
std::span<const std::uint8_t> wanted_block(std::span<const std::uint8_t> image, std::size_t block,
                                           std::span<const std::uint8_t> erased) {
  const std::size_t at = block * FLASH_BLOCK_SIZE;
  // A 256-byte image supplies blocks 0 and 1; block 2 starts at 256 and gets the erased filler.
  // The subspan below relies on the image being a whole number of blocks, which flash_application
  // checks first.
  if (at >= image.size()) return erased;
  return image.subspan(at, FLASH_BLOCK_SIZE);
}

// Each pass fills 0.4 of the progress bar: writing runs from 0.15 to 0.55, where verifying takes
// over and runs to 0.95.
float pass_fraction(float start, std::size_t block) {
  const auto end = static_cast<float>(block * FLASH_BLOCK_SIZE + FLASH_BLOCK_SIZE);
  return start + 0.4f * end / static_cast<float>(APPLICATION_SIZE);
}

}  // namespace

Result<std::vector<std::uint8_t>> bootloader_transact(BootloaderPort& port,
                                                      std::span<const std::uint8_t> command,
                                                      std::size_t reply_length,
                                                      std::chrono::milliseconds limit) {
  SerialPort& serial = port.serial();
  if (auto written = serial.write_all(command); !written) {
    return fail(
        Error("Bootloader write failed; reset and retry the update").caused_by(written.error()));
  }
  VEXA_CHECK(serial.flush());

  // One deadline covers the whole reply, not each read. It is tested only between reads, so a call
  // can overrun by the length of one read.
  const auto deadline = port.clock().now() + limit;
  std::vector<std::uint8_t> reply(reply_length, 0);
  std::size_t received = 0;
  while (received < reply_length) {
    if (port.clock().now() >= deadline) {
      return fail("Bootloader response timed out; reset and retry the update");
    }
    // Only the unfilled tail is offered, so a reply that arrives in pieces is joined in order and
    // can never run past the requested length.
    auto read = serial.read(std::span(reply).subspan(received));
    if (read) {
      received += *read;
      continue;
    }
    // The first three kinds mean only that no byte has come yet. They go round the outer loop
    // again, leaving the deadline to decide when to give up.
    switch (read.error().kind) {
      case SerialReadFailure::TimedOut:
      case SerialReadFailure::WouldBlock:
      case SerialReadFailure::Interrupted:
        continue;
      case SerialReadFailure::HungUp:
        // The port's end of file: the board went away or reset.
        return fail("Bootloader connection closed");
      case SerialReadFailure::Failed:
        return fail(Error("Bootloader read failed").caused_by(read.error().error));
    }
  }
  return reply;
}

Status bootloader_command(BootloaderPort& port, std::span<const std::uint8_t> command) {
  VEXA_TRY(reply, bootloader_transact(port, command, 1, port.timings().command_limit));
  // Indexing is sound because a successful one-byte transaction returns exactly one byte.
  if (reply[0] != ACKNOWLEDGE) {
    // Quotes only the command letter: a refused block write shows 42, the code of 'B', and not its
    // data.
    return fail("Bootloader rejected command " + hex_byte(command.empty() ? 0 : command[0]));
  }
  return {};
}

Status flash_application(BootloaderPort& port, std::span<const std::uint8_t> image,
                         ProgressSink& sink) {
  // Tested before any byte is sent, so a bad image leaves the board untouched.
  if (image.empty() || image.size() > APPLICATION_SIZE || image.size() % FLASH_BLOCK_SIZE != 0) {
    return fail("Invalid application image size");
  }
  const auto limit = port.timings().command_limit;

  // The identifier, signature and block-size answers must all fit before 'P' enters programming
  // mode; until then nothing on the chip is changed.
  VEXA_TRY(identifier, bootloader_transact(port, bytes_of("S"), 7, limit));
  const std::string_view identifier_text(reinterpret_cast<const char*>(identifier.data()),
                                         identifier.size());
  if (identifier_text != CATERINA_IDENTIFIER) {
    return fail("Unsupported bootloader identifier: " + lossy_utf8(identifier_text));
  }
  VEXA_TRY(signature, bootloader_transact(port, bytes_of("s"), 3, limit));
  if (!std::ranges::equal(signature, ATMEGA32U4_SIGNATURE)) {
    return fail("The bootloader is not an ATmega32U4");
  }
  VEXA_TRY(blocks, bootloader_transact(port, bytes_of("b"), 3, limit));
  // The size comes high byte first: 'Y' 00 80 means a 128-byte buffer, the smallest accepted.
  const unsigned buffer_size = unsigned{blocks[1]} << 8 | blocks[2];
  if (blocks[0] != 'Y' || buffer_size < FLASH_BLOCK_SIZE) {
    return fail("Bootloader does not support 128-byte blocks");
  }
  VEXA_CHECK(bootloader_command(port, bytes_of("P")));

  const std::vector<std::uint8_t> erased(FLASH_BLOCK_SIZE, 0xFF);
  std::vector<std::uint8_t> command;
  command.reserve(4 + FLASH_BLOCK_SIZE);
  // Runs over the whole area and not just the image, so a shorter image leaves no remains of the
  // previous application behind it.
  for (std::size_t block = 0; block < FLASH_BLOCK_COUNT; ++block) {
    VEXA_CHECK(set_address(port, block));
    // Rebuilt for each block as 'B' 00 80 'F' and 128 data bytes, 132 in all, which is what was
    // reserved above.
    command.assign({'B'});
    command.insert(command.end(), FLASH_BLOCK_HEADER.begin(), FLASH_BLOCK_HEADER.end());
    const auto data = wanted_block(image, block, erased);
    command.insert(command.end(), data.begin(), data.end());
    VEXA_CHECK(bootloader_command(port, command));
    sink.report("Writing firmware", pass_fraction(0.15f, block));
  }

  // The read command stays the same for every block, since the address is set separately before
  // each one.
  command.assign({'g'});
  command.insert(command.end(), FLASH_BLOCK_HEADER.begin(), FLASH_BLOCK_HEADER.end());
  for (std::size_t block = 0; block < FLASH_BLOCK_COUNT; ++block) {
    VEXA_CHECK(set_address(port, block));
    // The reply to 'g' is the block's data with no acknowledge byte, so this cannot go through
    // bootloader_command.
    VEXA_TRY(read_back, bootloader_transact(port, command, FLASH_BLOCK_SIZE, limit));
    if (!std::ranges::equal(read_back, wanted_block(image, block, erased))) {
      return fail("Flash verification failed at address " + hex_address(block * FLASH_BLOCK_SIZE) +
                  "; leave the device connected and retry");
    }
    sink.report("Verifying firmware", pass_fraction(0.55f, block));
  }

  // Reached only when every block compared equal: 'L' leaves programming mode, then 'E' exits the
  // bootloader.
  VEXA_CHECK(bootloader_command(port, bytes_of("L")));
  return bootloader_command(port, bytes_of("E"));
}

std::optional<BootloaderPort> probe_caterina(const std::string& path,
                                             const BootloaderOptions& options) {
  SerialSettings settings;
  settings.baud = BOOTLOADER_BAUD;
  settings.read_timeout = options.timings.read_timeout;
  auto serial =
      options.open_port ? options.open_port(path, settings) : open_serial_port(path, settings);
  // An opener can fail or succeed with a null pointer; both count as no bootloader here.
  if (!serial || !*serial) return std::nullopt;
  BootloaderPort port(std::move(*serial), *options.clock, options.timings);
  // Uses the shorter probe limit, so a silent port does not eat up much of the search time.
  const auto reply = bootloader_transact(port, bytes_of("S"), 7, options.timings.probe_limit);
  if (!reply || !std::ranges::equal(*reply, bytes_of(CATERINA_IDENTIFIER))) return std::nullopt;
  return port;
}

Result<FoundBootloader> wait_for_bootloader(const UsbSocket& socket,
                                            const UsbSerialPort& application,
                                            const BootloaderOptions& options) {
  Clock& clock = *options.clock;
  const auto start = clock.now();
  // Stays true once the socket has been seen empty. A port that shows up after that is a new
  // arrival and is probed at once, even under the old path and ids.
  bool seen_empty = false;
  while (true) {
    // A failed listing, or two ports at the socket, ends the search immediately; only an absent or
    // unresponsive port is tried again.
    VEXA_TRY(ports, options.list_ports ? options.list_ports() : list_serial_ports());
    // The bootloader enumerates under its own ids, so the location alone.
    std::erase_if(ports,
                  [&](const UsbSerialPort& p) { return !port_at_socket_location(p, socket); });
    VEXA_TRY(found, unique_serial_port(std::move(ports)));
    const auto elapsed = clock.now() - start;
    if (!found) seen_empty = true;
    if (found) {
      // With the default grace, an unchanged port is skipped at 1500 ms but probed from 2000 ms
      // on, in case its disappearance fell between two polls.
      const bool still_application =
          !seen_empty && found->path == application.path && found->vendor == application.vendor &&
          found->product == application.product && elapsed < options.timings.application_grace;
      if (!still_application) {
        if (auto connection = probe_caterina(found->path, options)) {
          return FoundBootloader{std::move(*found), std::move(*connection)};
        }
      }
    }
    // Tested after the probe, so the socket is looked at least once, and the final round may
    // finish somewhat past the limit.
    if (elapsed >= options.timings.search_limit) {
      return fail(
          "Caterina bootloader did not respond at the selected USB socket; reconnect or reset the "
          "device and retry");
    }
    clock.sleep_for(options.timings.search_interval);
  }
}

}  // namespace vexa
