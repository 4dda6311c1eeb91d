// A legacy board on a pty, for tests that want the real serial layer.
//
// Usage:
//   auto board = LegacyBoardSim::start({.model = LegacyModel::MTorlu});
//   LegacyOptions options;
//   options.open_port = modem_lines_stand_in();   // a pty has no DTR/RTS
//   auto backend = open_legacy_device(board->entry(), options);
//   ...
//   EXPECT_EQ(board->received(), "TRZ,A,7,1,0,0,0\n");
//
// A thread on the master side plays the firmware: it prints the model's
// status line (every `status_interval`, and after each command it applied;
// a Torlu prints only when greeted with "say TORLU"), applies the command
// lines it receives and records every byte it got.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "legacy/legacy.h"
#include "platform/serial_port.h"

namespace vexa::sim {

class LegacyBoardSim {
 public:
  struct Options {
    LegacyModel model = LegacyModel::MTorlu;
    LegacyStatus initial = default_status(LegacyModel::MTorlu);
    // Zero: print only when greeted or after a command.
    std::chrono::milliseconds status_interval{20};
    // False: take commands in but never change (a board that ignores them).
    bool apply_commands = true;
  };

  // A status that the model's own line can carry (a Torlu always reports a
  // sensitivity).
  static LegacyStatus default_status(LegacyModel model);
  // The line the board prints for `status`, with the firmware's CR LF.
  static std::string status_line(LegacyModel model, const LegacyStatus& status);

  static std::unique_ptr<LegacyBoardSim> start(Options options);
  ~LegacyBoardSim();
  LegacyBoardSim(const LegacyBoardSim&) = delete;
  LegacyBoardSim& operator=(const LegacyBoardSim&) = delete;

  // The pty's slave path, and a discovery entry pointing at it.
  [[nodiscard]] const std::string& port_path() const { return path_; }
  [[nodiscard]] DeviceEntry entry() const;

  // Every byte the board has received so far.
  [[nodiscard]] std::string received() const;
  void clear_received();
  // Waits until `received()` holds `text`; false after `timeout`.
  bool wait_for_received(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  [[nodiscard]] LegacyStatus status() const;
  // As if someone turned the board's own controls: the next line shows it.
  void set_status(const LegacyStatus& status);
  // Stops or restarts the periodic status lines.
  void set_status_interval(std::chrono::milliseconds interval);
  // Sends raw bytes to the host (garbage, floods, half lines).
  void send_raw(std::string_view bytes);
  // Closes the master side: the host sees a hang-up.
  void hang_up();

 private:
  explicit LegacyBoardSim(Options options);
  void run();
  void handle_line(const std::string& line);
  void queue_status_locked();

  Options options_;
  int master_ = -1;
  int slave_ = -1;  // held so the master never sees EIO between host opens
  std::string path_;
  mutable std::mutex mutex_;
  LegacyStatus status_;
  std::string received_;
  std::string pending_line_;
  std::string outbox_;
  bool hung_up_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A `SerialPortOpener` that opens the real port and stands in for DTR and RTS
// (which a pty refuses with ENOTTY), recording what was asked of them.
struct ModemLines {
  std::atomic<int> dtr_sets{0};
  std::atomic<int> rts_sets{0};
  std::atomic<bool> dtr{false};
  std::atomic<bool> rts{false};
};
SerialPortOpener modem_lines_stand_in(std::shared_ptr<ModemLines> lines = nullptr);

}  // namespace vexa::sim
