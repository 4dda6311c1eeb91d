// Whole firmware updates against a simulated board: registry, HID bus, the
// application's port and the Caterina bootloader on ptys (support/flash_world.h).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "firmware/hex.h"
#include "firmware/mod.h"
#include "firmware/releases.h"
#include "support/flash_world.h"

namespace vexa {
namespace {

using sim::FlashWorld;
using sim::FlashWorldOptions;
using namespace std::chrono_literals;

// The pattern makes misplaced data visible. Since 7 is odd, 256 consecutive bytes take 256
// different values: image[0] is 1, image[1] is 8, image[128] is 129 and image[255] is 250. The
// default size is two 128-byte blocks, and they differ from each other.
std::vector<std::uint8_t> sample_image(std::size_t size = 256) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return image;
}

// The application area as the board must hold it afterwards.
std::vector<std::uint8_t> padded(const std::vector<std::uint8_t>& image) {
  // A short image does not leave old contents behind it: the rest of the area is expected to read
  // 0xFF, the value of erased flash.
  auto area = image;
  area.resize(APPLICATION_SIZE, 0xFF);
  return area;
}

ReleaseToInstall release_of(const std::vector<std::uint8_t>& image, std::string version = "1.4.0") {
  return {"mtorlu_hr", std::move(version), image};
}

// Runs a release update with everything the world supplies: the socket, the identity read before
// the update, the progress log and the options. Cases vary the world or the image, and success
// yields the device found again afterwards.
Result<DeviceEntry> install(FlashWorld& world, const std::vector<std::uint8_t>& image,
                            std::string version = "1.4.0") {
  return flash_release_update(release_of(image, std::move(version)), world.socket(),
                              world.identity_before(), world.progress(), world.flash_options());
}

// The recovery path takes no family, version or earlier identity, so it has nothing to compare a
// returning device with. Its result is the serial port that was written through.
Result<UsbSerialPort> recover(FlashWorld& world, const std::vector<std::uint8_t>& image) {
  return flash_recovery_image(image, world.socket(), world.progress(), world.flash_options());
}

// The lock is free (and not poisoned) once the call is over.
void expect_lock_free(FlashWorld& world) {
  // The lock is tried from another thread so that the wait for it can be limited to 5 seconds and
  // a lock still held is reported as such. The value returned tells whether an earlier holder left
  // it poisoned.
  auto taken = std::async(std::launch::async, [&] { return world.lock.lock().poisoned(); });
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready) << "the flash kept the discovery lock";
  EXPECT_FALSE(taken.get());
}

// The order is part of the expectation. The first five stages also describe a recovery, which ends
// after verification.
const std::vector<std::string> INSTALL_STAGES{std::string(STAGE_ENTERING_BOOTLOADER),
                                              std::string(STAGE_WAITING_FOR_BOOTLOADER),
                                              std::string(STAGE_CONNECTING_TO_BOOTLOADER),
                                              std::string(STAGE_WRITING),
                                              std::string(STAGE_VERIFYING),
                                              std::string(STAGE_WAITING_FOR_DEVICE),
                                              std::string(STAGE_UPDATE_VERIFIED)};

// --- Whole updates ---

TEST(FlashInstall, ResetsWritesVerifiesAndFindsTheDeviceAgainAtItsSocket) {
  // The default world starts with the application running, so this case goes through the whole
  // path: touch, bootloader, write, verify and return.
  FlashWorld world({});
  auto image = sample_image();
  auto entry = install(world, image);
  ASSERT_TRUE(entry) << entry.error().display();

  EXPECT_EQ(entry->path, sim::BOARD_HID_PATH);
  EXPECT_EQ(entry->vendor, sim::BOARD_VENDOR);
  EXPECT_EQ(entry->product_id, sim::BOARD_PRODUCT);
  EXPECT_EQ(world.touches(), 1);
  // The pulse has a lower and an upper bound, so both a touch that is too short and one that
  // lingers fail.
  EXPECT_GE(world.touch_pulse(), 150ms);
  EXPECT_LT(world.touch_pulse(), 1s);
  EXPECT_EQ(world.bootloader().application(), padded(image));
  EXPECT_TRUE(world.bootloader().exited());
  // The image fills two blocks, yet every block of the application area is written with 'B' and
  // read back with 'g'. The padding is therefore programmed and verified like the image itself.
  EXPECT_EQ(world.bootloader().count('B'), FLASH_BLOCK_COUNT);
  EXPECT_EQ(world.bootloader().count('g'), FLASH_BLOCK_COUNT);
  expect_lock_free(world);

  // Every stage in order, with the fractions of the table.
  EXPECT_EQ(world.progress().stages(), INSTALL_STAGES);
  auto entries = world.progress().entries();
  // Three reports precede the writing, each block then gives one report while writing and one
  // while verifying, and two reports follow.
  ASSERT_EQ(entries.size(), 3 + 2 * FLASH_BLOCK_COUNT + 2);
  EXPECT_FLOAT_EQ(entries[0].fraction, 0.02f);
  EXPECT_FLOAT_EQ(entries[1].fraction, 0.1f);
  EXPECT_FLOAT_EQ(entries[2].fraction, 0.1f);
  for (std::size_t i = 0; i < FLASH_BLOCK_COUNT; ++i) {
    // The share of the area finished after block i. For i = 0 it is 128 / 28672, or 1/224, so
    // writing reports about 0.1518. At the last block it is 1, so writing ends at 0.55, where
    // verifying takes over and runs up to 0.95.
    const float end = static_cast<float>(128 * (i + 1)) / 28672.0f;
    EXPECT_FLOAT_EQ(entries[3 + i].fraction, 0.15f + 0.4f * end) << i;
    EXPECT_FLOAT_EQ(entries[3 + FLASH_BLOCK_COUNT + i].fraction, 0.55f + 0.4f * end) << i;
  }
  EXPECT_FLOAT_EQ(entries[entries.size() - 2].fraction, 0.97f);
  EXPECT_FLOAT_EQ(entries.back().fraction, 1.0f);
}

// The image has the full 28672 bytes, the largest size these cases install, so padding adds
// nothing. With the bootloader already present, both the touch and the stage that waits for it
// must be skipped.
TEST(FlashInstall, ABoardAlreadyInItsBootloaderIsFlashedWithoutATouch) {
  FlashWorld world({.starts_in_bootloader = true});
  auto image = sample_image(28672);
  auto entry = install(world, image);
  ASSERT_TRUE(entry) << entry.error().display();

  EXPECT_EQ(world.touches(), 0);
  EXPECT_EQ(world.bootloader().application(), padded(image));
  auto stages = world.progress().stages();
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[0], STAGE_ENTERING_BOOTLOADER);
  EXPECT_EQ(stages[1], STAGE_CONNECTING_TO_BOOTLOADER);
  EXPECT_EQ(world.progress().count(STAGE_WAITING_FOR_BOOTLOADER), 0u);
}

// A recovery returns the bootloader's port and must not enumerate HID devices at all, since the
// board may have no working application to come back with.
TEST(FlashRecovery, WritesThroughTheChosenPortWithoutWaitingForTheApplication) {
  FlashWorld world({});
  auto image = sample_image(128);
  auto port = recover(world, image);
  ASSERT_TRUE(port) << port.error().display();

  EXPECT_EQ(*port, world.bootloader_port());
  EXPECT_EQ(world.touches(), 1);
  EXPECT_EQ(world.bootloader().application(), padded(image));
  EXPECT_EQ(world.bus().enumerations(), 0u);
  // Cuts the list after STAGE_VERIFYING, leaving out the two stages that concern the returning
  // device.
  EXPECT_EQ(world.progress().stages(),
            std::vector<std::string>(INSTALL_STAGES.begin(), INSTALL_STAGES.begin() + 5));
  expect_lock_free(world);
}

// --- The discovery lock ---

TEST(FlashLock, IsHeldWhileWritingAndVerifyingAndFreeWhileTheDeviceReturns) {
  // A second thread asks for the lock at the first write report and, once it gets it, records how
  // many verify reports exist. If the lock were released early, that number would be below
  // FLASH_BLOCK_COUNT.
  FlashWorld world({});
  std::promise<std::size_t> taken;  // the verify reports seen when the lock came free
  auto lock_came_free = taken.get_future().share();
  std::thread contender;
  world.progress().on_report([&](const sim::ProgressLog::Entry& entry) {
    // Write reports arrive once per block; the joinable() check makes sure that a single contender
    // is started, at the first of them.
    if (entry.stage != STAGE_WRITING || contender.joinable()) return;
    contender = std::thread([&] {
      auto guard = world.lock.lock();
      taken.set_value(world.progress().count(STAGE_VERIFYING));
    });
  });
  std::atomic<bool> free_while_waiting{false};
  // Enumeration belongs to the wait for the device. Holding it up until the contender has the lock
  // shows that the lock is free by then; if the update still held it, the wait would run out and
  // the flag would stay false.
  world.on_enumerate([&] {
    if (lock_came_free.wait_for(5s) == std::future_status::ready) free_while_waiting = true;
  });

  auto entry = install(world, sample_image());
  // Joined before the first assertion, because a failed assertion returns from the test and
  // destroying a thread that is still joinable ends the process.
  if (contender.joinable()) contender.join();
  ASSERT_TRUE(entry) << entry.error().display();
  // Checks that the value is there before get() is called, which would otherwise block forever if
  // no write report had started the contender.
  ASSERT_EQ(lock_came_free.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(lock_came_free.get(), FLASH_BLOCK_COUNT);
  EXPECT_TRUE(free_while_waiting);
}

TEST(FlashLock, APoisonedLockFailsBothEntryPointsBeforeAnyPortIsTouched) {
  FlashWorld world({});
  // The guard is a temporary, so the lock is released at the end of this statement and stays
  // poisoned. What follows tests the poisoned state, not a lock that is held.
  world.lock.lock().fail();

  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().display(), "Device discovery lock failed");
  auto port = recover(world, sample_image());
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().display(), "Device discovery lock failed");

  // Neither a port was opened nor a stage reported, so the lock is examined ahead of both.
  EXPECT_EQ(world.opens(), 0);
  EXPECT_TRUE(world.progress().entries().empty());
  // Released again, and still poisoned.
  auto taken = std::async(std::launch::async, [&] { return world.lock.lock().poisoned(); });
  // expect_lock_free does not fit here because it demands a lock that is not poisoned; this check
  // wants it free and still poisoned.
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taken.get());
}

// --- Refusals before the board is touched ---

TEST(FlashChecks, AnImageOutsideTheApplicationAreaIsNeverSent) {
  // Three ways to be outside the limits: empty, not a whole number of blocks (200 = 128 + 72), and
  // one block too long (28800 = 225 * 128, against 224 blocks in 28672 bytes).
  for (std::size_t size : {std::size_t{0}, std::size_t{200}, std::size_t{28800}}) {
    SCOPED_TRACE(size);
    FlashWorld world({});
    std::vector<std::uint8_t> image(size, 0x11);
    auto entry = install(world, image);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), "Invalid application image size");
    auto port = recover(world, image);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().display(), "Invalid application image size");
    EXPECT_EQ(world.opens(), 0);
    EXPECT_TRUE(world.progress().entries().empty());
    expect_lock_free(world);
  }
}

// Each case changes one value of the accepted combination "mtorlu_hr", model 1, hardware 0, so a
// failure points at the comparison that was missed.
TEST(FlashChecks, ACompatibilityChangeFailsBeforeTheLockIsTaken) {
  struct Case {
    const char* name;
    std::string family;
    std::uint32_t model;
    std::uint16_t hardware;
  };
  for (const auto& c :
       {Case{"release family", "other_family", 1, 0}, Case{"device model", "mtorlu_hr", 2, 0},
        Case{"device hardware", "mtorlu_hr", 1, 1}}) {
    SCOPED_TRACE(c.name);
    FlashWorld world({});
    auto before = world.identity_before();
    before.model = c.model;
    before.hardware = c.hardware;
    auto image = sample_image();
    ReleaseToInstall release{c.family, "1.4.0", image};
    // The test keeps the lock while the update runs on another thread. The call can finish in time
    // only if it compares the identities before asking for the lock.
    auto held = world.lock.lock();  // a flash that waited for it would hang here
    auto done = std::async(std::launch::async, [&] {
      return flash_release_update(release, world.socket(), before, world.progress(),
                                  world.flash_options());
    });
    auto status = done.wait_for(5s);
    // Released before the assertions: the future from std::async waits for its thread when
    // destroyed, so a call stuck on the lock must be let go before the test may return.
    held.unlock();
    ASSERT_EQ(status, std::future_status::ready);
    auto entry = done.get();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), "Firmware compatibility changed; reload the release");
    EXPECT_EQ(world.opens(), 0);
  }
}

TEST(FlashChecks, ThePortAtTheSocketMustBeThereAndAlone) {
  struct Case {
    const char* name;
    std::vector<platform::SerialPortRecord> extra;  // beside the application's port
    bool remove_application;
    const char* error;
  };
  // The three records separate location from ids. A port elsewhere does not count even with the
  // board's own ids, while a second port at the socket stops the update whatever its ids are.
  const platform::UsbDeviceRecord same{sim::BOARD_LOCATION, sim::BOARD_VENDOR, sim::BOARD_PRODUCT};
  const platform::UsbDeviceRecord other_ids{sim::BOARD_LOCATION, 0x2341, 0x8036};
  const platform::UsbDeviceRecord elsewhere{sim::OTHER_LOCATION, sim::BOARD_VENDOR,
                                            sim::BOARD_PRODUCT};
  for (const auto& c : {
           Case{"nothing at the socket",
                {{"/dev/ttyACM7", elsewhere}},
                true,
                "Selected device is missing; reconnect it to the same USB socket and retry"},
           Case{"two ports with its ids",
                {{"/dev/ttyACM7", same}},
                false,
                "Multiple serial interfaces match the selected USB socket; update stopped"},
           Case{"a second port with other ids",
                {{"/dev/ttyACM7", other_ids}},
                false,
                "Multiple serial interfaces match the selected USB socket; update stopped"},
       }) {
    SCOPED_TRACE(c.name);
    FlashWorld world({});
    // Without the application's port, the only one left is at the other socket, and the update
    // must not fall back to it.
    if (c.remove_application) world.registry().remove_port(world.application_path());
    for (const auto& port : c.extra) world.registry().add_port(port);
    auto entry = install(world, sample_image());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), c.error);
    EXPECT_EQ(world.opens(), 0);
    EXPECT_EQ(world.touches(), 0);
    expect_lock_free(world);
  }
}

TEST(FlashChecks, APortHeldByAnotherProgramStopsTheUpdateWithTheBoardUntouched) {
  FlashWorld world({});
  // Stays open until the end of the test, so the update meets a port that is in use.
  auto other_program = open_serial_port(world.application_path(), {});
  ASSERT_TRUE(other_program) << other_program.error().display();

  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  // Compares the outermost message alone, since the text of the underlying error comes from the
  // serial library. The chain needs at least two entries to show that this cause is kept.
  EXPECT_EQ(entry.error().message(),
            "Cannot open this device's serial port; close other serial tools and retry");
  EXPECT_GE(entry.error().chain().size(), 2u) << "the serial library's error is its cause";
  EXPECT_EQ(world.touches(), 0);
  EXPECT_TRUE(world.bootloader().commands().empty());
  expect_lock_free(world);
}

// --- The bootloader's port ---

TEST(FlashBootloader, ABootloaderAtAnotherSocketIsNotUsed) {
  // The board answers the touch, but its bootloader appears at a different socket. It must be
  // ignored, and the block-write count of zero shows that it received no data.
  FlashWorld world({.bootloader_elsewhere = true});
  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().display(),
            "Caterina bootloader did not respond at the selected USB socket; reconnect or reset "
            "the device and retry");
  EXPECT_EQ(world.bootloader().count('B'), 0u);
  expect_lock_free(world);
}

TEST(FlashBootloader, APortThatChangesBeforeWritingStopsTheUpdate) {
  FlashWorld world({});
  // Swaps the port at the moment the connecting stage is reported. The new one has the same socket
  // and the bootloader's ids and differs only in its path, so the check before writing has to
  // compare the path as well.
  world.progress().on_report([&](const sim::ProgressLog::Entry& entry) {
    if (entry.stage != STAGE_CONNECTING_TO_BOOTLOADER) return;
    world.registry().remove_port(world.bootloader_path());
    world.registry().add_port(
        {"/dev/ttyACM9", {sim::BOARD_LOCATION, sim::BOARD_VENDOR, sim::BOOTLOADER_PRODUCT}});
  });
  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().display(),
            "Bootloader changed USB socket or port before writing; rescan and try again");
  EXPECT_EQ(world.bootloader().count('B'), 0u);
  expect_lock_free(world);
}

TEST(FlashBootloader, AVerifyMismatchFailsClosedWithoutWaitingForTheDevice) {
  // 0x3F80 is 127 * 128, the start of a block, and the altered byte lies five bytes into it. The
  // expected message names the block's address, not 0x3F85. With a 256-byte image this block holds
  // nothing but padding, so padding is verified too.
  FlashWorld world({.caterina = {.corrupt_read_at = 0x3F80 + 5}});
  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().display(),
            "Flash verification failed at address 0x3F80; leave the device connected and retry");
  EXPECT_EQ(world.progress().count(STAGE_WAITING_FOR_DEVICE), 0u);
  EXPECT_EQ(world.progress().count(STAGE_UPDATE_VERIFIED), 0u);
  // A failed verification ends the update at once; looking for the returning device would make no
  // sense while the board stays in its bootloader.
  EXPECT_EQ(world.bus().enumerations(), 0u);
  EXPECT_FALSE(world.bootloader().exited())
      << "a board that failed verification stays in its bootloader";
  expect_lock_free(world);
}

// --- The device's return ---

TEST(FlashReturn, TheReturnedDeviceMustBeTheSameKindRunningTheRelease) {
  // return_after is empty for a device that never comes back, and a null error marks the case that
  // must succeed.
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> return_after;
    DeviceIdentity returned;
    const char* error;  // none: the install succeeds
  };
  auto model_2 = sim::board_identity("1.4.0");
  model_2.model = 2;
  auto other_family = sim::board_identity("1.4.0");
  other_family.family = "mtorlu_hx";
  for (const auto& c : {
           // Two things at once: 19 seconds is still within the wait, while the next case shows 25
           // is too long, and a device reporting "1.4" counts as running release "1.4.0".
           Case{"back with 1.4 after 19 s", 19s, sim::board_identity("1.4"), nullptr},
           Case{"back after 25 s", 25s, sim::board_identity("1.4.0"),
                "Flash readback passed, but the device did not return with management HID. "
                "Reconnect it at the same USB socket, then retry or reopen its tab."},
           Case{"never back", std::nullopt, sim::board_identity("1.4.0"),
                "Flash readback passed, but the device did not return with management HID. "
                "Reconnect it at the same USB socket, then retry or reopen its tab."},
           Case{"model 2", 1s, model_2,
                "Flash verified, but the returned device identity does not match this tab"},
           Case{"another family", 1s, other_family,
                "Flash verified, but the returned device identity does not match this tab"},
           Case{"older firmware", 1s, sim::board_identity("1.3.9"),
                "Flash verified, but the returned firmware version is unexpected (1.3.9)"},
           Case{"unreadable firmware", 1s, sim::board_identity("v1.4"), "Invalid firmware version"},
       }) {
    SCOPED_TRACE(c.name);
    FlashWorld world({.return_after = c.return_after, .returned = c.returned});
    auto image = sample_image();
    auto entry = install(world, image);
    // Checked ahead of the split between success and failure, because in every case the flash has
    // been written by then and only the returned device decides the result.
    EXPECT_EQ(world.bootloader().application(), padded(image));
    EXPECT_EQ(world.progress().count(STAGE_WAITING_FOR_DEVICE), 1u);
    if (!c.error) {
      ASSERT_TRUE(entry) << entry.error().display();
      EXPECT_EQ(world.progress().count(STAGE_UPDATE_VERIFIED), 1u);
      continue;
    }
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), c.error);
    EXPECT_EQ(world.progress().count(STAGE_UPDATE_VERIFIED), 0u);
    expect_lock_free(world);
  }
}

// The twin sits at the board's socket from the start, and the board returns without delay, so the
// first enumeration already sees two matches. Waiting longer could not settle which one is meant,
// hence exactly one enumeration.
TEST(FlashReturn, TwoManagementInterfacesAtTheSocketEndTheWaitAtOnce) {
  FlashWorld world({.return_after = 0ms});
  world.registry().set_hid("sim:twin",
                           {sim::BOARD_LOCATION, sim::BOARD_VENDOR, sim::BOARD_PRODUCT});
  world.bus().plug(sim::SimManagementDevice::create(),
                   sim::management_interface("sim:twin", sim::BOARD_PRODUCT));
  auto entry = install(world, sample_image());
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().display(),
            "Multiple management interfaces match the selected USB socket");
  EXPECT_EQ(world.bus().enumerations(), 1u);
}

// --- The channel form of the sink ---

TEST(FlashProgress, TheChannelSinkSendsACopyAndAsksForAFrameEvenWhenThePageIsGone) {
  // A message type of the test's own shows that the sink does not depend on a particular page's
  // type; the function passed to it builds the message from stage and fraction.
  struct Progress {
    std::string stage;
    float fraction;
  };
  auto [sender, receiver] = make_channel<Progress>();
  auto repaint = RepaintHandle::create();
  ChannelProgressSink<Progress> sink(sender, repaint, [](std::string stage, float fraction) {
    return Progress{std::move(stage), fraction};
  });
  {
    // The caller's string is overwritten right after the report and destroyed before the message
    // is read. The original text can arrive only if the sink made its own copy.
    std::string stage = "Writing firmware";
    sink.report(stage, 0.5f);
    stage.assign("overwritten");
  }
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value->stage, "Writing firmware");
  EXPECT_FLOAT_EQ(got.value->fraction, 0.5f);
  EXPECT_EQ(repaint.requests(), 1u);

  // Replacing the receiver drops the receiving end, as happens when a page is closed. The report
  // then has no one to reach, but it must still return normally and ask for a frame, raising the
  // count from 1 to 2.
  receiver = {};
  report_update_verified(sink);
  EXPECT_EQ(repaint.requests(), 2u);
}

}  // namespace
}  // namespace vexa
