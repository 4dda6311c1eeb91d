#include "ui/window/present.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_workers.h"
#include "support/headless_ui.h"
#include "support/offline_app.h"
#include "ui/app.h"

namespace vexa {
namespace {

// The runner's screen in a test: counts what reaches it.
struct CountingScreen final : FrameOutput {
  int presents = 0;
  int read_backs = 0;
  void present(ImDrawData&, bool read_back) override {
    ++presents;
    read_backs += read_back ? 1 : 0;
  }
};

SettingsSnapshot snapshot_of(std::string product) {
  SettingsSnapshot s;
  s.identity.product = std::move(product);
  return s;
}

// The whole window, frame by frame as the runner drives it, with one device
// whose worker the test plays.
class Presenting : public ::testing::Test {
 protected:
  Presenting() {
    AppServices services = testing::offline_services(clock, workers, stop, results);
    app = new_app(UiContext{repaint, &ui.textures}, false, std::nullopt, std::move(services));
    results.send(std::vector<DeviceEntry>{{"/dev/hidraw1", "Knob", "Quendrel", 0x1209, 1, 1}});
    frame();
    workers[0].send(event::Snapshot{snapshot_of("Knob"), workers[0].name, true});
    workers[0].send(event::Busy{false});
    app->view = View::Device;
  }

  // One frame of run_frame; true when it reached the screen.
  bool frame(bool read_back = false) {
    ui.set_display(size);
    WindowIo io;
    ui.frame([&] { run_frame(*app, ImRect(ImVec2(0, 0), size), io); });
    return presenter.finish(*ImGui::GetDrawData(), {}, read_back);
  }

  // Frames until one shows nothing new (hover and layout settle a frame late).
  void settle() {
    for (int i = 0; i < 5 && frame(); ++i) {
    }
    ASSERT_FALSE(frame()) << "the window settles";
  }

  testing::HeadlessUi ui;
  ManualClock clock;
  testing::FakeWorkers workers;
  RepaintHandle repaint = RepaintHandle::create();
  Receiver<Signal> stop;
  Sender<DeviceListResult> results;
  std::unique_ptr<App> app;
  CountingScreen screen;
  Presenter presenter{screen};
  ImVec2 size{1220, 900};
};

TEST_F(Presenting, AnUnchangedFrameReachesTheScreenOnlyOnce) {
  EXPECT_TRUE(frame());
  settle();
  const int shown = screen.presents;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(frame());
  EXPECT_EQ(screen.presents, shown);
}

TEST_F(Presenting, HoverANewSnapshotAndAResizePresent) {
  settle();
  ui.move_mouse({size.x - 27, 23});  // over the close button
  EXPECT_TRUE(frame()) << "hover";
  settle();

  workers[0].send(event::LiveValues{snapshot_of("Knob mk2")});
  EXPECT_TRUE(frame()) << "a new snapshot";
  settle();

  size = {1000, 760};
  EXPECT_TRUE(frame()) << "a resize";
  settle();
}

TEST_F(Presenting, ExposuresAndCapturesPresentTheSameFrameAgain) {
  settle();
  presenter.invalidate();
  EXPECT_TRUE(frame()) << "the screen lost the window's content";
  EXPECT_FALSE(frame());
  EXPECT_TRUE(frame(true)) << "a capture is always of a rendered frame";
  EXPECT_EQ(screen.read_backs, 1);
  EXPECT_FALSE(frame());
}

TEST(FrameFingerprint, StateOutsideTheDrawDataCounts) {
  ImDrawData empty;
  EXPECT_EQ(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {1, 2}));
  EXPECT_NE(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {1, 3}));
  EXPECT_NE(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {2, 1}));
}

}  // namespace
}  // namespace vexa
