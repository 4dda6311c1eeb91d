// A Caterina bootloader on a pty, speaking the board's side of AVR109 byte
// for byte, for tests that want the real serial layer.
//
// Usage:
//   auto board = CaterinaSim::start();
//   auto port = probe_caterina(board->port_path(), options);
//   ASSERT_TRUE(flash_application(*port, image, sink));
//   EXPECT_EQ(board->application(), padded_image);
//
// A thread on the master side fetches command bytes as the bootloader does,
// one at a time, and answers each command in full. Flash starts erased
// (32 KiB of 0xFF, bootloader area included); 'A' takes a word address and
// 'B' and 'g' move it on by the block's size. The fault switches make it
// answer as a wrong or broken board would.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery.h"

namespace vexa::sim {

class CaterinaSim {
 public:
  static constexpr std::size_t FLASH_SIZE = 32768;

  struct Options {
    // The replies to 'S', 's' and 'b', byte for byte.
    std::string identifier = "CATERIN";
    std::vector<std::uint8_t> signature{0x87, 0x95, 0x1E};
    std::vector<std::uint8_t> block_support{'Y', 0x00, 0x80};
    // This command letter is refused with '?' in place of CR.
    char reject = 0;
    // The byte at this flash address reads back inverted.
    std::optional<std::size_t> corrupt_read_at;
    // From the first time this command letter comes, nothing is answered.
    char mute_at = 0;
    // This command gets the first half of its reply, then the line closes.
    char hang_up_at = 0;
  };

  static std::unique_ptr<CaterinaSim> start();
  static std::unique_ptr<CaterinaSim> start(Options options);
  ~CaterinaSim();
  CaterinaSim(const CaterinaSim&) = delete;
  CaterinaSim& operator=(const CaterinaSim&) = delete;

  // The pty's slave path: where the host opens the bootloader.
  [[nodiscard]] const std::string& port_path() const { return path_; }
  // A registry record of this port at `location`, with the bootloader's ids.
  [[nodiscard]] UsbSerialPort port_record(const std::string& location,
                                          std::uint16_t vendor = 0x1B4F,
                                          std::uint16_t product = 0x0036) const;

  [[nodiscard]] std::vector<std::uint8_t> flash() const;
  // The application area: the first 28672 bytes of flash.
  [[nodiscard]] std::vector<std::uint8_t> application() const;
  void set_flash(std::size_t address, const std::vector<std::uint8_t>& bytes);

  // Every command letter in the order it came.
  [[nodiscard]] std::string commands() const;
  [[nodiscard]] std::size_t count(char command) const;
  [[nodiscard]] bool in_programming_mode() const;
  // 'E' came: a real board starts its application now.
  [[nodiscard]] bool exited() const;

  // Closes the master side: the host sees a hang-up.
  void hang_up();

 private:
  explicit CaterinaSim(Options options);
  void run();
  void serve(std::uint8_t command);
  std::optional<std::uint8_t> next_byte();
  void reply(const std::vector<std::uint8_t>& bytes);
  void block(std::uint8_t command);
  // Sends a command's reply through the fault switches.
  void answer(std::uint8_t command, std::vector<std::uint8_t> bytes);

  Options options_;
  int master_ = -1;
  int slave_ = -1;  // held so the master never sees EIO between host opens
  std::string path_;
  // Bytes read from the host but not yet taken by the command loop.
  std::array<std::uint8_t, 512> inbox_{};
  std::size_t inbox_size_ = 0;
  std::size_t inbox_at_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> flash_;
  std::string commands_;
  std::size_t address_ = 0;  // a byte address
  bool programming_ = false;
  bool exited_ = false;
  bool muted_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vexa::sim
