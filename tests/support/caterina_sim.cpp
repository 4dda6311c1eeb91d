/*
 * Plays a Caterina bootloader on the master end of a pty, so that a client can open the slave's
 * path as if it were a board. One background thread does the work: it takes a command byte,
 * fetches the arguments, changes the simulated flash or state and sends the reply, applying the
 * faults chosen in the options on the way. The mutex guards the flash, the command log and the
 * flags, which tests read from their own thread, while the input buffer belongs to the simulator's
 * thread. Stopping means setting the stop flag, joining the thread and only then closing the
 * master.
 */
#include "support/caterina_sim.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "support/pty.h"

namespace vexa::sim {
namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t UNKNOWN = '?';
constexpr std::uint8_t ESCAPE = 0x1B;

bool is(char fault, std::uint8_t command) {
  // A fault of 0 means none is set. Without the first test, a command byte of 0 would match every
  // unset fault.
  return fault != 0 && static_cast<std::uint8_t>(fault) == command;
}

}  // namespace

std::unique_ptr<CaterinaSim> CaterinaSim::start() { return start(Options{}); }

std::unique_ptr<CaterinaSim> CaterinaSim::start(Options options) {
  return std::unique_ptr<CaterinaSim>(new CaterinaSim(std::move(options)));
}

// The flash starts out as 0xFF throughout, as erased flash reads.
CaterinaSim::CaterinaSim(Options options) : options_(std::move(options)), flash_(FLASH_SIZE, 0xFF) {
  auto pty = open_raw_pty(/*nonblocking_master=*/true);
  master_ = pty.master;
  slave_ = pty.slave;
  path_ = std::move(pty.path);
  // The thread starts last, because it uses the descriptors from its first step.
  thread_ = std::thread([this] { run(); });
}

CaterinaSim::~CaterinaSim() {
  hang_up();
  if (slave_ >= 0) ::close(slave_);
}

UsbSerialPort CaterinaSim::port_record(const std::string& location, std::uint16_t vendor,
                                       std::uint16_t product) const {
  return {path_, location, vendor, product};
}

std::vector<std::uint8_t> CaterinaSim::flash() const {
  std::lock_guard lock(mutex_);
  return flash_;
}

std::vector<std::uint8_t> CaterinaSim::application() const {
  std::lock_guard lock(mutex_);
  // The first 28672 bytes, the same range that the 'e' command erases.
  return {flash_.begin(), flash_.begin() + 28672};
}

void CaterinaSim::set_flash(std::size_t address, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  // Bytes that would fall beyond the end of the flash are dropped.
  for (std::size_t i = 0; i < bytes.size() && address + i < FLASH_SIZE; ++i) {
    flash_[address + i] = bytes[i];
  }
}

std::string CaterinaSim::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t CaterinaSim::count(char command) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const char c : commands_) n += c == command;
  return n;
}

bool CaterinaSim::in_programming_mode() const {
  std::lock_guard lock(mutex_);
  return programming_;
}

bool CaterinaSim::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

void CaterinaSim::hang_up() {
  stop_ = true;
  // The join comes before the lock, since the thread takes the mutex while serving and could
  // otherwise never finish. It also comes before the close, so the thread is not left polling a
  // closed descriptor. The id check keeps the thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mutex_);
  if (master_ >= 0) ::close(master_);
  // With -1 stored, a second call, such as the destructor's after a test has hung up, closes
  // nothing.
  master_ = -1;
}

void CaterinaSim::run() {
  while (auto command = next_byte()) serve(*command);
}

std::optional<std::uint8_t> CaterinaSim::next_byte() {
  while (!stop_) {
    // Bytes left from the last read are used up before the pty is asked for more, so a command and
    // its arguments may arrive together or apart.
    if (inbox_at_ < inbox_size_) return inbox_[inbox_at_++];
    pollfd p{master_, POLLIN, 0};
    // The wait is cut into 2 ms pieces so that the stop flag is noticed soon even when no client
    // writes.
    if (::poll(&p, 1, 2) <= 0) continue;
    const ssize_t n = ::read(master_, inbox_.data(), inbox_.size());
    if (n > 0) {
      inbox_size_ = static_cast<std::size_t>(n);
      inbox_at_ = 0;
      continue;
    }
    // No host has the slave open (EIO) or a spurious wake-up: wait and see.
    ::usleep(1000);
  }
  return std::nullopt;
}

void CaterinaSim::reply(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && !stop_) {
    // The master does not block, so a write may take only part of the bytes or fail when the
    // buffer is full. What remains is tried again after a short wait for room.
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 2);
  }
}

void CaterinaSim::serve(std::uint8_t command) {
  if (command == ESCAPE) return;  // the bootloader ignores it
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(static_cast<char>(command));
    // Muting starts with this command and lasts: later ones are still logged and carried out, but
    // get no reply.
    if (is(options_.mute_at, command)) muted_ = true;
  }
  // The arguments are fetched before anything is answered, as the firmware
  // does; a refused or muted command still consumes them.
  switch (command) {
    case 'A': {
      const auto high = next_byte();
      const auto low = next_byte();
      if (!high || !low) return;
      {
        std::lock_guard lock(mutex_);
        // The high byte comes first, and doubling turns words into bytes: 0x38 0x00 is word
        // 0x3800, which is byte 0x7000 or 28672. The lock ends with the inner block because
        // answer() takes the same mutex.
        address_ = (std::size_t{*high} << 8 | *low) * 2;  // a word address
      }
      return answer(command, {CR});
    }
    case 'B':
    case 'g':
      return block(command);
    case 'S':
      return answer(command, {options_.identifier.begin(), options_.identifier.end()});
    case 's':
      return answer(command, options_.signature);
    case 'b':
      return answer(command, options_.block_support);
    case 'a':  // auto-increment
      return answer(command, {'Y'});
    case 'p':  // a serial programmer
      return answer(command, {'S'});
    case 'V':
      return answer(command, {'1', '0'});
    case 't':  // device code list
      return answer(command, {0x44, 0x00});
    case 'T':
      if (!next_byte()) return;
      return answer(command, {CR});
    case 'P':
    case 'L':
    case 'E':
    case 'e': {
      // A refused command changes nothing here, and answer() then sends '?' in place of the
      // carriage return.
      if (!is(options_.reject, command)) {
        std::lock_guard lock(mutex_);
        if (command == 'P') programming_ = true;
        if (command == 'L') programming_ = false;
        if (command == 'E') exited_ = true;
        if (command == 'e') std::fill(flash_.begin(), flash_.begin() + 28672, 0xFF);
      }
      return answer(command, {CR});
    }
    default:
      return answer(command, {UNKNOWN});
  }
}

void CaterinaSim::block(std::uint8_t command) {
  const auto high = next_byte();
  const auto low = next_byte();
  const auto type = next_byte();
  if (!high || !low || !type) return;
  // The length also has its high byte first: 0x00 0x80 means 128 bytes.
  const std::size_t size = std::size_t{*high} << 8 | *low;
  // Caterina answers a memory type other than flash or EEPROM at once, with
  // the data (if any) still unread.
  if (*type != 'F' && *type != 'E') return answer(command, {UNKNOWN});
  std::vector<std::uint8_t> data;
  if (command == 'B') {
    // All data is read before the mutex is taken. Waiting for the client with it held would block
    // a test that asks for the flash or the log.
    for (std::size_t i = 0; i < size; ++i) {
      const auto b = next_byte();
      if (!b) return;
      data.push_back(*b);
    }
  }

  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    if (command == 'B') {
      // Each page is erased before it is written, so the block replaces it.
      if (*type == 'F' && !is(options_.reject, command)) {
        for (std::size_t i = 0; i < size && address_ + i < FLASH_SIZE; ++i) {
          flash_[address_ + i] = data[i];
        }
      }
      // An EEPROM write is acknowledged like a flash write but stored nowhere, and reading EEPROM
      // gives 0xFF.
      bytes = {CR};
    } else {
      for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = address_ + i;
        std::uint8_t b = *type == 'F' && at < FLASH_SIZE ? flash_[at] : 0xFF;
        // Inverting every bit makes sure that the byte differs from what is stored: 0xFF reads as
        // 0x00. The flash itself stays unchanged.
        if (options_.corrupt_read_at == at) b = static_cast<std::uint8_t>(~b);
        bytes.push_back(b);
      }
    }
    // The address moves on by the block's size after reads and writes alike, even after a refused
    // write, so consecutive blocks need only one 'A' at the start.
    address_ += size;
  }
  answer(command, std::move(bytes));
}

void CaterinaSim::answer(std::uint8_t command, std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (muted_) return;
  }
  if (is(options_.reject, command)) bytes = {UNKNOWN};
  const bool hang = is(options_.hang_up_at, command);
  // Half of a 128-byte block is 64 bytes. A one-byte reply is cut to nothing, so the client sees
  // only the hang-up.
  if (hang) bytes.resize(bytes.size() / 2);
  reply(bytes);
  if (hang) {
    // Half a reply, then the board is gone. The pause lets the client's drain
    // of its command return first: closing the master under a pending drain
    // fails that drain with EIO instead of ending the reply read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex_);
    ::close(master_);
    // This runs on the simulator's own thread, which cannot join itself. It marks the master as
    // closed, so that hang_up() does not close it again, and the stop flag then ends the loop in
    // run().
    master_ = -1;
    stop_ = true;
  }
}

}  // namespace vexa::sim
