#include "ui/window/present.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_workers.h"
#include "support/headless_ui.h"
#include "support/offline_app.h"
#include "support/xvfb.h"
#include "ui/app.h"
#include "ui/window/runner.h"

// Last: Xlib's names are macros.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#undef Status

namespace vexa {
namespace {

using namespace std::chrono_literals;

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

// --- The runner's own present path, in a real window ---

constexpr unsigned long SCRIBBLE = 0x00FF00FF;  // what the test paints over the window itself

// Paints a scene that never changes by itself: the left half a texture, the
// right half the clear colour. Each frame it reads back, through the X server,
// what the last present left in the window, and steps through a script of
// what must and must not reach the screen; it closes the window at the end or
// at the first failure.
class ScriptedScene final : public WindowApplication {
 public:
  ScriptedScene(const UiContext& ui, std::vector<std::string>& failures)
      : ui_(ui), failures_(failures), texture_(*ui.textures, picture(0, 0, 255)) {}

  void frame(const ImRect& area, WindowIo& io) override;
  [[nodiscard]] ImVec4 clear_color() const override { return clear_; }

 private:
  struct Step {
    bool (ScriptedScene::*check)();
    int hold_frames;  // 0: reached within 5 s; else it holds for that many frames
    void (ScriptedScene::*next)();
    const char* failure;
  };
  static const Step kSteps[8];

  static RgbaImage picture(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage image{4, 4, {}};
    for (int i = 0; i < 16; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, 255});
    return image;
  }

  unsigned long pixel(float x) const {
    XSync(display_, False);
    XImage* image = XGetImage(display_, window_, static_cast<int>(x), static_cast<int>(size_.y / 2),
                              1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }
  unsigned long left() const { return pixel(size_.x / 4); }
  unsigned long right() const { return pixel(size_.x * 3 / 4); }

  bool shows_scene() { return left() == texture_rgb_ && right() == clear_rgb_; }
  bool shows_scribble() { return left() == SCRIBBLE && right() == SCRIBBLE; }

  void scribble() {
    // Drawn from outside, behind the runner's back: only a present undoes it.
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, 0xFF000000 | SCRIBBLE);
    XFillRectangle(display_, window_, gc, 0, 0, static_cast<unsigned>(size_.x),
                   static_cast<unsigned>(size_.y));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  void expose() {
    // The window has no background: its pixels stay, and it is told to redraw.
    XClearArea(display_, window_, 0, 0, 0, 0, True);
    XFlush(display_);
  }
  void move() {
    XWindowAttributes at{};
    XGetWindowAttributes(display_, window_, &at);
    XMoveWindow(display_, window_, at.x + 40, at.y + 30);
    XFlush(display_);
  }
  void new_clear_colour() {
    clear_ = ImVec4(0, 1, 0, 1);
    clear_rgb_ = 0x00FF00;
  }
  void new_texture() {
    // GL hands the freed name out again: the draw data stays the same.
    const ImTextureID before = texture_.id();
    texture_ = Texture();
    texture_ = Texture(*ui_.textures, picture(255, 255, 0));
    texture_rgb_ = 0xFFFF00;
    if (texture_.id() != before) failures_.push_back("GL gave the new texture another name");
  }
  void done() {}

  UiContext ui_;
  std::vector<std::string>& failures_;
  Texture texture_;
  unsigned long texture_rgb_ = 0x0000FF;
  ImVec4 clear_{1, 0, 0, 1};
  unsigned long clear_rgb_ = 0xFF0000;
  ImVec2 size_;
  std::size_t step_ = 0;
  int held_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Display* display_ = nullptr;
  Window window_ = 0;
};

constexpr ScriptedScene::Step ScriptedScene::kSteps[] = {
    {&ScriptedScene::shows_scene, 0, &ScriptedScene::done, "the scene was never shown"},
    // The exposures that follow the window's mapping come and go.
    {&ScriptedScene::shows_scene, 25, &ScriptedScene::scribble, "the scene did not stay"},
    {&ScriptedScene::shows_scribble, 8, &ScriptedScene::expose,
     "an unchanged frame reached the screen"},
    {&ScriptedScene::shows_scene, 0, &ScriptedScene::scribble,
     "an exposure did not bring the scene back"},
    {&ScriptedScene::shows_scribble, 8, &ScriptedScene::move,
     "an unchanged frame reached the screen"},
    {&ScriptedScene::shows_scene, 0, &ScriptedScene::new_clear_colour,
     "a move did not bring the scene back"},
    {&ScriptedScene::shows_scene, 0, &ScriptedScene::new_texture,
     "a new clear colour did not reach the screen"},
    {&ScriptedScene::shows_scene, 0, &ScriptedScene::done,
     "a texture replaced under the same id did not reach the screen"},
};

void ScriptedScene::frame(const ImRect& area, WindowIo& io) {
  size_ = area.GetSize();
  ImGui::GetBackgroundDrawList()->AddImage(texture_.id(), ImVec2(0, 0),
                                           ImVec2(size_.x / 2, size_.y));
  ui_.repaint.request_after(20ms);
  if (!failures_.empty() || step_ == std::size(kSteps)) {
    io.close = true;
    return;
  }
  if (!display_) {
    display_ = glfwGetX11Display();
    window_ = glfwGetX11Window(glfwGetCurrentContext());
  }
  const Step& step = kSteps[step_];
  const bool holds = (this->*step.check)();
  const auto now = std::chrono::steady_clock::now();
  bool passed = holds;
  if (step.hold_frames == 0) {
    if (!holds && now - started_ > 5s) failures_.push_back(step.failure);
  } else {
    if (!holds) failures_.push_back(step.failure);
    passed = holds && ++held_ > step.hold_frames;
  }
  if (!passed) return;
  (this->*step.next)();
  ++step_;
  held_ = 0;
  started_ = now;
}

// What decides a present, as the runner wires it: a frame that changes
// nothing stays off the screen; an exposure, a move, a new clear colour and a
// texture replaced under the same id each bring a present.
TEST(RunnerPresents, WhatTheScreenLostOrWhatChangedOutsideTheDrawData) {
  auto server = test::Xvfb::start();
  if (!server) GTEST_SKIP() << "no Xvfb to open a window on";
  // Mesa hands a freed texture name out again only when asked to.
  ::setenv("force_gl_names_reuse", "true", 1);
  WindowSettings settings;
  settings.title = "Vexa runner check";
  settings.application_id = "com.quendrel.vexa-manager.check";
  settings.keep_geometry = false;
  std::vector<std::string> failures;
  const auto ran = run_window(
      settings, [&](const UiContext& ui) { return std::make_unique<ScriptedScene>(ui, failures); });
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(FrameFingerprint, StateOutsideTheDrawDataCounts) {
  ImDrawData empty;
  EXPECT_EQ(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {1, 2}));
  EXPECT_NE(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {1, 3}));
  EXPECT_NE(frame_fingerprint(empty, {1, 2}), frame_fingerprint(empty, {2, 1}));
}

}  // namespace
}  // namespace vexa
