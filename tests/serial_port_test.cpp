// The termios layer against real ptys: line settings as read back from the
// kernel, time-outs, hang-ups, exclusive access, other programs holding the
// port and the modem-line failure a pty gives.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/serial_port_holders.h"
#include "support/crowd.h"
#include "support/fifo.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

class Pty {
 public:
  // The slave end stays open until the destructor runs, so the pty's line settings and queued
  // bytes outlive a SerialPort that a test opens on the path and closes again.
  Pty() {
    auto pty = sim::open_raw_pty(/*nonblocking_master=*/false);
    master_ = pty.master;
    slave_ = pty.slave;
    path_ = std::move(pty.path);
  }
  ~Pty() {
    close_master();
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& path() const { return path_; }
  // A failed ASSERT returns from this method only, so the calling test carries on with nothing
  // sent. It also needs the void return type.
  void send(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Setting the descriptor to -1 lets the destructor call this again after a test has already hung
  // up. A second close of the same number could hit a descriptor opened since.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // What the port wrote, waiting up to a second for `count` bytes.
  std::string take(std::size_t count) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    // A pty may hand over one write in several pieces, so pieces are joined until enough have
    // come. Each read asks for a whole buffer, so the result can be longer than `count`.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A function that returns a value cannot use ASSERT, so a failed open is recorded here with the
// port's own message and comes back as null. Callers that go on to use the port must stop on null
// themselves, hence the ASSERT_TRUE(port) after the calls.
std::unique_ptr<SerialPort> open_or_die(const std::string& path, SerialSettings settings = {}) {
  auto port = open_serial_port(path, settings);
  EXPECT_TRUE(port) << port.error().display();
  return port ? std::move(*port) : nullptr;
}

std::string read_text(SerialPort& port, std::size_t count) {
  std::string out;
  std::uint8_t buffer[64];
  // A failed read uses up a try and the loop goes on, so input that never comes ends the loop
  // after 100 reads. With a read time-out of 30 ms that is about 3 s. As in take(), the text may
  // be longer than `count`.
  for (int tries = 0; out.size() < count && tries < 100; ++tries) {
    auto got = port.read(buffer);
    if (got) out.append(reinterpret_cast<char*>(buffer), *got);
  }
  return out;
}

TEST(SerialPort, ConfiguresEveryBaudRateAsRaw8N1WithoutFlowControl) {
  const std::pair<std::uint32_t, speed_t> rates[] = {
      {1200, B1200}, {9600, B9600}, {57600, B57600}, {115200, B115200}};
  for (auto [baud, code] : rates) {
    Pty pty;
    // Start from the cooked defaults a fresh port has.
    termios cooked{};
    ASSERT_EQ(::tcgetattr(pty.master(), &cooked), 0);
    // The expectations below want these flags cleared, so an open that left ICANON or IXON as it
    // found them would fail the test.
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_iflag |= IXON | ICRNL;
    cooked.c_cflag |= PARENB | CRTSCTS;
    ASSERT_EQ(::tcsetattr(pty.master(), TCSANOW, &cooked), 0);

    auto port = open_or_die(pty.path(), {.baud = baud});
    ASSERT_TRUE(port);
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);  // a master reads its slave's settings
    EXPECT_EQ(::cfgetospeed(&t), code) << baud;
    EXPECT_EQ(::cfgetispeed(&t), code) << baud;
    // Masking with CSIZE and the three flags checks four things at once: eight data bits, no
    // parity, one stop bit and no RTS/CTS flow control. Other control bits may have any value.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

TEST(SerialPort, RefusesWhatCannotBeASerialPort) {
  // /dev/null is not a terminal either, yet the baud rate is what gets reported, so the rate has
  // to be judged before the device. The last case uses the same path with the default rate and
  // reaches the terminal check.
  EXPECT_EQ(open_serial_port("/dev/null", {.baud = 1234}).error().display(),
            "Unsupported baud rate 1234");
  EXPECT_EQ(open_serial_port("/nonexistent/tty", {}).error().display(),
            "Cannot open /nonexistent/tty: No such file or directory");
  EXPECT_EQ(open_serial_port("/dev/null", {}).error().display(), "/dev/null is not a serial port");
}

TEST(SerialPort, ReadTimesOutThenDeliversWhatArrived) {
  Pty pty;
  auto port = open_or_die(pty.path(), {.read_timeout = 30ms});
  ASSERT_TRUE(port);
  std::uint8_t buffer[8];

  const auto start = std::chrono::steady_clock::now();
  auto quiet = port->read(buffer);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, SerialReadFailure::TimedOut);
  // The bound lies 5 ms under the time-out, which tolerates a wait that ends slightly early but
  // still catches a read that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  // Twelve bytes meet a buffer of eight: the first read takes "01234567", and "89AB" must stay
  // queued for the next one.
  pty.send("0123456789AB");
  auto got = port->read(buffer);  // no more than the buffer holds
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 8u);
  EXPECT_EQ(read_text(*port, 4), "89AB");

  // The input is drained by now, so a zero time-out has to report TimedOut straight away, not wait
  // without limit.
  ASSERT_TRUE(port->set_read_timeout(0ms));
  EXPECT_EQ(port->read(buffer).error().kind, SerialReadFailure::TimedOut);
}

TEST(SerialPort, HangUpIsAFailureNotATimeOut) {
  Pty pty;
  // The time-out is twice the 1000 ms allowed below, so a read that sat it out could not pass.
  auto port = open_or_die(pty.path(), {.read_timeout = 2000ms});
  ASSERT_TRUE(port);
  pty.send("hello");
  // Taking the greeting first leaves the queue empty, so the next read can meet nothing but the
  // hang-up.
  EXPECT_EQ(read_text(*port, 5), "hello");
  pty.close_master();  // a pty hangs its slave up at once, like an unplugged board

  std::uint8_t buffer[8];
  const auto start = std::chrono::steady_clock::now();
  auto gone = port->read(buffer);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SerialReadFailure::HungUp);
  EXPECT_EQ(gone.error().error.message(), "Serial port hung up");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);  // not by waiting out the time-out
  EXPECT_FALSE(port->write_all(std::string_view("x")));
}

TEST(SerialPort, WritesEverythingAndFlushKeepsPendingInput) {
  Pty pty;
  auto port = open_or_die(pty.path());
  ASSERT_TRUE(port);

  // More than a pty buffers, so the write has to wait for the reader.
  std::string big(200'000, '\0');
  // The repeating alphabet makes lost, doubled or swapped pieces show up in the comparison, which
  // a run of one letter would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string seen;
  // The reader has to run beside write_all, which cannot finish until the pty is drained. Its
  // deadline keeps the join from waiting on bytes that never come.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.size() < big.size() && std::chrono::steady_clock::now() < deadline) {
      seen += pty.take(big.size() - seen.size());
    }
  });
  EXPECT_TRUE(port->write_all(big));
  // `seen` has no lock. The reader alone touches it until this join, and only then may the test
  // look at it.
  reader.join();
  EXPECT_EQ(seen, big);

  pty.send("pending");
  // The pause lets the input reach the slave's queue before the write and the flush. A flush that
  // also threw away input would then lose "pending" and fail the last check.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(port->write_all(std::string_view("cmd\n")));
  EXPECT_TRUE(port->flush());
  EXPECT_EQ(pty.take(4), "cmd\n");
  EXPECT_EQ(read_text(*port, 7), "pending");
}

TEST(SerialPort, WriteToAStalledPeerTimesOut) {
  Pty pty;
  auto port = open_or_die(pty.path(), {.write_timeout = 50ms});
  ASSERT_TRUE(port);
  const std::string big(1'000'000, 'x');  // nobody reads the master
  auto written = port->write_all(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "Serial write timed out");
}

TEST(SerialPort, SecondOpenFailsUntilTheFirstCloses) {
  Pty pty;
  auto first = open_or_die(pty.path());
  ASSERT_TRUE(first);
  auto second = open_serial_port(pty.path(), {});
  ASSERT_FALSE(second);
  // The holder here is the test's own process, so the message ends without naming one, unlike the
  // refusals in the SerialPortHolders tests.
  EXPECT_EQ(second.error().display(), pty.path() + " is in use by another program");

  first.reset();
  EXPECT_TRUE(open_serial_port(pty.path(), {}));
}

// --- Other programs holding the port ---

std::string holding(pid_t pid) {
  // The process name is part of the expected text, so the helper that holds the port has to show
  // up as "sleep".
  return ": Process " + std::to_string(pid) + " (sleep) has it open";
}

TEST(SerialPortHolders, APlainOpenerInAnotherProcessKeepsThePort) {
  Pty pty;
  {
    // The inner block sets the holder's lifetime: the open after it succeeds only if the port has
    // been let go by the closing brace.
    sim::PlainPortHolder holder(pty.path());
    auto refused = open_serial_port(pty.path(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              pty.path() + " is in use by another program" + holding(holder.pid()));
  }
  // This process's own descriptors (the pty's ends) hold nothing against it.
  EXPECT_TRUE(open_or_die(pty.path()));
}

// Serves as user id and group id alike: fchown takes it for both, and open_as passes it to setgid
// as well as setuid.
constexpr uid_t NOBODY = 65534;

// open_serial_port in a child process running as `uid`: empty when the port
// opened, else the error.
std::string open_as(uid_t uid, const std::string& path) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "no pipe";
  // Dropping root cannot be undone, so it happens in a child and the test process keeps its
  // rights. The child reports through the pipe and leaves with _exit, so it never returns into the
  // test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      text = "cannot become the user";
    } else if (auto port = open_serial_port(path, {}); !port) {
      text = port.error().display();
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[512];
  // The read returns 0 only when no write end is left open, so the parent has to close its own
  // copy first. Otherwise this loop would never end.
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(answer[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Root ignores TIOCEXCL and may read every process's descriptors; a user may
// read only their own. Both sides run as a plain user here.
TEST(SerialPortHolders, AsAPlainUserAHolderOfTheSameUserIsSeenAndOthersAreNotGuessedAt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the two sides as another user";
  Pty pty;
  // Changing the owner through the open slave changes the device node itself, which lets the
  // unprivileged child open it by path.
  ASSERT_EQ(::fchown(pty.slave(), NOBODY, NOBODY), 0);
  {
    sim::PlainPortHolder holder(pty.path(), NOBODY);
    EXPECT_EQ(open_as(NOBODY, pty.path()),
              pty.path() + " is in use by another program" + holding(holder.pid()));
  }
  EXPECT_EQ(open_as(NOBODY, pty.path()), "");
  {
    // A holder whose descriptors this user cannot read.
    sim::PlainPortHolder holder(pty.path());
    // The empty answer means that the port opened: a holder that cannot be seen is no reason to
    // refuse.
    EXPECT_EQ(open_as(NOBODY, pty.path()), "");
  }
}

TEST(SerialPortHolders, LiveUucpLockFilesHoldThePortAndStaleOnesDoNot) {
  Pty pty;
  test::TempDir locks;
  const std::vector<std::filesystem::path> dirs{locks.path() / "missing", locks.path()};
  const auto lock_file =
      locks.path() / ("LCK.." + std::filesystem::path(pty.path()).filename().string());
  auto write_lock = [&](const std::string& bytes) {
    std::ofstream(lock_file, std::ios::binary | std::ios::trunc) << bytes;
  };
  EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), dirs), std::nullopt);

  sim::PlainPortHolder other("/dev/null");  // alive, but not on the port
  const std::string held =
      "Process " + std::to_string(other.pid()) + " holds its lock file " + lock_file.string();
  const int binary = other.pid();
  // The HDB form, as some tools write it with their name and user after the
  // number, and the old binary form.
  for (const char* format : {"%10d\n", "%10d minicom root\n", "%d\tcu\n", "%d", "  %d  \n"}) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<int>(other.pid()));
    write_lock(text);
    EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), dirs), held) << format;
  }
  write_lock(std::string(reinterpret_cast<const char*>(&binary), sizeof binary));
  EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), dirs), held);

  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  for (const std::string& stale :
       {std::to_string(ended) + "\n", std::to_string(::getpid()) + "\n", std::string("lock\n"),
        std::string("0\n"), std::string(), std::to_string(other.pid()) + "x\n",
        "pid " + std::to_string(other.pid()) + "\n"}) {
    write_lock(stale);
    EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), dirs), std::nullopt) << stale;
  }
}

// A port reached through a link is locked by tools under either name: the
// link's own, or the device's it leads to.
TEST(SerialPortHolders, ALinkedPortsLockIsSeenUnderBothNames) {
  Pty pty;
  test::TempDir locks;
  const auto link = locks.path() / "ttyACM0";
  std::filesystem::create_symlink(pty.path(), link);
  sim::PlainPortHolder other("/dev/null");
  const std::string device_name = std::filesystem::path(pty.path()).filename().string();
  for (const std::string& name : {std::string("ttyACM0"), device_name}) {
    const auto lock_file = locks.path() / ("LCK.." + name);
    test::write_file(lock_file, std::to_string(other.pid()) + "\n");
    EXPECT_EQ(
        other_port_holder(pty.slave(), link.string(), {locks.path()}),
        "Process " + std::to_string(other.pid()) + " holds its lock file " + lock_file.string())
        << name;
    std::filesystem::remove(lock_file);
  }
  EXPECT_EQ(other_port_holder(pty.slave(), link.string(), {locks.path()}), std::nullopt);
}

// A lock folder is open to every user, who could leave a pipe or a link to
// a device under a lock's name: it is never opened.
TEST(SerialPortHolders, ALockThatIsNoFileIsNeverOpened) {
  Pty pty;
  test::TempDir locks;
  const auto lock_file =
      locks.path() / ("LCK.." + std::filesystem::path(pty.path()).filename().string());
  test::make_fifo(lock_file);
  EXPECT_FALSE(test::opened_for_reading(lock_file, [&] {
    EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), {locks.path()}), std::nullopt);
  }));
}

// The look-up runs before every port opening, and a bootloader search opens
// ports again and again. Its figure is bench/port_holders_bench.cpp's; this
// bound is generous for a loaded machine and the sanitizer build, yet well
// below the half second a walk on one thread takes.
TEST(SerialPortHolders, ALookUpAmongTwoThousandBusyProcessesIsQuick) {
  Pty pty;
  const test::ProcessCrowd crowd(2000, 20);
  auto best = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), {}), std::nullopt);
    best = std::min(best, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(best, 250ms);
  // The one holder among them is still found.
  sim::PlainPortHolder holder(pty.path());
  EXPECT_EQ(other_port_holder(pty.slave(), pty.path(), {}),
            "Process " + std::to_string(holder.pid()) + " (sleep) has it open");
}

TEST(SerialPort, ModemLinesOnAPtyFailHonestly) {
  Pty pty;
  auto port = open_or_die(pty.path());
  ASSERT_TRUE(port);
  // The expected text comes from strerror, so the test does not depend on how the C library words
  // the error.
  const std::string enotty = std::strerror(ENOTTY);
  EXPECT_EQ(port->set_dtr(true).error().display(), "Cannot set DTR: " + enotty);
  EXPECT_EQ(port->set_rts(false).error().display(), "Cannot set RTS: " + enotty);
}

}  // namespace
}  // namespace vexa
