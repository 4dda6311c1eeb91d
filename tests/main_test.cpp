/*
 * Checks the command line at two levels: first the parsing, mode choice and report writing called
 * in-process, then the built binary run as a child process. The in-process tests pass argument
 * lists straight in and use a temporary folder, a simulated HID bus and a lambda in place of the
 * real window. The child-process tests compare exit status and output streams, so a message sent
 * to the wrong stream fails them. Their expected results depend on the devices attached to the
 * machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "main/cli.h"
#include "main/firmware_reports.h"
#include "main/reports.h"
#include "support/process.h"
#include "support/sim_management.h"
#include "support/temp_dir.h"

namespace vexa {
namespace {

using test::read_file;
using test::TempDir;

namespace fs = std::filesystem;

// An option matches a whole argument exactly, including case, and position 0 is searched too. Its
// value is whatever argument follows, even one that looks like another option.
TEST(CommandLine, OptionRule) {
  struct Case {
    Arguments args;
    const char* option;
    bool present;
    // Nothing after the option gives nullopt, while an explicit empty argument gives an empty
    // string, so the two stay distinct.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"vexa"}, "--device", false, std::nullopt},
      {{"vexa", "--device"}, "--device", true, std::nullopt},
      {{"vexa", "--device", "knob"}, "--device", true, "knob"},
      {{"vexa", "--device", "--demo"}, "--device", true, "--demo"},
      {{"vexa", "--device", "a", "--device", "b"}, "--device", true, "a"},
      // Only the first occurrence counts, even when it is the last argument's twin.
      {{"vexa", "--report", "x", "--report"}, "--report", true, "x"},
      {{"vexa", "x", "--report"}, "--report", true, std::nullopt},
      {{"--report", "out.json"}, "--report", true, "out.json"},
      {{"vexa", "--Report", "x", "--report=x"}, "--report", false, std::nullopt},
      {{"vexa", "--device", ""}, "--device", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_option(c.args, c.option), c.present) << ::testing::PrintToString(c.args);
    EXPECT_EQ(option_value(c.args, c.option), c.value) << ::testing::PrintToString(c.args);
  }
  // Being taken as the value of --device does not use up --demo; it still counts as an option in
  // its own right.
  EXPECT_TRUE(has_option({"vexa", "--device", "--demo"}, "--demo"));
  EXPECT_EQ(report_path_argument({"vexa", "--probe", "--report"}), std::nullopt);
  EXPECT_EQ(report_path_argument({"vexa", "--report", "r.json", "--probe"}), "r.json");
}

// Precedence belongs to the modes, not to their position. With --update-probe,
// --manual-updater-probe and --probe given in that order, the second one wins.
TEST(CommandLine, FirstModeInFixedOrderWins) {
  using M = DiagnosticMode;
  struct Case {
    Arguments args;
    std::optional<M> mode;
  };
  const Case cases[] = {
      {{"vexa"}, std::nullopt},
      {{"vexa", "--demo", "--unknown", "probe"}, std::nullopt},
      {{"vexa", "--probe", "--check-firmware-access"}, M::CheckFirmwareAccess},
      {{"vexa", "--update-probe", "--list-usb-ports", "--manual-updater-probe"}, M::ListUsbPorts},
      {{"vexa", "--update-probe", "--manual-updater-probe", "--probe"}, M::ManualUpdaterProbe},
      {{"vexa", "--probe", "--serial-probe"}, M::SerialProbe},
      {{"vexa", "--serial-probe", "--probe"}, M::SerialProbe},
      {{"vexa", "--update-probe", "--probe"}, M::Probe},
      {{"vexa", "--update-probe"}, M::UpdateProbe},
      {{"vexa", "--report", "--probe"}, M::Probe},  // a value never hides an option
      {{"--list-usb-ports"}, M::ListUsbPorts},      // the program's own path takes part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, WithoutDiagnosticModeTheWindowStarts) {
  Arguments seen;
  int calls = 0;
  // Failing on purpose gives the test an error to follow back through main without needing a
  // display. The captures are by reference, so the count carries over to the second main call
  // below.
  WindowStart window = [&](const Arguments& args) -> Status {
    ++calls;
    seen = args;
    return fail(Error("Could not open Vexa Manager").caused_by(Error("no display")));
  };
  const Arguments args = {"vexa", "--demo", "--device", "Knob", "stray"};
  auto status = vexa::main(args, window);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, args);
  ASSERT_FALSE(status);
  // The displayed text joins the outer error and its cause with a colon and a space.
  EXPECT_EQ(status.error().display(), "Could not open Vexa Manager: no display");

  // A diagnostic mode wins over the window; an empty bus keeps it local.
  sim::ScopedHidHost empty_bus(std::make_shared<sim::SimHidBus>());
  auto probe = vexa::main({"vexa", "--probe", "--demo"}, window);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().display(), "No compatible management HID device is connected");
  EXPECT_EQ(calls, 1);
}

TEST(EmitReport, FileInMissingFolderHasNoTrailingNewline) {
  TempDir dir;
  // Neither a nor b exists yet, so the write has to create both levels.
  const auto path = dir.path() / "a" / "b" / "report.json";
  ASSERT_TRUE(emit_report({"vexa", "--report", path.string()}, "{\n  \"x\": 1\n}"));
  EXPECT_EQ(read_file(path), "{\n  \"x\": 1\n}");
  // Replaces the contents of an existing file.
  ASSERT_TRUE(emit_report({"vexa", "--report", path.string()}, "[]"));
  // The new text is shorter than the old, so a file that was not truncated would show leftover
  // bytes here.
  EXPECT_EQ(read_file(path), "[]");
  const auto mode = fs::status(path).permissions();
  EXPECT_EQ(mode & fs::perms::owner_write, fs::perms::owner_write);
}

TEST(EmitReport, WriteFailuresAreErrors) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  // The temporary stream closes at the end of this statement, so the file exists before it is used
  // as a parent folder.
  std::ofstream(blocker) << "x";
  auto under_file = emit_report({"vexa", "--report", (blocker / "r.json").string()}, "[]");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().display(), "Not a directory");

  // /dev/full opens normally and fails on write, so with buffered output the error may appear only
  // at flush or close.
  auto full = emit_report({"vexa", "--report", "/dev/full"}, "[]");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "No space left on device");

  auto folder = emit_report({"vexa", "--report", dir.path().string()}, "[]");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "Is a directory");
}

TEST(EmitReport, StandardOutputGetsOneNewline) {
  TempDir dir;
  const auto path = dir.path() / "stdout";
  // Text still buffered from the test runner would otherwise land in the capture file once
  // descriptor 1 is redirected.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  FILE* capture = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(capture), STDOUT_FILENO);
  // The report must have left any stdio buffer when this returns, or it would go to the restored
  // output instead of the file. The checks wait until after the restore so that failure messages
  // stay visible.
  auto status = emit_report({"vexa", "--report"}, "[]");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(capture);
  ASSERT_TRUE(status);
  EXPECT_EQ(read_file(path), "[]\n");
}

// --- The built executable on this machine, which has no controllers ---

using test::run_process;
using test::StdoutMode;

// Finding nothing is a success here: both keys are still printed, with empty lists.
TEST(Executable, ListUsbPortsWithoutPorts) {
  auto r = run_process(VEXA_BINARY, {"--list-usb-ports"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"firmware\": [],\n  \"ports\": []\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Executable, SerialProbeWithoutDevices) {
  // The second list also proves precedence, because --probe without a device would exit with 1.
  for (auto args : {Arguments{"--serial-probe"}, Arguments{"--probe", "--serial-probe"}}) {
    auto r = run_process(VEXA_BINARY, args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
  }
}

TEST(Executable, ProbeWithoutDeviceFailsQuietlyOnStdout) {
  TempDir dir;
  const auto report = dir.path() / "never" / "probe.json";
  auto r = run_process(VEXA_BINARY, {"--probe", "--report", report.string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No compatible management HID device is connected\n");
  // The failure comes before the report file is created, so no empty file is left behind.
  EXPECT_FALSE(fs::exists(report));
}

TEST(Executable, ReportFileAndStdoutDifferOnlyByNewline) {
  TempDir dir;
  const auto report = dir.path() / "missing" / "ports.json";
  auto to_file = run_process(VEXA_BINARY, {"--report", report.string(), "--list-usb-ports"});
  EXPECT_EQ(to_file.exit_status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  // With --report last there is no path, so the report goes to standard output.
  auto to_stdout = run_process(VEXA_BINARY, {"--list-usb-ports", "--report"});
  EXPECT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
  EXPECT_EQ(read_file(report) + "\n", to_stdout.out);
}

// Standard output failures carry a prefix naming the destination, while a failed report file gives
// just the system's text.
TEST(Executable, UnwritableReportFailsWithStatusOne) {
  struct Case {
    StdoutMode mode;
    Arguments args;
    std::string err;
  };
  const Case cases[] = {
      {StdoutMode::ReaderGone,
       {"--serial-probe"},
       "Could not write the report to standard output: Broken pipe\n"},
      {StdoutMode::Closed,
       {"--serial-probe"},
       "Could not write the report to standard output: Bad file descriptor\n"},
      {StdoutMode::Full,
       {"--serial-probe"},
       "Could not write the report to standard output: No space left on device\n"},
      {StdoutMode::Capture,
       {"--serial-probe", "--report", "/dev/full"},
       "No space left on device\n"},
  };
  for (const auto& c : cases) {
    auto r = run_process(VEXA_BINARY, c.args, c.mode);
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. The
    // program has to survive it to report the error and exit with 1.
    EXPECT_EQ(r.signal, std::nullopt);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Executable, CatalogModesWithoutWebHostFailCleanly) {
  // The executable asks only the build's own endpoint, and tests stay local.
  if (!firmware_endpoint().host.empty()) GTEST_SKIP() << "this build has a web host";
  // GTEST_SKIP returns from the test, so this loop runs only when the host is empty.
  for (const char* mode : {"--check-firmware-access", "--manual-updater-probe"}) {
    auto r = run_process(VEXA_BINARY, {mode});
    EXPECT_EQ(r.exit_status, 1) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, "This build has no Quendrel web host\n") << mode;
  }
}

}  // namespace
}  // namespace vexa
