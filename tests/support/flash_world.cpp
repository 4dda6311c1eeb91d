/*
 * Simulates a board as it is flashed, from the application's port through the bootloader and back.
 * Closing the application's port after a DTR pulse at 1200 baud calls touched, which swaps that
 * port and the HID device for the bootloader's port. From then on the board moves only when the
 * host enumerates: tick notices that the bootloader has exited, removes its port and, after the
 * configured delay on the world's clock, plugs the application back in. The registry and host are
 * installed for the program while a FlashWorld lives.
 */
#include "support/flash_world.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>

namespace vexa::sim {

// --- MemoryUsbRegistry ---

void MemoryUsbRegistry::set_hid(std::string hid_path, platform::UsbDeviceRecord device) {
  std::lock_guard lock(mutex_);
  hid_.emplace_back(std::move(hid_path), device);
}

void MemoryUsbRegistry::add_port(platform::SerialPortRecord port) {
  std::lock_guard lock(mutex_);
  ports_.push_back(std::move(port));
}

void MemoryUsbRegistry::remove_port(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(ports_, [&](const platform::SerialPortRecord& p) { return p.path == path; });
}

void MemoryUsbRegistry::set_ports(std::vector<platform::SerialPortRecord> ports) {
  std::lock_guard lock(mutex_);
  ports_ = std::move(ports);
}

void MemoryUsbRegistry::on_listing(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_listing_ = std::move(hook);
}

Result<platform::UsbDeviceRecord> MemoryUsbRegistry::hid_usb_device(
    std::string_view hid_path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [path, device] : hid_) {
    if (path == hid_path) return device;
  }
  return fail("Cannot locate the USB device behind this HID interface");
}

Result<std::vector<platform::SerialPortRecord>> MemoryUsbRegistry::serial_ports() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied and run without the lock, so it may change the ports itself. The list is
    // read only afterwards, so such a change already shows in this listing.
    hook = on_listing_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Newest first: the registry promises no order.
  return std::vector<platform::SerialPortRecord>(ports_.rbegin(), ports_.rend());
}

// --- SilentPty ---

SilentPty::SilentPty() {
  char name[256] = {};
  // Both ends stay open until the destructor. While the slave is held, a master read with nothing
  // waiting fails with EAGAIN, not with EIO, after the host closes its own end.
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
  path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

SilentPty::~SilentPty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// Returns what came since the last call and uses it up. The master is non-blocking, so the read
// that finds nothing returns -1 and ends the loop instead of waiting.
std::string SilentPty::received() {
  std::string out;
  char buffer[256];
  while (true) {
    auto n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// --- ProgressLog ---

void ProgressLog::report(std::string_view stage, float fraction) {
  std::function<void(const Entry&)> hook;
  Entry entry{std::string(stage), fraction};
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    hook = hook_;
  }
  // Runs after the entry is stored and the lock released, so a hook can call entries() or count()
  // and find this report included.
  if (hook) hook(entry);
}

std::vector<ProgressLog::Entry> ProgressLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> ProgressLog::stages() const {
  std::vector<std::string> out;
  for (const auto& entry : entries()) {
    // Only neighbours are merged: reports of A, A, B, A give A, B, A, so a stage that comes back
    // is seen twice.
    if (out.empty() || out.back() != entry.stage) out.push_back(entry.stage);
  }
  return out;
}

std::size_t ProgressLog::count(std::string_view stage) const {
  auto all = entries();
  return static_cast<std::size_t>(
      std::ranges::count_if(all, [&](const Entry& e) { return e.stage == stage; }));
}

void ProgressLog::on_report(std::function<void(const Entry&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// --- The board ---

DeviceIdentity board_identity(std::string firmware) {
  // Starts from the sample schema's identity, so fields not set below keep the sample's values.
  auto identity = sample_schema().identity;
  identity.product = "mTorlu HR";
  identity.family = "mtorlu_hr";
  identity.firmware = std::move(firmware);
  identity.model = 1;
  identity.hardware = 0;
  return identity;
}

namespace {

std::shared_ptr<SimManagementDevice> board_device(const DeviceIdentity& identity) {
  auto schema = sample_schema();
  schema.identity = identity;
  return SimManagementDevice::create(std::move(schema));
}

}  // namespace

// Every enumeration first lets the board move on.
class FlashWorld::Host final : public HidHost {
 public:
  explicit Host(FlashWorld& world) : world_(world) {}
  Result<std::vector<HidInterfaceInfo>> enumerate() override {
    world_.tick();
    // Listing after the tick means that a board which returns in this very call is already in the
    // result.
    return world_.bus_->enumerate();
  }
  Result<std::unique_ptr<ReportTransport>> open(const std::string& path) override {
    return world_.bus_->open(path);
  }

 private:
  FlashWorld& world_;
};

// The real port, with the modem lines (which a pty refuses) stood in for.
// Closing the application's port after DTR went up and down at 1200 baud is
// the touch that resets the board.
class FlashWorld::WatchedPort final : public SerialPort {
 public:
  WatchedPort(FlashWorld& world, std::string path, std::uint32_t baud,
              std::unique_ptr<SerialPort> real)
      : world_(world), path_(std::move(path)), baud_(baud), real_(std::move(real)) {}
  ~WatchedPort() override {
    // The real port is closed before the touch is judged, so the application's port is no longer
    // open here when touched() takes it out of the registry.
    real_.reset();
    if (baud_ == 1200 && raised_at_ && dropped_at_ && path_ == world_.application_path()) {
      world_.touched(*dropped_at_ - *raised_at_);
    }
  }
  SerialReadResult read(std::span<std::uint8_t> buffer) override { return real_->read(buffer); }
  Status write_all(std::span<const std::uint8_t> bytes) override { return real_->write_all(bytes); }
  Status flush() override { return real_->flush(); }
  Status set_dtr(bool on) override {
    // A drop counts only after a raise, so a port that merely lowers DTR never resets the board.
    // Raised at 0 ms and dropped at 250 ms on the world's clock, it reports a pulse of 250 ms.
    if (on) raised_at_ = world_.clock_.now();
    if (!on && raised_at_) dropped_at_ = world_.clock_.now();
    return {};
  }
  Status set_rts(bool) override { return {}; }
  Status set_read_timeout(std::chrono::milliseconds timeout) override {
    return real_->set_read_timeout(timeout);
  }

 private:
  FlashWorld& world_;
  std::string path_;
  std::uint32_t baud_;
  std::unique_ptr<SerialPort> real_;
  std::optional<Clock::time_point> raised_at_;
  std::optional<Clock::time_point> dropped_at_;
};

FlashWorld::FlashWorld(Options options)
    : options_(std::move(options)), bootloader_(CaterinaSim::start(options_.caterina)) {
  // The HID record is set for either start and stays when the board is unplugged, so the path can
  // be resolved to its USB location even while the bootloader runs.
  registry_->set_hid(BOARD_HID_PATH, {BOARD_LOCATION, BOARD_VENDOR, BOARD_PRODUCT});
  if (options_.starts_in_bootloader) {
    registry_->add_port({bootloader_path(), {BOARD_LOCATION, BOARD_VENDOR, BOOTLOADER_PRODUCT}});
  } else {
    registry_->add_port({application_path(), {BOARD_LOCATION, BOARD_VENDOR, BOARD_PRODUCT}});
    bus_->plug(board_device(identity_before()),
               management_interface(BOARD_HID_PATH, BOARD_PRODUCT, "mTorlu HR"));
  }
  host_ = std::make_shared<Host>(*this);
  installed_registry_.emplace(registry_);
  installed_host_.emplace(host_);
}

FlashWorld::~FlashWorld() {
  // Uninstalls in reverse order and before the members are destroyed, so the program does not go
  // on using a host that refers to a dead world.
  installed_host_.reset();
  installed_registry_.reset();
}

// The result points at this world's clock and lock, and its opener captures `this`, so it must not
// be used after the world is gone.
FlashOptions FlashWorld::flash_options() {
  FlashOptions options;
  options.bootloader.clock = &clock_;
  options.bootloader.open_port =
      [this](const std::string& path,
             const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
    // Counts attempts, including those that fail to open below.
    ++opens_;
    auto real = open_serial_port(path, settings);
    if (!real) return std::unexpected(std::move(real.error()));
    return std::unique_ptr<SerialPort>(
        std::make_unique<WatchedPort>(*this, path, settings.baud, std::move(*real)));
  };
  options.lock = &lock;
  return options;
}

UsbSerialPort FlashWorld::bootloader_port() const {
  return {bootloader_path(), BOARD_LOCATION, BOARD_VENDOR, BOOTLOADER_PRODUCT};
}

void FlashWorld::on_enumerate(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_enumerate_ = std::move(hook);
}

void FlashWorld::touched(Clock::duration pulse) {
  {
    std::lock_guard lock(mutex_);
    touch_pulse_ = pulse;
  }
  ++touches_;
  // The old port goes before the new one appears, so a listing in between finds neither, and never
  // both.
  registry_->remove_port(application_path());
  bus_->unplug(BOARD_HID_PATH);
  auto location = options_.bootloader_elsewhere ? OTHER_LOCATION : BOARD_LOCATION;
  registry_->add_port({bootloader_path(), {location, BOARD_VENDOR, BOOTLOADER_PRODUCT}});
}

void FlashWorld::tick() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_enumerate_;
    // `returned_` lets the board come back only once, although the bootloader still reports that
    // it exited.
    if (!returned_ && bootloader_->exited()) {
      if (!left_at_) {
        // The delay runs from the first tick that sees the exit, not from the exit itself. Seen at
        // 2000 ms with a return_after of 500 ms, the board is back at the first tick at or after
        // 2500 ms. Without return_after it stays away.
        left_at_ = clock_.now();
        registry_->remove_port(bootloader_path());
      }
      if (options_.return_after && clock_.now() - *left_at_ >= *options_.return_after) {
        registry_->add_port({application_path(), {BOARD_LOCATION, BOARD_VENDOR, BOARD_PRODUCT}});
        bus_->plug(board_device(options_.returned),
                   management_interface(BOARD_HID_PATH, BOARD_PRODUCT, "mTorlu HR"));
        returned_ = true;
      }
    }
  }
  // Called with the lock released, so the hook may call on_enumerate. It runs before the bus is
  // listed, so devices it plugs or unplugs show in the same enumeration.
  if (hook) hook();
}

}  // namespace vexa::sim
