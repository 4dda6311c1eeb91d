// A serial port: the seam the legacy boards and the bootloader talk through.
// `open_serial_port` opens a real port (a USB serial device or a pty); tests
// and simulators implement `SerialPort` themselves.
//
// Every port is 8N1, raw, without flow control, and exclusive: a port another
// program already has open is refused, and so is a second open of the same
// device, even for root.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

// Why a read returned no bytes. Only `TimedOut` and `WouldBlock` mean "no data
// yet"; `Interrupted` may be retried; `HungUp` (the board went away or the
// other end closed) and `Failed` are the end of the line.
enum class SerialReadFailure : std::uint8_t {
  TimedOut,
  WouldBlock,
  Interrupted,
  HungUp,
  Failed,
};

struct SerialReadError {
  SerialReadFailure kind = SerialReadFailure::Failed;
  Error error;
};

// The number of bytes read, at least 1.
using SerialReadResult = std::expected<std::size_t, SerialReadError>;

struct SerialSettings {
  std::uint32_t baud = 115200;
  // How long one read waits for its first byte.
  std::chrono::milliseconds read_timeout{50};
  // How long a write may stall (the other end not draining) before failing.
  std::chrono::milliseconds write_timeout{2000};
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Waits at most the read timeout for data, then returns what has arrived
  // (up to `buffer.size()` bytes).
  virtual SerialReadResult read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte or fails.
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Waits until the written bytes have left; never discards pending input.
  virtual Status flush() = 0;
  virtual Status set_dtr(bool on) = 0;
  virtual Status set_rts(bool on) = 0;
  virtual Status set_read_timeout(std::chrono::milliseconds timeout) = 0;

  Status write_all(std::string_view text) {
    return write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// Rates the boards and the bootloader use (1200, 9600, 57600, 115200) and the
// other common ones between them.
bool is_supported_baud(std::uint32_t baud);

// Opens `path` (e.g. "/dev/ttyACM0") with `settings`. The port is closed when
// the returned object is destroyed.
Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& path,
                                                     const SerialSettings& settings);

}  // namespace vexa
