/*
 * Plays a serial board's firmware behind a pseudo-terminal. A background thread does the reading
 * and writing on the master side, while test calls change shared state under `mutex_`. Outgoing
 * text, whether a timed status line, an answer to a command or raw test bytes, gathers in
 * `outbox_` until the thread's next pass writes it. Incoming bytes are recorded, cut into lines
 * and applied to `status_`. The constructor starts the thread once the pty is open, and it has to
 * be joined before the master descriptor is closed.
 */
#include "support/legacy_board_sim.h"

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "support/pty.h"

namespace vexa::sim {
namespace {

// Indexed by the status's `mode`. The same names are printed in the status line and accepted as
// commands, so reordering them changes both directions.
constexpr const char* TORLU_MODES[] = {"MODE_VOLUME", "MODE_SCROLL", "MODE_ARROWS",
                                       "MODE_CUSTOM_KEYS"};

// Keeps empty fields and returns at least one element, so callers can read f[0] unchecked:
// "KEYS,,5" gives "KEYS", "" and "5", and an empty line gives one empty field.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The firmware's own number reading: anything that is not a byte is ignored.
bool to_byte(const std::string& text, std::uint8_t& out) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects "12x", where parsing stops early, and the range check rejects "256". On
  // failure `out` keeps its old value.
  if (ec != std::errc() || end != text.data() + text.size() || v > 255) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Fills a copy first, so a bad blue value cannot leave red and green half applied. The caller must
// already know that `f` has at least at + 3 fields.
bool to_colour(const std::vector<std::string>& f, std::size_t at, LegacyStatus& s) {
  LegacyStatus c = s;
  if (!to_byte(f[at], c.red) || !to_byte(f[at + 1], c.green) || !to_byte(f[at + 2], c.blue)) {
    return false;
  }
  s = c;
  return true;
}

// Data goes through to the real port, but DTR and RTS calls are recorded and answered with success
// without reaching it. The recorder is shared, so a test can still read it after the port is
// destroyed.
class ModemStandIn final : public SerialPort {
 public:
  ModemStandIn(std::unique_ptr<SerialPort> real, std::shared_ptr<ModemLines> lines)
      : real_(std::move(real)), lines_(std::move(lines)) {}
  SerialReadResult read(std::span<std::uint8_t> buffer) override { return real_->read(buffer); }
  Status write_all(std::span<const std::uint8_t> bytes) override { return real_->write_all(bytes); }
  Status flush() override { return real_->flush(); }
  Status set_dtr(bool on) override {
    lines_->dtr = on;
    ++lines_->dtr_sets;
    return {};
  }
  Status set_rts(bool on) override {
    lines_->rts = on;
    ++lines_->rts_sets;
    return {};
  }
  Status set_read_timeout(std::chrono::milliseconds timeout) override {
    return real_->set_read_timeout(timeout);
  }

 private:
  std::unique_ptr<SerialPort> real_;
  std::shared_ptr<ModemLines> lines_;
};

}  // namespace

LegacyStatus LegacyBoardSim::default_status(LegacyModel model) {
  LegacyStatus s;
  s.cc = 7;
  s.channel = 1;
  s.red = 10;
  s.green = 20;
  s.blue = 30;
  if (model == LegacyModel::Torlu) {
    s.channel = 1;
    s.cc = 0;
    s.sensitivity = 5;
    s.left_keys = "4+30";
    s.right_keys = "5";
  }
  return s;
}

std::string LegacyBoardSim::status_line(LegacyModel model, const LegacyStatus& s) {
  auto n = [](unsigned v) { return std::to_string(v); };
  const std::string colour = n(s.red) + "," + n(s.green) + "," + n(s.blue);
  switch (model) {
    case LegacyModel::MTorlu: {
      // Cc 7, channel 1 and colour 10, 20, 30 in mode 0 give "TRZ,A,7,1,10,20,30", seven fields; a
      // sensitivity adds an eighth. handle_line accepts the same two lengths.
      std::string line = std::string("TRZ,") + (s.mode == 1 ? "R" : "A") + "," + n(s.cc) + "," +
                         n(s.channel) + "," + colour;
      if (s.sensitivity) line += "," + n(*s.sensitivity);
      return line + "\r\n";
    }
    case LegacyModel::Brenvolix:
      return "BX," + n(s.cc) + "," + n(s.channel) + "," + colour + "\r\n";
    case LegacyModel::Torlu:
      // The remainder keeps any mode inside the four-entry table, and a missing sensitivity prints
      // as 1 so the field count stays fixed.
      return std::string("SETTINGS,") + TORLU_MODES[s.mode % 4] + "," + colour + "," +
             n(s.sensitivity.value_or(1)) + "," + s.left_keys + "," + s.right_keys + "," +
             (s.reverse ? "1" : "0") + "\r\n";
    default:
      return "";
  }
}

std::unique_ptr<LegacyBoardSim> LegacyBoardSim::start(Options options) {
  return std::unique_ptr<LegacyBoardSim>(new LegacyBoardSim(std::move(options)));
}

LegacyBoardSim::LegacyBoardSim(Options options)
    : options_(std::move(options)), status_(options_.initial) {
  auto pty = open_raw_pty(/*nonblocking_master=*/true);
  master_ = pty.master;
  slave_ = pty.slave;
  path_ = std::move(pty.path);
  // Started last because run() uses the master descriptor and the initial status straight away.
  thread_ = std::thread([this] { run(); });
}

LegacyBoardSim::~LegacyBoardSim() {
  hang_up();
  if (slave_ >= 0) ::close(slave_);
}

DeviceEntry LegacyBoardSim::entry() const {
  DeviceEntry e;
  e.path = "serial:" + path_;
  e.manufacturer = "Quendrel";
  e.vendor = LEGACY_VENDOR;
  e.product_id =
      static_cast<std::uint16_t>(LEGACY_FIRST_PRODUCT + static_cast<unsigned>(options_.model));
  e.product = std::string(legacy_model_name(e.product_id).value_or("?")) + " · serial";
  e.interface = -1;
  return e;
}

std::string LegacyBoardSim::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void LegacyBoardSim::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool LegacyBoardSim::wait_for_received(std::string_view text,
                                       std::chrono::milliseconds timeout) const {
  // Looks again every 2 ms until the deadline. A zero timeout returns false without looking at
  // all.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (received().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

LegacyStatus LegacyBoardSim::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void LegacyBoardSim::set_status(const LegacyStatus& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  // Queued under the same lock as the change, so the line goes out even with periodic printing
  // off, and for a Torlu without a greeting.
  queue_status_locked();
}

void LegacyBoardSim::set_status_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // The running thread picks this up on its next pass, but a due time already set stays: going
  // from 1000 ms to 20 ms still waits out the old second once.
  options_.status_interval = interval;
}

void LegacyBoardSim::send_raw(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  outbox_.append(bytes);
}

void LegacyBoardSim::hang_up() {
  stop_ = true;
  // The join comes before the close because run() polls and reads `master_` without the lock, and
  // before locking because the thread needs `mutex_` to finish its pass. A second call, such as
  // the destructor's, finds nothing left to join or close.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  hung_up_ = true;
}

void LegacyBoardSim::queue_status_locked() { outbox_ += status_line(options_.model, status_); }

void LegacyBoardSim::run() {
  auto next_status = std::chrono::steady_clock::now();
  while (!stop_) {
    bool want_out;
    {
      std::lock_guard lock(mutex_);
      const auto interval = options_.status_interval;
      const auto now = std::chrono::steady_clock::now();
      const bool periodic = interval.count() > 0 && options_.model != LegacyModel::Torlu;
      // Only when the host keeps up, so an idle pty never piles up lines.
      if (periodic && now >= next_status && outbox_.empty()) {
        queue_status_locked();
        next_status = now + interval;
      }
      want_out = !outbox_.empty();
    }
    // POLLOUT is requested only while text is waiting; otherwise a writable pty would wake poll at
    // once and the loop would spin. The 2 ms timeout bounds how long a stop request or newly
    // queued text goes unnoticed.
    pollfd p{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 2) < 0) continue;

    char buffer[256];
    // Tried whatever poll reported: the master is non-blocking, so with no input this returns -1
    // and the pass goes on to writing.
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      std::vector<std::string> lines;
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
          if (buffer[i] == '\n') {
            // `pending_line_` outlives the read, so a command split over two reads is still joined
            // into one line. Dropping CR makes "\r\n" and "\n" end a line alike.
            lines.push_back(std::move(pending_line_));
            pending_line_.clear();
          } else if (buffer[i] != '\r') {
            pending_line_.push_back(buffer[i]);
          }
        }
      }
      // Runs after the lock is released, since handle_line takes the same non-recursive mutex.
      for (const auto& line : lines) handle_line(line);
    }

    std::lock_guard lock(mutex_);
    if (!outbox_.empty()) {
      const ssize_t w = ::write(master_, outbox_.data(), outbox_.size());
      // A short write removes just the part that went out; after a failed one the whole text stays
      // for the next pass.
      if (w > 0) outbox_.erase(0, static_cast<std::size_t>(w));
    }
  }
}

// Parses into the copy `s` and stores it only when a command is accepted. For "TRZ,A,9,300,0,0,0"
// the copy's cc becomes 9, but 300 is no byte, so `status_` stays as it was. Field counts are
// tested before the fields are indexed, and that order must stay.
void LegacyBoardSim::handle_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  const auto f = split(line, ',');
  LegacyStatus s = status_;
  bool print = false;
  bool changed = false;
  switch (options_.model) {
    case LegacyModel::MTorlu:
      if (f[0] == "TRZ" && (f.size() == 7 || f.size() == 8) && (f[1] == "A" || f[1] == "R") &&
          to_byte(f[2], s.cc) && to_byte(f[3], s.channel) && to_colour(f, 4, s)) {
        s.mode = f[1] == "R" ? 1 : 0;
        std::uint8_t sens = 0;
        // An unreadable eighth field does not reject the command: the other values apply and the
        // old sensitivity stays.
        if (f.size() == 8 && to_byte(f[7], sens)) s.sensitivity = sens;
        changed = print = true;
      }
      break;
    case LegacyModel::Brenvolix:
      if (f[0] == "VexaPYD" && f.size() == 6 && to_byte(f[1], s.cc) && to_byte(f[2], s.channel) &&
          to_colour(f, 3, s)) {
        changed = print = true;
      }
      break;
    case LegacyModel::Torlu:
      // Just the greeting sets `print` for this model; the setting commands below change the
      // status silently.
      if (line == "say TORLU") print = true;
      for (std::uint16_t m = 0; m < 4; ++m) {
        if (line == TORLU_MODES[m]) s.mode = m, changed = true;
      }
      if (f[0] == "RGB" && f.size() == 4 && to_colour(f, 1, s)) changed = true;
      if (f[0] == "KEYS" && f.size() == 3) s.left_keys = f[1], s.right_keys = f[2], changed = true;
      if (std::uint8_t v; f[0] == "SENSITIVITY" && f.size() == 2 && to_byte(f[1], v)) {
        s.sensitivity = v, changed = true;
      }
      if (f[0] == "SCROLL_DIRECTION" && f.size() == 2) s.reverse = f[1] == "1", changed = true;
      break;
    default:
      break;
  }
  // With `apply_commands` off, a command that asks for a print is still answered, but with the old
  // values.
  if (changed && options_.apply_commands) status_ = s;
  if (print) queue_status_locked();
}

SerialPortOpener modem_lines_stand_in(std::shared_ptr<ModemLines> lines) {
  // Without a caller's recorder the opener makes its own, so the ports need no null check. Every
  // port from one opener adds to the same counters.
  if (!lines) lines = std::make_shared<ModemLines>();
  return [lines](const std::string& path,
                 const SerialSettings& settings) -> Result<std::unique_ptr<SerialPort>> {
    auto real = open_serial_port(path, settings);
    if (!real) return std::unexpected(std::move(real.error()));
    return std::unique_ptr<SerialPort>(std::make_unique<ModemStandIn>(std::move(*real), lines));
  };
}

}  // namespace vexa::sim
