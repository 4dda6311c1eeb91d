// The real window under Xvfb: a device's name with characters the start's
// fonts lack draws them once their glyphs are baked, through the window's
// own texture (read back, stacked, uploaded anew).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_workers.h"
#include "support/offline_app.h"
#include "ui/app.h"
#include "ui/fonts.h"
#include "ui/image.h"
#include "ui/window/runner.h"

namespace vexa {
namespace {

// An X server of its own for the test, gone with it.
class Xvfb {
 public:
  Xvfb() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], 3);  // left open across exec: -displayfd writes the number there
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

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

// What the window run reports back from its process.
struct Outcome {
  bool ran = false;
  bool glyphs_before = true, glyphs_after = false;
  std::size_t shots = 0;
  int sidebar_changed = 0, header_changed = 0;
  char error[256] = {};
};

// The window on `display`, run in a process of its own that ends without the
// leak check: the GL driver keeps some of what it allocates until the end.
Outcome run_glyph_window(const std::string& display) {
  Outcome outcome;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return outcome;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    WindowSettings settings;
    settings.title = "Vexa Manager";
    settings.application_id = "com.quendrel.vexa-manager.preview";
    settings.keep_geometry = false;
    Seen seen;
    const Status ran = run_window(settings, [&](const UiContext& context) {
      return std::make_unique<GlyphWindow>(context, "Độ ἀ★①⌘✈", seen);
    });
    outcome.ran = static_cast<bool>(ran);
    if (!ran)
      std::snprintf(outcome.error, sizeof outcome.error, "%s", ran.error().display().c_str());
    outcome.glyphs_before = seen.glyphs_before;
    outcome.glyphs_after = seen.glyphs_after;
    outcome.shots = seen.shots.size();
    if (seen.shots.size() == 2 && seen.shots[0].width == 1220 && seen.shots[0].height == 900) {
      // The name in the sidebar's row and in the page header.
      outcome.sidebar_changed =
          changed_pixels(seen.shots[0], seen.shots[1], ImRect(30, 255, 220, 275));
      outcome.header_changed =
          changed_pixels(seen.shots[0], seen.shots[1], ImRect(240, 140, 700, 185));
      // Set to keep the two screenshots for a look.
      if (const char* keep = std::getenv("VEXA_WINDOW_SHOTS")) {
        std::filesystem::create_directories(keep);
        (void)save_image(std::string(keep) + "/glyphs-before.png", seen.shots[0]);
        (void)save_image(std::string(keep) + "/glyphs-after.png", seen.shots[1]);
      }
    }
    const ssize_t written = ::write(pipe[1], &outcome, sizeof outcome);
    ::_exit(written == sizeof outcome ? 0 : 1);
  }
  ::close(pipe[1]);
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&outcome);
  for (ssize_t n;
       got < sizeof outcome && (n = ::read(pipe[0], bytes + got, sizeof outcome - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  if (got != sizeof outcome) return Outcome{};
  return outcome;
}

TEST(RealWindow, ADeviceNameDrawsItsOwnGlyphsOnceTheyAreBaked) {
  Xvfb server;
  if (!server.display()) GTEST_SKIP() << "no Xvfb here";
  const Outcome outcome = run_glyph_window(*server.display());
  ASSERT_TRUE(outcome.ran) << outcome.error;
  ASSERT_EQ(outcome.shots, 2u) << "the glyphs did not arrive within 20 s";
  EXPECT_FALSE(outcome.glyphs_before) << "the start's fonts lack them";
  EXPECT_TRUE(outcome.glyphs_after);
  EXPECT_GT(outcome.sidebar_changed, 100);
  EXPECT_GT(outcome.header_changed, 300);
}

}  // namespace
}  // namespace vexa
