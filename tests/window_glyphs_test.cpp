// The real window under Xvfb: a device's name with characters the start's
// fonts lack draws them once their glyphs are baked, through the window's
// own texture (read back, stacked, uploaded anew).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_workers.h"
#include "support/offline_app.h"
#include "support/xvfb.h"
#include "ui/app.h"
#include "ui/fonts.h"
#include "ui/image.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

// What the window showed: a screenshot while the device's name still draws
// U+FFFD and one once its glyphs are in, and whether the header's face had
// them at each.
struct Seen {
  std::vector<RgbaImage> shots;
  bool glyphs_before = true;
  bool glyphs_after = false;
};

// The App, with one device that arrives once the window shows and names
// itself in its first snapshot; it closes after the second screenshot, or
// after 20 s.
class GlyphWindow final : public WindowApplication {
 public:
  GlyphWindow(const UiContext& context, std::string name, Seen& seen)
      : name_(std::move(name)),
        seen_(seen),
        app_(new_app(
            context, false, std::nullopt,
            testing::offline_services(SystemClock::instance(), workers_, stop_, results_))) {}

  void frame(const ImRect& area, WindowIo& io) override {
    for (RgbaImage& shot : io.screenshots) seen_.shots.push_back(std::move(shot));
    if (!listed_) {
      listed_ = results_.send(
          std::vector<DeviceEntry>{{"/dev/hidraw1", "Knob", "Quendrel", 0x1209, 1, 1}});
    } else if (workers_.size() == 1 && !connected_) {
      SettingsSnapshot snapshot;
      snapshot.identity.product = name_;
      snapshot.identity.capabilities = CAP_LED_IDENTIFY;  // no status line about it
      workers_[0].send(event::Snapshot{snapshot, workers_[0].name, true});
      workers_[0].send(event::Busy{false});
      app_->view = View::Device;
      connected_ = true;
    }
    run_frame(*app_, area, io);
    const Tab* tab = active_tab(app_->tabs);
    const bool shown = tab && tab->session.snapshot && !tab->session.busy;
    if (shown && !asked_before_) {
      seen_.glyphs_before = has_glyphs();
      io.screenshot = asked_before_ = true;
    } else if (shown && !asked_after_ && !app_->glyphs->busy()) {
      seen_.glyphs_after = has_glyphs();
      io.screenshot = asked_after_ = true;
    }
    if (seen_.shots.size() == 2 || std::chrono::steady_clock::now() > give_up_) io.close = true;
  }

  [[nodiscard]] ImVec4 clear_color() const override { return app_->clear_color(); }

 private:
  [[nodiscard]] bool has_glyphs() const {
    const ImFont* header = ui_font(30, true);
    for (const char* at = name_.data(); at < name_.data() + name_.size();) {
      unsigned int c = 0;
      at += ImTextCharFromUtf8(&c, at, name_.data() + name_.size());
      if (c != ' ' && !header->FindGlyphNoFallback(static_cast<ImWchar>(c))) return false;
    }
    return true;
  }

  std::string name_;
  Seen& seen_;
  testing::FakeWorkers workers_;
  Receiver<Signal> stop_;
  Sender<DeviceListResult> results_;
  std::unique_ptr<App> app_;
  std::chrono::steady_clock::time_point give_up_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool listed_ = false, connected_ = false, asked_before_ = false, asked_after_ = false;
};

// The pixels within `area` that differ between two pictures of one size.
int changed_pixels(const RgbaImage& a, const RgbaImage& b, const ImRect& area) {
  int changed = 0;
  for (int y = static_cast<int>(area.Min.y); y < static_cast<int>(area.Max.y); ++y)
    for (int x = static_cast<int>(area.Min.x); x < static_cast<int>(area.Max.x); ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 4;
      changed += !std::equal(&a.pixels[at], &a.pixels[at] + 4, &b.pixels[at]);
    }
  return changed;
}

TEST(RealWindow, ADeviceNameDrawsItsOwnGlyphsOnceTheyAreBaked) {
  auto server = test::Xvfb::start();
  if (!server) GTEST_SKIP() << "no Xvfb to open a window on";
  WindowSettings settings;
  settings.title = "Vexa Manager";
  settings.application_id = "com.quendrel.vexa-manager.check";
  settings.keep_geometry = false;
  Seen seen;
  const Status ran = run_window(settings, [&](const UiContext& context) {
    return std::make_unique<GlyphWindow>(context, "Độ ἀ★①⌘✈", seen);
  });
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(seen.shots.size(), 2u) << "the glyphs did not arrive within 20 s";
  EXPECT_FALSE(seen.glyphs_before) << "the start's fonts lack them";
  EXPECT_TRUE(seen.glyphs_after);
  const RgbaImage& before = seen.shots[0];
  const RgbaImage& after = seen.shots[1];
  ASSERT_EQ(before.width, 1220);
  ASSERT_EQ(before.height, 900);
  // Set to keep the two screenshots for a look.
  if (const char* keep = std::getenv("VEXA_WINDOW_SHOTS")) {
    std::filesystem::create_directories(keep);
    EXPECT_TRUE(save_image(std::string(keep) + "/glyphs-before.png", before));
    EXPECT_TRUE(save_image(std::string(keep) + "/glyphs-after.png", after));
  }
  // The name in the sidebar's row and in the page header.
  EXPECT_GT(changed_pixels(before, after, ImRect(30, 255, 220, 275)), 100);
  EXPECT_GT(changed_pixels(before, after, ImRect(240, 140, 700, 185)), 300);
}

}  // namespace
}  // namespace vexa
