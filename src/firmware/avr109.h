// The client side of the AVR109 self-programming protocol as the Caterina
// bootloader of an ATmega32U4 board speaks it: one-letter commands with
// big-endian byte arguments and short byte replies, over the board's USB
// serial port at 57600 baud.
//
// Everything here blocks the calling job thread and keeps no state between
// calls. The caller holds DISCOVERY_LOCK, so no scan opens the port meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "discovery/discovery.h"
#include "firmware/progress.h"
#include "platform/serial_port.h"

namespace vexa {

inline constexpr std::uint32_t BOOTLOADER_BAUD = 57600;
inline constexpr std::size_t FLASH_BLOCK_COUNT = 224;  // 28672 / 128

// The waits of the protocol; tests shorten them.
struct BootloaderTimings {
  std::chrono::milliseconds read_timeout{100};  // one read of the port
  std::chrono::milliseconds command_limit{3000};
  std::chrono::milliseconds probe_limit{500};  // the identifier probe
  // The board's application port may linger this long after the reset
  // before it vanishes; it is not probed meanwhile.
  std::chrono::milliseconds application_grace{2000};
  std::chrono::milliseconds search_limit{10000};
  std::chrono::milliseconds search_interval{100};
};

using BootloaderPortOpener = std::function<Result<std::unique_ptr<SerialPort>>(
    const std::string& path, const SerialSettings& settings)>;
using SerialPortLister = std::function<Result<std::vector<UsbSerialPort>>()>;

// The program's seams by default.
struct BootloaderOptions {
  BootloaderTimings timings;
  BootloaderPortOpener open_port = open_serial_port;
  SerialPortLister list_ports = list_serial_ports;
  Clock* clock = &SystemClock::instance();
};

// A serial port on which a Caterina bootloader answered. Closed when dropped.
class BootloaderPort {
 public:
  explicit BootloaderPort(std::unique_ptr<SerialPort> serial,
                          Clock& clock = SystemClock::instance(), BootloaderTimings timings = {})
      : serial_(std::move(serial)), clock_(&clock), timings_(timings) {}

  [[nodiscard]] SerialPort& serial() { return *serial_; }
  [[nodiscard]] Clock& clock() { return *clock_; }
  [[nodiscard]] const BootloaderTimings& timings() const { return timings_; }

 private:
  std::unique_ptr<SerialPort> serial_;
  Clock* clock_;
  BootloaderTimings timings_;
};

// A bootloader found at the board's socket.
struct FoundBootloader {
  UsbSerialPort port;
  BootloaderPort connection;
};

// Sends `command` and returns exactly `reply_length` bytes, or fails when
// they have not all come within `limit`.
Result<std::vector<std::uint8_t>> bootloader_transact(BootloaderPort& port,
                                                      std::span<const std::uint8_t> command,
                                                      std::size_t reply_length,
                                                      std::chrono::milliseconds limit);

// A command whose reply is the single byte 0x0D.
Status bootloader_command(BootloaderPort& port, std::span<const std::uint8_t> command);

// Writes all 224 blocks of the application area (0xFF past the image), reads
// every one back, then leaves the bootloader. Nothing is retried; a failure
// leaves the board in its bootloader.
Status flash_application(BootloaderPort& port, std::span<const std::uint8_t> image,
                         ProgressSink& sink);

// The open port when a Caterina bootloader answers at `path`; never an error.
std::optional<BootloaderPort> probe_caterina(const std::string& path,
                                             const BootloaderOptions& options = {});

// Looks for the bootloader at the board's socket after its reset, for at most
// the search limit. `application` is the port the board's application had.
Result<FoundBootloader> wait_for_bootloader(const UsbSocket& socket,
                                            const UsbSerialPort& application,
                                            const BootloaderOptions& options = {});

}  // namespace vexa
