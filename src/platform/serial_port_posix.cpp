// Serial ports over POSIX termios.
//
// The descriptor stays non-blocking and time-outs come from poll(). VMIN is 1
// so that a read without data reports EAGAIN: with VMIN 0 Linux returns 0 for
// "no data", which could not be told from a hang-up.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/serial_port.h"
#include "platform/serial_port_holders.h"

namespace vexa {
namespace {

// Opens a tty as an exclusive raw port and moves bytes over it. `open_serial_port` looks up the
// termios speed, opens the descriptor, locks it, looks for other holders and claims exclusive use,
// and only then lets `configure` change the line. The finished descriptor passes to a
// `PosixSerialPort`, which owns it until destruction. Reads and writes share that descriptor and
// the time-outs in `settings_`, with no mutex around them, so changing the read time-out must not
// race with a read on another thread.
struct BaudRate {
  std::uint32_t rate;
  speed_t code;
};

constexpr std::array<BaudRate, 10> BAUD_RATES{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
}};

// Exact matches only: 115200 gives B115200, 100000 gives nothing. A `speed_t` is a code that need
// not equal the rate, so a rate must come through this table and not through a cast.
std::optional<speed_t> speed_code(std::uint32_t baud) {
  for (const auto& b : BAUD_RATES) {
    if (b.rate == baud) return b.code;
  }
  return std::nullopt;
}

Error os_error(int error_number) { return Error(std::strerror(error_number)); }

// The caller's message stays outermost and the system's text for the error number becomes its
// cause.
Error os_error(std::string message, int error_number) {
  return Error(std::move(message)).caused_by(os_error(error_number));
}

std::unexpected<SerialReadError> read_failure(SerialReadFailure kind, Error error) {
  return std::unexpected<SerialReadError>(SerialReadError{kind, std::move(error)});
}

// A vanished USB device or a closed pty master shows up as one of these.
bool is_hang_up_errno(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

// poll() takes an int and waits forever on a negative value, so -5 ms becomes 0, an immediate
// check. The upper limit keeps the cast within int.
int poll_timeout_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(timeout.count());
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string path, SerialSettings settings)
      : fd_(fd), path_(std::move(path)), settings_(settings) {}
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  ~PosixSerialPort() override {
    // TIOCEXCL outlives our descriptor on a pty; leave the port openable.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
  }

  // One wait and at most one read, so a short result is normal: with 5 bytes waiting, a 64-byte
  // buffer gets 5. Callers that need more must call again.
  SerialReadResult read(std::span<std::uint8_t> buffer) override {
    // A zero-length read() could return 0, which is taken for a hang-up further down.
    if (buffer.empty()) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout_ms(settings_.read_timeout));
    if (ready < 0) {
      // Saved before the error objects are built, since work done there may change errno.
      const int e = errno;
      if (e == EINTR)
        return read_failure(SerialReadFailure::Interrupted, Error("Serial read interrupted"));
      return read_failure(SerialReadFailure::Failed, os_error("Serial read failed", e));
    }
    if (ready == 0)
      return read_failure(SerialReadFailure::TimedOut, Error("Serial read timed out"));
    if (p.revents & POLLNVAL) {
      return read_failure(SerialReadFailure::Failed, Error("Serial read failed: port is not open"));
    }
    // Read even on POLLHUP: bytes that arrived before the hang-up come first.
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return read_failure(SerialReadFailure::HungUp, Error("Serial port hung up"));
    const int e = errno;
    // Readiness is only a hint: the bytes may be gone by the time of the read. That counts as no
    // data yet, not as a broken port.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      return read_failure(SerialReadFailure::WouldBlock, Error("Serial read would block"));
    }
    if (e == EINTR)
      return read_failure(SerialReadFailure::Interrupted, Error("Serial read interrupted"));
    if (is_hang_up_errno(e)) {
      return read_failure(SerialReadFailure::HungUp, os_error("Serial port hung up", e));
    }
    return read_failure(SerialReadFailure::Failed, os_error("Serial read failed", e));
  }

  // Keeps writing from where the last partial write stopped: if 60 of 100 bytes are taken, the
  // next call offers the 40 from offset 60. The time-out starts afresh with each wait, so it
  // limits one stall and not the whole transfer. After a failure some bytes may already have gone
  // out, and the error does not say how many.
  Status write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      // A write that returns 0 sets no errno; treating it as EAGAIN sends it to poll() instead of
      // acting on a stale value.
      const int e = n < 0 ? errno : EAGAIN;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        if (is_hang_up_errno(e)) return fail(os_error("Serial port hung up", e));
        return fail(os_error("Serial write failed", e));
      }
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout_ms(settings_.write_timeout));
      // Back to the write, which may succeed by now; if not, the full time-out begins again.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(os_error("Serial write failed", errno));
      if (ready == 0) return fail("Serial write timed out");
      // poll() reports these flags without being asked, even along with POLLOUT, so they are
      // checked before another write is tried.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return fail("Serial port hung up");
    }
    return {};
  }

  // Blocks until the driver has sent everything; the time-outs in `settings_` play no part. A
  // signal only restarts the wait.
  Status flush() override {
    while (::tcdrain(fd_) != 0) {
      if (errno != EINTR) return fail(os_error("Cannot drain serial output", errno));
    }
    return {};
  }

  Status set_dtr(bool on) override { return set_modem_line(TIOCM_DTR, on, "Cannot set DTR"); }
  Status set_rts(bool on) override { return set_modem_line(TIOCM_RTS, on, "Cannot set RTS"); }

  // Takes effect at the next read. Zero or less makes reads return at once when nothing is
  // waiting.
  Status set_read_timeout(std::chrono::milliseconds timeout) override {
    settings_.read_timeout = timeout;
    return {};
  }

 private:
  // TIOCMBIS and TIOCMBIC touch only the bits in the mask, so switching DTR leaves RTS as it was,
  // and the other way round.
  Status set_modem_line(int line, bool on, const char* message) {
    int bits = line;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return fail(os_error(message, errno));
    return {};
  }

  int fd_;
  std::string path_;
  SerialSettings settings_;
};

// 8N1, raw, no flow control of either kind, and reads that wait for a byte.
Status configure(int fd, speed_t speed) {
  termios t{};
  // Starts from the current settings, so fields not set below keep valid values.
  if (::tcgetattr(fd, &t) != 0) return fail(os_error("Not a serial port", errno));
  ::cfmakeraw(&t);
  // CSIZE is a mask over the whole character-size field, so it is cleared before CS8 goes in.
  // CLOCAL then ignores the carrier line, and CREAD turns the receiver on.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) {
    return fail(os_error("Cannot set the baud rate", errno));
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0)
    return fail(os_error("Cannot configure serial port", errno));

  // tcsetattr succeeds when any one setting took; check the ones that matter.
  termios back{};
  if (::tcgetattr(fd, &back) != 0) return fail(os_error("Cannot configure serial port", errno));
  if (::cfgetospeed(&back) != speed || ::cfgetispeed(&back) != speed) {
    return fail("The serial port refused the baud rate");
  }
  // With the other bits masked off, exactly CS8 must remain; leftover parity, a second stop bit or
  // RTS/CTS makes the comparison fail.
  if ((back.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) != CS8) {
    return fail("The serial port refused 8N1 without flow control");
  }
  return {};
}

}  // namespace

bool is_supported_baud(std::uint32_t baud) { return speed_code(baud).has_value(); }

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& path,
                                                     const SerialSettings& settings) {
  const auto speed = speed_code(settings.baud);
  // Checked before the open, so a bad rate never touches the device.
  if (!speed) return fail("Unsupported baud rate " + std::to_string(settings.baud));

  // O_NONBLOCK keeps the open from waiting for a carrier and later makes reads and writes report
  // EAGAIN. O_NOCTTY stops the port from becoming our controlling terminal. O_CLOEXEC closes it in
  // programs we start, which would otherwise keep the lock alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error("Cannot open " + path, errno));
  // Each failure after the open leaves through here, so the descriptor is closed once. The error
  // is built before close() can change errno.
  auto close_on_error = [fd](Error error) {
    ::close(fd);
    return fail(std::move(error));
  };

  if (!::isatty(fd)) return close_on_error(Error(path + " is not a serial port"));
  // Root ignores TIOCEXCL, so an advisory lock keeps a second program out.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // flock belongs to the open file description, so a second open within this same process is
    // refused here too; the holder search below skips our own process.
    const int e = errno;
    if (e == EWOULDBLOCK) return close_on_error(Error(path + " is in use by another program"));
    return close_on_error(os_error("Cannot lock " + path, e));
  }
  // Before any setting changes: a holder's line must stay as it has it.
  if (auto holder = other_port_holder(fd, path)) {
    return close_on_error(Error(path + " is in use by another program").caused_by(Error(*holder)));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return close_on_error(os_error("Cannot open " + path + " for exclusive use", errno));
  }
  // No `PosixSerialPort` exists yet to lift the exclusive mode in its destructor, so it is lifted
  // by hand before the close.
  if (auto configured = configure(fd, *speed); !configured) {
    ::ioctl(fd, TIOCNXCL);
    return close_on_error(std::move(configured.error()).context("Cannot set up " + path));
  }
  return std::unique_ptr<SerialPort>(std::make_unique<PosixSerialPort>(fd, path, settings));
}

}  // namespace vexa
