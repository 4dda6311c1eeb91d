// A board on its USB socket through one whole firmware update, for the flash
// tests. The world plays the registry, the HID bus and the board:
//
//   - before the update the socket carries the application's serial port (a
//     silent pty: the application ignores bootloader talk) and its
//     management interface on the simulated HID bus;
//   - the 1200-baud touch (the port opened at 1200 baud, DTR raised and
//     dropped, closed) resets the board: the application's port and
//     management interface vanish and the Caterina bootloader's port appears
//     at the same location under the bootloader's own ids, a simulated
//     Caterina on a pty;
//   - once the bootloader was left ("E"), the management interface comes back
//     at the socket after `return_after` with the returned identity.
//
//   FlashWorld world({});
//   auto result = flash_release_update(release, world.socket(), world.identity_before(),
//                                      world.progress(), world.flash_options());
//
// Time: sleeps are instant but real time still runs (FastClock), so waits of
// seconds cost nothing while reads on the ptys keep their real time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "discovery/discovery.h"
#include "firmware/mod.h"
#include "platform/usb_registry.h"
#include "protocol/hid_host.h"
#include "support/caterina_sim.h"
#include "support/fake_sysfs.h"
#include "support/sim_management.h"

namespace vexa::sim {

// Sleeping only moves the clock on; reading it adds the real time gone by.
class FastClock final : public Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + slept_;
  }
  void sleep_for(duration d) override {
    {
      std::lock_guard lock(mutex_);
      slept_ += d;
    }
    std::this_thread::yield();
  }

 private:
  std::mutex mutex_;
  duration slept_{};
};

// A registry held in memory; the tests change it while a flash runs.
class MemoryUsbRegistry final : public platform::UsbRegistry {
 public:
  void set_hid(std::string hid_path, platform::UsbDeviceRecord device);
  void add_port(platform::SerialPortRecord port);
  void remove_port(const std::string& path);
  void set_ports(std::vector<platform::SerialPortRecord> ports);
  // Each call of `serial_ports` first runs this (tests change the world here).
  void on_listing(std::function<void()> hook);

  Result<platform::UsbDeviceRecord> hid_usb_device(std::string_view hid_path) const override;
  Result<std::vector<platform::SerialPortRecord>> serial_ports() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, platform::UsbDeviceRecord>> hid_;
  std::vector<platform::SerialPortRecord> ports_;
  std::function<void()> on_listing_;
};

// A pty nobody answers on: the application's serial port.
class SilentPty {
 public:
  SilentPty();
  ~SilentPty();
  SilentPty(const SilentPty&) = delete;
  SilentPty& operator=(const SilentPty&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Every byte the host wrote to it.
  [[nodiscard]] std::string received();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A sink that keeps every progress report of one update, in order.
class ProgressLog final : public ProgressSink {
 public:
  struct Entry {
    std::string stage;
    float fraction = 0;
  };
  void report(std::string_view stage, float fraction) override;

  [[nodiscard]] std::vector<Entry> entries() const;
  // The stages with repeats folded: "Writing firmware" once, not 224 times.
  [[nodiscard]] std::vector<std::string> stages() const;
  [[nodiscard]] std::size_t count(std::string_view stage) const;
  // Runs on the flashing thread after each report is logged.
  void on_report(std::function<void(const Entry&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::function<void(const Entry&)> hook_;
};

// The identity of the one board the updater supports, running `firmware`.
DeviceIdentity board_identity(std::string firmware);

inline constexpr std::uint16_t BOARD_VENDOR = 0x1B4F;
inline constexpr std::uint16_t BOARD_PRODUCT = 0x9210;
inline constexpr std::uint16_t BOOTLOADER_PRODUCT = 0x9205;
inline const std::string BOARD_LOCATION = "usb:01200000";
inline const std::string OTHER_LOCATION = "usb:01300000";
inline constexpr const char* BOARD_HID_PATH = "sim:board";

struct FlashWorldOptions {
  bool starts_in_bootloader = false;
  // The bootloader enumerates at another socket.
  bool bootloader_elsewhere = false;
  // How long after leaving the bootloader the management interface is back;
  // none: never.
  std::optional<std::chrono::milliseconds> return_after = std::chrono::milliseconds(1500);
  DeviceIdentity returned = board_identity("1.4");
  CaterinaSim::Options caterina = {};
};

class FlashWorld {
 public:
  using Options = FlashWorldOptions;
  explicit FlashWorld(Options options);
  ~FlashWorld();
  FlashWorld(const FlashWorld&) = delete;
  FlashWorld& operator=(const FlashWorld&) = delete;

  [[nodiscard]] UsbSocket socket() const { return {BOARD_LOCATION, BOARD_VENDOR, BOARD_PRODUCT}; }
  [[nodiscard]] DeviceIdentity identity_before() const { return board_identity("1.3.0"); }
  // The world's clock, its port opener and `lock`.
  [[nodiscard]] FlashOptions flash_options();
  PoisonableMutex lock;

  [[nodiscard]] const std::string& application_path() const { return application_.path(); }
  [[nodiscard]] const std::string& bootloader_path() const { return bootloader_->port_path(); }
  [[nodiscard]] UsbSerialPort bootloader_port() const;

  MemoryUsbRegistry& registry() { return *registry_; }
  SimHidBus& bus() { return *bus_; }
  CaterinaSim& bootloader() { return *bootloader_; }
  SilentPty& application() { return application_; }
  FastClock& clock() { return clock_; }
  ProgressLog& progress() { return progress_; }

  [[nodiscard]] int touches() const { return touches_; }
  // How long DTR stayed up during the last touch, on the world's clock.
  [[nodiscard]] Clock::duration touch_pulse() {
    std::lock_guard lock(mutex_);
    return touch_pulse_;
  }
  [[nodiscard]] int opens() const { return opens_; }
  // Runs at each enumeration of the HID bus, on the flashing thread.
  void on_enumerate(std::function<void()> hook);

 private:
  class Host;
  class WatchedPort;
  void touched(Clock::duration pulse);
  void tick();

  Options options_;
  FastClock clock_;
  SilentPty application_;
  std::unique_ptr<CaterinaSim> bootloader_;
  std::shared_ptr<MemoryUsbRegistry> registry_ = std::make_shared<MemoryUsbRegistry>();
  std::shared_ptr<SimHidBus> bus_ = std::make_shared<SimHidBus>();
  std::shared_ptr<Host> host_;
  std::optional<testing::ScopedUsbRegistry> installed_registry_;
  std::optional<ScopedHidHost> installed_host_;
  ProgressLog progress_;

  std::mutex mutex_;
  std::function<void()> on_enumerate_;
  std::optional<Clock::time_point> left_at_;
  bool returned_ = false;
  Clock::duration touch_pulse_{};
  std::atomic<int> touches_{0};
  std::atomic<int> opens_{0};
};

}  // namespace vexa::sim
