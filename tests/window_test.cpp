#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/launch_options.h"
#include "main/window_start.h"
#include "ui/frame.h"
#include "ui/geometry_store.h"
#include "ui/textures.h"
#include "ui/widgets.h"
#include "ui/window/placement.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(LaunchOptions, DecodesTheWindowOptionsByTheOptionRule) {
  // A run counts as a preview when the demo is on or a capture file was really given; a lone
  // `--firmware-page` does not make one. So `--demo --capture` is a preview through the demo
  // alone, its capture having no value. Options match by exact spelling: `--Demo` and `-demo`
  // change nothing.
  struct Case {
    Args args;
    std::optional<std::string> capture;
    bool demo, firmware_page, preview;
  } cases[] = {
      {{"vexa"}, std::nullopt, false, false, false},
      {{"vexa", "--demo"}, std::nullopt, true, false, true},
      {{"vexa", "--capture", "/tmp/a.png"}, "/tmp/a.png", false, false, true},
      // Last argument: no value, so no capture and no preview.
      {{"vexa", "--capture"}, std::nullopt, false, false, false},
      {{"vexa", "--demo", "--capture"}, std::nullopt, true, false, true},
      // The first occurrence decides, even when a later one has a value.
      {{"vexa", "--capture", "a.png", "--capture", "b.png"}, "a.png", false, false, true},
      // A value is taken unchanged, even when it looks like an option.
      {{"vexa", "--capture", "--demo"}, "--demo", true, false, true},
      {{"vexa", "--firmware-page", "--Demo", "-demo"}, std::nullopt, false, true, false},
      {{"--demo"}, std::nullopt, true, false, true},  // the program path is an argument too
  };
  for (const auto& c : cases) {
    LaunchOptions o = launch_options(c.args);
    // Every case runs through the same lines, so the arguments are printed with a failure to tell
    // which case it was.
    std::string at = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.capture, c.capture) << at;
    EXPECT_EQ(o.demo, c.demo) << at;
    EXPECT_EQ(o.firmware_page, c.firmware_page) << at;
    EXPECT_EQ(is_preview_run(o), c.preview) << at;
    // The whole argument list is kept, program path included, so later readers can search it
    // again.
    EXPECT_EQ(o.arguments, c.args) << at;
  }
  EXPECT_EQ(application_identifier(false), "com.quendrel.vexa-manager");
  EXPECT_EQ(application_identifier(true), "com.quendrel.vexa-manager.preview");
}

// Whether a value is blank is decided on its decoded characters, while the value returned keeps
// its surrounding spaces. A blank value counts as no device at all, and as with the other options
// the first `--device` decides, so `knob` wins over `other`.
TEST(LaunchOptions, PreferredDeviceSkipsBlankValues) {
  struct Case {
    Args args;
    std::optional<std::string> want;
  } cases[] = {
      {{"vexa", "--device", " Demo "}, " Demo "},  // kept as given; lower-cased by the App
      {{"vexa", "--device", "Demo"}, "Demo"},
      {{"vexa", "--device", "   "}, std::nullopt},
      {{"vexa", "--device", ""}, std::nullopt},
      {{"vexa", "--device", "\t\n\u00a0\u2003\u3000"}, std::nullopt},  // Unicode white space
      {{"vexa", "--device", "\u200b"}, "\u200b"},  // zero-width space is not white space
      {{"vexa", "--device", "\xff"}, "\xff"},      // broken UTF-8 is text, not blank
      {{"vexa", "--device"}, std::nullopt},
      {{"vexa", "--device", "knob", "--device", "other"}, "knob"},
      {{"vexa", "--device", "--demo"}, "--demo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preferred_device_argument(c.args), c.want) << ::testing::PrintToString(c.args);
}

// Gives each test a home folder of its own, so nothing touches the user's stored geometry and a
// test starts with no file.
class GeometryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep apart the folders of tests that run at the same time
    // in several processes.
    home_ = fs::temp_directory_path() /
            ("vexa-geometry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  GeometryStore store(bool preview = false) const {
    return GeometryStore::open("com.quendrel.vexa-manager", preview, home_.c_str());
  }
  // Plants a file's content behind the store's back. The folders are made first because a stream
  // does not create them, and the temporary stream closes at the end of its statement, so the text
  // is in the file before the next load.
  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path home_;
  // The smallest size the tests accept, width then height; stored sizes below it are raised on
  // load.
  SizeLimits limits_{1000, 760};
};

TEST_F(GeometryFiles, RoundTripsUnderTheApplicationIdentifier) {
  GeometryStore s = store();
  ASSERT_TRUE(s.enabled());
  // The identifier becomes the folder's name below `.local/share` in the given home.
  EXPECT_EQ(s.file(), home_ / ".local/share/com.quendrel.vexa-manager/window.json");
  EXPECT_EQ(s.load(limits_), std::nullopt);  // nothing stored yet

  // The negative x is deliberate: a window partly off the left of the screen is a valid place and
  // must come back unchanged.
  WindowGeometry g{-40, 25, 1300, 820, true, false};
  ASSERT_TRUE(s.save(g));
  EXPECT_EQ(s.load(limits_), g);
  g.maximized = false, g.x = 10;
  ASSERT_TRUE(s.save(g));
  EXPECT_EQ(s.load(limits_), g);
  // Written through a temporary file beside it, which does not stay.
  int files = 0;
  // Counts whatever lies in the folder, not just the expected name, so a leftover temporary file
  // would make it 2. The cast only quiets the unused variable.
  for (auto& e : fs::directory_iterator(s.file().parent_path())) ++files, (void)e;
  EXPECT_EQ(files, 1);
}

TEST_F(GeometryFiles, PreviewRunsAndUnusableHomesKeepNothing) {
  GeometryStore preview = store(true);
  EXPECT_FALSE(preview.enabled());
  // Saving through a disabled store reports success and writes nothing, so callers need no special
  // case for previews; the next line proves that not even the folder appeared.
  EXPECT_TRUE(preview.save({0, 0, 1220, 900, false, false}));
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  EXPECT_EQ(preview.load(limits_), std::nullopt);

  // A home that is null, empty or not an absolute path disables the store instead of writing
  // relative to the current folder.
  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, nullptr).enabled());
  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, "").enabled());
  EXPECT_FALSE(GeometryStore::open("com.quendrel.vexa-manager", false, "relative").enabled());
  // The identifier is used as one folder name, so one that is empty, contains a slash or begins
  // with a dot is refused. The home is usable here, which leaves the identifier as the only cause.
  for (const char* id : {"", "..", "../evil", "a/b", ".hidden"})
    EXPECT_FALSE(GeometryStore::open(id, false, home_.c_str()).enabled()) << id;
}

TEST_F(GeometryFiles, CorruptOrImplausibleFilesAreIgnored) {
  const std::string good = R"({"x":5,"y":6,"width":1220,"height":900,"maximized":false})";
  // The good text has to parse first; the object texts below differ from it in one respect, which
  // is then what gets them rejected.
  ASSERT_TRUE(parse_geometry(good, limits_));
  EXPECT_EQ(parse_geometry(good, limits_)->fullscreen, false);  // optional flags default off
  const char* bad[] = {
      "",
      "not json",
      "[1,2,3]",
      R"({"x":5,"y":6,"width":1220})",            // missing height
      R"({"x":5,"y":6,"width":0,"height":900})",  // no window
      R"({"x":5,"y":6,"width":1220,"height":-760})",
      R"({"x":5,"y":6,"width":1220,"height":100000})",  // absurd
      R"({"x":5.5,"y":6,"width":1220,"height":900})",   // not an integer
      R"({"x":"5","y":6,"width":1220,"height":900})",
      R"({"x":5,"y":6,"width":1220,"height":900,"maximized":"yes"})",
      R"({"x":99999999999,"y":6,"width":1220,"height":900})",
      R"({"x":5,"y":6,"width":1220,"height":900)",  // truncated
  };
  for (const char* text : bad) EXPECT_EQ(parse_geometry(text, limits_), std::nullopt) << text;

  GeometryStore s = store();
  write(s.file(), "{\"x\":1,\"y\":");
  EXPECT_EQ(s.load(limits_), std::nullopt);
  // Trailing spaces are legal JSON, so the content would still parse; only the file's size can
  // make the load refuse it.
  write(s.file(), good + std::string(8192, ' '));  // oversized
  EXPECT_EQ(s.load(limits_), std::nullopt);
  // A corrupt file is simply replaced by the next save.
  ASSERT_TRUE(s.save({1, 2, 1000, 760, false, false}));
  EXPECT_EQ(s.load(limits_), (WindowGeometry{1, 2, 1000, 760, false, false}));
}

// A window manager that resized the window below its minimum had that size
// stored: the place and the maximized state still count, the size is raised.
TEST_F(GeometryFiles, ASizeBelowTheMinimumIsRaisedAndThePlaceAndStateKept) {
  GeometryStore s = store();
  ASSERT_TRUE(s.save({332, 56, 900, 700, true, false}));
  // Each side is raised on its own: 900 becomes 1000 and 700 becomes 760 here, while the next file
  // keeps its width of 1300 and only its height of 1 becomes 760.
  EXPECT_EQ(s.load(limits_), (WindowGeometry{332, 56, 1000, 760, true, false}));
  write(s.file(), R"({"x":-20,"y":40,"width":1300,"height":1,"fullscreen":true})");
  EXPECT_EQ(s.load(limits_), (WindowGeometry{-20, 40, 1300, 760, false, true}));
}

TEST_F(GeometryFiles, SaveFailureIsReportedNotThrown) {
  GeometryStore s = store();
  // Makes `.local/share` a regular file, so the application's folder cannot be created beneath it.
  // Unlike removed permissions, this also fails for a user who may write anywhere.
  write(home_ / ".local/share", "a file where the folder should be");
  auto saved = s.save({0, 0, 1220, 900, false, false});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("Could not create"), std::string::npos);
}

// --- Window placement ---

// A window on one 1600 by 1000 screen, with or without a window manager that
// maximizes it on request and puts it back where it was, as openbox does.
class ScriptedWindow final : public WindowSystem {
 public:
  explicit ScriptedWindow(bool manager) : manager_(manager) {}

  WindowRect rect() const override { return rect_; }
  // The way the placement itself moves the window. Only these calls count as own changes, so a
  // test can tell them from what the window manager did.
  void set_rect(const WindowRect& r) override {
    rect_ = r;
    ++own_changes;
  }
  std::optional<WindowRect> work_area(const WindowRect&) const override { return kScreen; }
  bool manager_maximizes() const override { return manager_; }
  bool manager_maximized() const override { return maximized_; }
  // Records each request, even one without effect. Asking for the state already in force must stop
  // here: a second `maximize()` would overwrite the remembered rectangle with the whole screen,
  // and restoring would then change nothing.
  void manager_maximize(bool on) override {
    asked.push_back(on);
    if (!manager_ || on == maximized_) return;
    on ? maximize() : restore();
  }
  Point pointer() const override { return pointer_; }
  bool primary_down() const override { return down; }

  // What the window manager does of its own accord (wmctrl, its menu, a
  // rule for new windows).
  void maximize() {
    // Must be remembered before the rectangle is replaced, as `restore()` has no other source for
    // it.
    before_ = rect_;
    rect_ = kScreen;
    maximized_ = true;
  }
  void restore() {
    rect_ = before_;
    maximized_ = false;
  }
  // Changes the rectangle without counting it, so the placement has to notice the move in its next
  // `update()`.
  void move_by_manager(const WindowRect& r) { rect_ = r; }
  // Takes screen coordinates, unlike `pointer_moved()` of the placement, which takes window
  // coordinates.
  void point_at(Point screen) { pointer_ = screen; }

  static constexpr WindowRect kScreen{0, 0, 1600, 1000};
  // Centred on the screen: (1600 - 1220) / 2 = 190 and (1000 - 900) / 2 = 50.
  static constexpr WindowRect kOpened{190, 50, 1220, 900};
  int own_changes = 0;
  std::vector<bool> asked;
  bool down = false;

 private:
  bool manager_;
  WindowRect rect_ = kOpened;
  WindowRect before_;
  bool maximized_ = false;
  Point pointer_;
};

constexpr SizeLimits kLimits{1000, 760};

// The geometry expected from a placement: the normal rectangle with the maximized flag beside it,
// fullscreen off.
WindowGeometry stored(const WindowRect& r, bool maximized) {
  return {r.x, r.y, r.w, r.h, maximized, false};
}

TEST(WindowPlacement, KeepsTheNormalRectangleWhoeverMaximizes) {
  // The window manager maximizes a window it had placed.
  ScriptedWindow wm(true);
  WindowPlacement placement(wm, kLimits, ScriptedWindow::kOpened);
  placement.update();
  // A move seen while the window is not maximized becomes the new normal rectangle. After the
  // maximize below, the window covers the screen but the geometry still reports 300, 60, so a
  // later start can restore it there.
  wm.move_by_manager({300, 60, 1220, 900});
  placement.update();
  wm.maximize();
  placement.update();
  EXPECT_TRUE(placement.maximized());
  EXPECT_EQ(placement.geometry(), stored({300, 60, 1220, 900}, true));
  wm.restore();
  placement.update();
  EXPECT_EQ(placement.geometry(), stored({300, 60, 1220, 900}, false));

  // Maximized before the program ever saw it otherwise: the rectangle it was
  // opened with, not the screen.
  ScriptedWindow early(true);
  // Maximized before the placement exists, so no `update()` ever sees a normal rectangle and the
  // one passed to the constructor has to serve.
  early.maximize();
  WindowPlacement first(early, kLimits, ScriptedWindow::kOpened);
  first.update();
  EXPECT_EQ(first.geometry(), stored(ScriptedWindow::kOpened, true));

  // No window manager: the program's own maximize keeps it too.
  ScriptedWindow bare(false);
  WindowPlacement own(bare, kLimits, ScriptedWindow::kOpened);
  // The window ignores the maximize request when no manager runs, so the placement has to set the
  // screen's rectangle itself and must not take it for the normal one.
  own.set_maximized(true);
  own.update();
  EXPECT_EQ(bare.rect(), ScriptedWindow::kScreen);
  EXPECT_EQ(own.geometry(), stored(ScriptedWindow::kOpened, true));
}

// Some window managers let a window shrink below its minimum (fluxbox does).
TEST(WindowPlacement, ASizeBelowTheMinimumGrowsBackInPlace) {
  ScriptedWindow wm(true);
  WindowPlacement placement(wm, kLimits, ScriptedWindow::kOpened);
  placement.update();
  wm.move_by_manager({300, 60, 900, 1000});
  placement.update();
  // Only the side that is too small grows: the width goes from 900 to 1000, the height and the top
  // left corner stay. The second move does the same for the height, 700 to 760.
  EXPECT_EQ(wm.rect(), (WindowRect{300, 60, 1000, 1000}));
  EXPECT_EQ(placement.geometry(), stored({300, 60, 1000, 1000}, false));
  wm.move_by_manager({300, 60, 1100, 700});
  placement.update();
  EXPECT_EQ(wm.rect(), (WindowRect{300, 60, 1100, 760}));
  // A further update must not set the rectangle again, or the program would resize the window on
  // every frame.
  const int changes = wm.own_changes;
  placement.update();
  EXPECT_EQ(wm.own_changes, changes) << "a window of the minimum is left alone";
}

TEST(WindowPlacement, MaximizesThroughTheWindowManagerWhereOneRuns) {
  ScriptedWindow wm(true);
  WindowPlacement placement(wm, kLimits, ScriptedWindow::kOpened);
  placement.update();
  placement.set_maximized(true);
  EXPECT_EQ(wm.asked, std::vector<bool>{true});
  // True without an `update()` in between, because the scripted manager carries out the request at
  // once.
  EXPECT_TRUE(placement.maximized());
  placement.set_maximized(false);
  EXPECT_EQ(wm.asked, (std::vector<bool>{true, false}));
  EXPECT_EQ(wm.own_changes, 0);  // the window manager placed it both times
  EXPECT_EQ(wm.rect(), ScriptedWindow::kOpened);

  ScriptedWindow bare(false);
  WindowPlacement own(bare, kLimits, ScriptedWindow::kOpened);
  own.update();
  own.set_maximized(true);
  EXPECT_TRUE(own.maximized());
  EXPECT_EQ(bare.rect(), ScriptedWindow::kScreen);
  own.set_maximized(false);
  EXPECT_FALSE(own.maximized());
  EXPECT_EQ(bare.rect(), ScriptedWindow::kOpened);

  // Maximized, whoever did it, the window neither moves nor resizes by hand.
  wm.maximize();
  placement.update();
  // Button held, press reported and drag begun: everything a gesture needs is present, so the
  // maximized state alone must be what prevents it.
  wm.down = true;
  placement.primary_pressed();
  placement.begin_drag();
  EXPECT_FALSE(placement.following());
}

TEST(WindowPlacement, GesturesStartWhereTheButtonWentDown) {
  using D = ResizeDirection;
  // A gesture is measured from the press, not from where the pointer is when it starts. The drag
  // moves 190, 50 by 40, 30 to 230, 80. Dragging the west edge by 300 would leave a width of 920;
  // it stops at 1000, and with the east edge fixed at 190 + 1220 = 1410 the left side lands on
  // 410. An east resize ignores the vertical 7.
  struct Case {
    std::optional<D> resize;  // none: drag by the title strip
    Point press;              // window coordinates
    Point moved;              // before the frame that starts the gesture
    WindowRect want;
  } cases[] = {
      {std::nullopt, {600, 20}, {40, 30}, {230, 80, 1220, 900}},
      {D::West, {2, 450}, {-50, 0}, {140, 50, 1270, 900}},
      {D::East, {1218, 450}, {25, 7}, {190, 50, 1245, 900}},
      {D::NorthWest, {2, 2}, {-10, -20}, {180, 30, 1230, 920}},
      {D::South, {600, 898}, {0, -500}, {190, 50, 1220, 760}},  // no smaller than the minimum
      {D::West, {2, 450}, {300, 0}, {410, 50, 1000, 900}},      // the east edge stays put
  };
  for (const auto& c : cases) {
    ScriptedWindow window(true);
    WindowPlacement placement(window, kLimits, ScriptedWindow::kOpened);
    const WindowRect at = ScriptedWindow::kOpened;
    placement.update();
    // The press and a move after it arrive in the same batch of events.
    placement.pointer_moved(c.press.x, c.press.y);
    window.down = true;
    placement.primary_pressed();
    const Point to{c.press.x + c.moved.x, c.press.y + c.moved.y};
    placement.pointer_moved(to.x, to.y);
    // The same spot as the line above in screen coordinates: the window's origin plus the position
    // inside it. Both must agree, as the window system reports the pointer on the screen.
    window.point_at({at.x + to.x, at.y + to.y});

    EXPECT_EQ(placement.take_press(), c.press);  // the frame sees the press where it was
    // The press is handed out once; a second frame must not react to it again.
    EXPECT_EQ(placement.take_press(), std::nullopt);
    c.resize ? placement.begin_resize(*c.resize) : placement.begin_drag();
    placement.update();
    EXPECT_EQ(window.rect(), c.want) << c.moved.x << "," << c.moved.y;

    // Released, the window stays where the pointer left it.
    window.down = false;
    placement.update();
    EXPECT_FALSE(placement.following());
    // With the gesture over, a pointer far away must no longer pull the window along.
    window.point_at({0, 0});
    placement.update();
    EXPECT_EQ(window.rect(), c.want);
  }
}

// --- Window frame ---

bool same(const ImRect& a, const ImRect& b) {
  // Exact comparison of all four edges is enough because the layout works in whole points, which a
  // float holds exactly.
  return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y;
}

TEST(FrameRects, FollowTheRootArea) {
  // The second area does not start at 0, 0, so a rectangle measured from the origin instead of the
  // area's own corner fails. There the sidebar strip must end at 10 + 222 = 232.
  for (ImRect r : {ImRect(0, 0, 1220, 900), ImRect(10, 20, 1010, 780)}) {
    const float l = r.Min.x, t = r.Min.y, rt = r.Max.x, b = r.Max.y;
    FrameRects f = frame_rects(r);
    EXPECT_TRUE(same(f.sidebar_strip, {l, t, l + 222, b}));
    EXPECT_TRUE(same(f.sidebar_content, {l + 16, t + 16, l + 222, b - 24}));
    EXPECT_TRUE(same(f.main_area, {l + 250, t + 62, rt - 28, b - 22}));
    // The strip ends 8 points before the close button begins, so a press on the button does not
    // start a drag.
    EXPECT_TRUE(same(f.title_strip, {l + 246, t, rt - 50, t + 38}));
    EXPECT_TRUE(same(f.close_button, {rt - 42, t + 8, rt - 12, t + 38}));
    EXPECT_EQ(f.close_button.GetWidth(), 30);
    EXPECT_EQ(f.close_button.GetHeight(), 30);
    // Begins below the title strip and right of the sidebar, which leaves dragging, closing and
    // the sidebar usable while a confirmation is open.
    EXPECT_TRUE(same(f.scrim, {l + 222, t + 38, rt, b}));
  }
  EXPECT_EQ(corner_radius(false), 18);
  EXPECT_EQ(corner_radius(true), 0);
}

TEST(ResizeZone, CornersEdgesAndNothingElse) {
  const ImRect r(0, 0, 1220, 900);
  using D = ResizeDirection;
  struct Case {
    float x, y;
    std::optional<D> want;
    // The default serves the rows without a zone, where the cursor is not compared.
    ImGuiMouseCursor cursor = ImGuiMouseCursor_None;
  } cases[] = {
      {3, 10, D::NorthWest, ImGuiMouseCursor_ResizeNWSE},  // inside the 16-point corner zone
      {3, 30, D::West, ImGuiMouseCursor_ResizeEW},
      {3, 890, D::SouthWest, ImGuiMouseCursor_ResizeNESW},
      {1217, 2, D::NorthEast, ImGuiMouseCursor_ResizeNESW},
      {1217, 898, D::SouthEast, ImGuiMouseCursor_ResizeNWSE},
      {1217, 450, D::East, ImGuiMouseCursor_ResizeEW},
      {600, 2, D::North, ImGuiMouseCursor_ResizeNS},
      {600, 898, D::South, ImGuiMouseCursor_ResizeNS},
      {15.9f, 2, D::NorthWest, ImGuiMouseCursor_ResizeNWSE},
      {16, 2, D::North, ImGuiMouseCursor_ResizeNS},  // the corner zone ends before 16
      // The border is strictly within 5 points; the window's own edges count.
      {4.9f, 450, D::West, ImGuiMouseCursor_ResizeEW},
      {5, 450, std::nullopt},
      {1215, 450, std::nullopt},
      {1215.1f, 450, D::East, ImGuiMouseCursor_ResizeEW},
      {0, 450, D::West, ImGuiMouseCursor_ResizeEW},
      {1220, 900, D::SouthEast, ImGuiMouseCursor_ResizeNWSE},
      {600, 5, std::nullopt},
      {600, 895, std::nullopt},
      {-0.1f, 450, std::nullopt},  // outside the window
      {600, 900.1f, std::nullopt},
      {600, 450, std::nullopt},
  };
  for (const auto& c : cases) {
    auto zone = resize_zone(r, ImVec2(c.x, c.y), false);
    // Has to stop the test on a mismatch, since the checks below read through both optionals.
    ASSERT_EQ(zone.has_value(), c.want.has_value()) << c.x << "," << c.y;
    if (zone) {
      EXPECT_EQ(zone->direction, *c.want) << c.x << "," << c.y;
      EXPECT_EQ(zone->cursor, c.cursor) << c.x << "," << c.y;
    }
    // The same points give no zone at all once the window is maximized.
    EXPECT_EQ(resize_zone(r, ImVec2(c.x, c.y), true), std::nullopt) << "maximized";
  }
  // Without a pointer position there is no zone either.
  EXPECT_EQ(resize_zone(r, std::nullopt, false), std::nullopt);
  // Offset windows use their own edges.
  EXPECT_EQ(resize_zone(ImRect(100, 100, 1100, 860), ImVec2(103, 110), false)->direction,
            D::NorthWest);
}

TEST(CloseButton, FourStates) {
  // The first colour follows the press and, without one, the hover; the other two follow the hover
  // alone. A button held with the pointer elsewhere therefore has the pressed first colour but the
  // idle other two.
  struct Case {
    bool hovered, held;
    CloseButtonColors want;
  } cases[] = {
      {false, false, {{5, 5, 5, 5}, {13, 13, 13, 13}, rgb(139, 153, 173)}},
      {false, true, {{96, 27, 27, 102}, {13, 13, 13, 13}, rgb(139, 153, 173)}},
      {true, false, {{60, 17, 17, 64}, {108, 31, 31, 115}, rgb(255, 107, 107)}},
      {true, true, {{96, 27, 27, 102}, {108, 31, 31, 115}, rgb(255, 107, 107)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(close_button_colors(c.hovered, c.held), c.want) << c.hovered << c.held;
}

TEST(ConfirmationCard, FullWidthDownToTheMinimumWindow) {
  // The smallest window the runner allows: 1000 by 760.
  ImRect scrim = frame_rects(ImRect(0, 0, 1000, 760)).scrim;
  // The window's 1000 less the sidebar's 222.
  EXPECT_EQ(scrim.GetWidth(), 778);
  ConfirmationCard card = confirmation_card(scrim);
  EXPECT_EQ(card.card.GetWidth(), 520);
  EXPECT_EQ(card.content_width, 478);
  // The scrim's left edge plus half its width less half the card's: 351. The next line does the
  // same vertically with the scrim's height of 722, giving 287.
  EXPECT_EQ(card.card.Min.x, 222 + 389 - 260);
  EXPECT_EQ(card.card.Min.y, 38 + 361 - 112);
  EXPECT_EQ(card.card.GetHeight(), 224);

  struct Case {
    // The card keeps 24 points free on each side up to its full 520, so 568 is the narrowest scrim
    // that fits it: 568 - 48 = 520, and 567 gives 519. The content is 42 narrower than the card
    // but at least 50, which is why a card of 32 still reports 50.
    float scrim_width, width, content;
  } narrow[] = {{568, 520, 478}, {567, 519, 477}, {300, 252, 210}, {80, 32, 50}};
  for (const auto& c : narrow) {
    ConfirmationCard n = confirmation_card(ImRect(0, 0, c.scrim_width, 400));
    EXPECT_EQ(n.card.GetWidth(), c.width) << c.scrim_width;
    EXPECT_EQ(n.content_width, c.content) << c.scrim_width;
  }
}

// A headless ImGui context driving the frame's widgets with a scripted pointer.
class FrameUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file in the working directory.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1220, 900);
    unsigned char* pixels;
    int w, h;
    // Fetching the pixels builds the font atlas, which a renderer backend would otherwise see to
    // before the first frame. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with the pointer at `p`, the primary button up or down.
  WindowIo frame(ImVec2 p, bool down, bool maximized = false, bool busy = false) {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui tells time by this value alone, so frames stand for exact durations and double clicks
    // do not depend on the machine's speed.
    io.DeltaTime = 1.0f / 60;
    io.MousePos = p;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##root", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    WindowIo out;
    out.maximized = maximized;
    const ImRect r(0, 0, 1220, 900);
    // The strip, the borders and the close button write into the same `out`, which ends up holding
    // everything this one frame asked of the window.
    draw_title_strip(r, maximized, out);
    draw_resize_borders(r, maximized, out);
    draw_close_button(r, busy, status_, out);
    draw_outline(r, maximized);
    // Has to be read before the next frame, which sets the cursor back to the arrow.
    cursor_ = ImGui::GetMouseCursor();
    ImGui::End();
    ImGui::Render();
    return out;
  }
  // Three frames: hover, press, release. ImGui finds the hovered window from the frame before, so
  // the pointer must rest there first, and the button acts on release, so the last frame's answer
  // is the one returned.
  WindowIo click(ImVec2 p, bool maximized = false, bool busy = false) {
    frame(p, false, maximized, busy);
    frame(p, true, maximized, busy);
    return frame(p, false, maximized, busy);
  }

  std::string status_;
  ImGuiMouseCursor cursor_ = ImGuiMouseCursor_Arrow;
};

TEST_F(FrameUi, CloseButtonClosesUnlessAFirmwareUpdateRuns) {
  const ImVec2 centre = frame_rects(ImRect(0, 0, 1220, 900)).close_button.GetCenter();
  WindowIo busy = click(centre, false, true);
  EXPECT_FALSE(busy.close);
  EXPECT_EQ(status_, "Wait for the firmware update to finish before closing Drevan.");

  // Emptied so that the check below proves an ordinary close leaves no message.
  status_.clear();
  WindowIo idle = click(centre);
  EXPECT_TRUE(idle.close);
  EXPECT_EQ(status_, "");
}

TEST_F(FrameUi, ClosePressedAndReleasedElsewhereShowsItsStates) {
  const ImVec2 centre = frame_rects(ImRect(0, 0, 1220, 900)).close_button.GetCenter();
  const ImVec2 away(600, 500);
  // Looks for a vertex of exactly this colour in the last rendered frame. That shows which state
  // was drawn without needing a renderer or reading pixels.
  auto shows = [](Color colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l)
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
        if (v.col == im_color(colour)) return true;
    return false;
  };
  const Color red_cross = rgb(255, 107, 107), grey_cross = rgb(139, 153, 173);
  // Drawn twice because the first frame only makes the window known to ImGui; the hover shows from
  // the second on.
  frame(centre, false);
  frame(centre, false);
  EXPECT_TRUE(shows(red_cross)) << "hovered";
  frame(centre, true);
  EXPECT_TRUE(shows({96, 27, 27, 102})) << "held and hovered";
  EXPECT_TRUE(shows(red_cross));
  // Still held, the pointer off the button.
  frame(away, true);
  EXPECT_TRUE(shows({96, 27, 27, 102})) << "held, not hovered";
  EXPECT_TRUE(shows(grey_cross));
  EXPECT_FALSE(shows(red_cross));
  // Released there: nothing closes and the button is idle again.
  EXPECT_FALSE(frame(away, false).close);
  // One more frame after the release, so that the idle look is what was last drawn.
  frame(away, false);
  EXPECT_TRUE(shows({5, 5, 5, 5})) << "idle";
  EXPECT_TRUE(shows(grey_cross));
  EXPECT_FALSE(shows(red_cross));
}

TEST_F(FrameUi, TheConfirmationCardIs224HighAndCentred) {
  for (ImVec2 size : {ImVec2(1220, 900), ImVec2(1000, 760)}) {
    ImGui::GetIO().DisplaySize = size;
    const ImRect r(ImVec2(0, 0), size);
    Rect card;
    // Passes the drawing on to the usual card and keeps the rectangle it reports, which is
    // otherwise out of reach.
    const CardPainter painter = [&](float width, const std::function<void()>& content) {
      card = draw_card(width, content);
    };
    // The second frame overwrites the first one's rectangle, so the checks see the card after
    // ImGui has had a frame to lay it out.
    for (int i = 0; i < 2; ++i) {
      ImGui::NewFrame();
      draw_developer_confirmation(r, false, painter);
      ImGui::Render();
    }
    const ImRect scrim = frame_rects(r).scrim;
    EXPECT_EQ(card.width(), 520) << size.x;
    EXPECT_EQ(card.height(), 224) << size.x;
    // Half of 224 above the centre. For 1220 by 900 the scrim runs from 38 to 900, its centre is
    // 469 and the card starts at 357; for 1000 by 760 it starts at 287.
    EXPECT_EQ(card.min.y, scrim.GetCenter().y - 112) << size.x;
    EXPECT_EQ((card.min.x + card.max.x) / 2, scrim.GetCenter().x) << size.x;
  }
}

TEST_F(FrameUi, TitleStripDragsAndDoubleClickToggles) {
  const ImVec2 p(600, 20);
  frame(p, false);
  EXPECT_TRUE(frame(p, true).start_drag);   // pressed this frame
  EXPECT_FALSE(frame(p, true).start_drag);  // held: the runner already follows
  frame(p, false);
  // Three frames after the first press, about 0.05 s, well within ImGui's default double-click
  // time of 0.3 s.
  EXPECT_EQ(frame(p, true).set_maximized, true);  // second press: double click
  frame(p, false);

  // Later, maximized: a double click restores.
  for (int i = 0; i < 30; ++i) frame(p, false, true);
  frame(p, true, true);
  frame(p, false, true);
  // False is a request to restore, distinct from an empty value, which asks for nothing.
  EXPECT_EQ(frame(p, true, true).set_maximized, false);
}

TEST_F(FrameUi, ResizeBordersFollowThePointerAndStopWhenMaximized) {
  frame(ImVec2(2, 450), false);
  EXPECT_EQ(cursor_, ImGuiMouseCursor_ResizeEW);
  // The direction is reported in the frame where the button goes down; the frame before only
  // brings the pointer there.
  EXPECT_EQ(frame(ImVec2(2, 450), true).resize, ResizeDirection::West);
  frame(ImVec2(1218, 898), false);
  EXPECT_EQ(frame(ImVec2(1218, 898), true).resize, ResizeDirection::SouthEast);
  // Over the title strip's top edge the border wins.
  frame(ImVec2(600, 2), false);
  EXPECT_EQ(frame(ImVec2(600, 2), true).resize, ResizeDirection::North);

  frame(ImVec2(2, 450), false, true);
  EXPECT_EQ(cursor_, ImGuiMouseCursor_Arrow);
  EXPECT_EQ(frame(ImVec2(2, 450), true, true).resize, std::nullopt);
}

TEST_F(FrameUi, ConfirmationScrimTakesTheMainAreaButNotTheSidebar) {
  // Buttons under the scrim and in the sidebar, then the confirmation layer.
  bool main_clicked = false, sidebar_clicked = false;
  // Draws its own frame instead of using `frame()`, as the buttons must be submitted before the
  // confirmation that covers one of them.
  auto one = [&](ImVec2 p, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = p;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    // Without the last flag a click on the root window could raise it above the confirmation and
    // let the covered button react.
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::SetCursorScreenPos(ImVec2(300, 100));
    // Collected over all frames, since a button reports its click in a single one.
    main_clicked |= ImGui::Button("main", ImVec2(200, 60));
    ImGui::SetCursorScreenPos(ImVec2(20, 100));
    sidebar_clicked |= ImGui::Button("side", ImVec2(150, 60));
    draw_developer_confirmation(ImRect(0, 0, 1220, 900), false, {});
    ImGui::End();
    ImGui::Render();
  };
  // The first point lies in the main button and under the scrim, which starts at 222, 38. The
  // second lies in the sidebar's button, left of it.
  for (ImVec2 p : {ImVec2(400, 130), ImVec2(90, 130)}) {
    one(p, false);
    one(p, true);
    one(p, false);
  }
  EXPECT_FALSE(main_clicked);
  EXPECT_TRUE(sidebar_clicked);
}

// --- create_app: the window options applied to a fresh App ---

class CreateApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
  }
  void TearDown() override {
    // The App goes while the ImGui context still exists; left to the fixture's destructor, it
    // would outlive the context.
    app_.reset();
    ImGui::DestroyContext();
  }

  // Builds the App the way a start does, from arguments through `launch_options()` to
  // `create_app()`. The reference is valid until `app_` is reset or `make()` runs again.
  App& make(Args args) {
    AppServices services;
    // Workers and discovery that never answer: only the options are under test.
    services.spawn_worker = [this](const RepaintHandle&, const std::optional<DeviceEntry>&,
                                   const std::string&) {
      auto [commands, worker_in] = make_channel<DeviceCommand>();
      auto [worker_out, events] = make_channel<DeviceEvent>();
      // The worker's ends are kept for the fixture's lifetime, so the App meets a worker that says
      // nothing rather than a closed channel. Discovery below is treated the same way.
      kept_commands_.push_back(std::move(worker_in));
      kept_events_.push_back(std::move(worker_out));
      return WorkerChannels{std::move(commands), std::move(events)};
    };
    services.spawn_discovery = [this](const RepaintHandle&) {
      auto [stop, stop_rx] = make_channel<Signal>();
      auto [results_tx, results] = make_channel<DeviceListResult>();
      kept_stop_.push_back(std::move(stop_rx));
      kept_results_.push_back(std::move(results_tx));
      return DiscoveryHandle{std::move(stop), std::move(results)};
    };
    // Nothing goes out to the build's web host, whatever the build names.
    services.news_source = NewsSource{};
    // Fails at once, so a catalog request ends without touching the network.
    services.manual_jobs.fetch_catalog = []() -> Result<std::vector<File>> {
      return fail("offline");
    };
    UiContext context{RepaintHandle::create(), &textures_};
    app_ = create_app(context, launch_options(std::move(args)), std::move(services));
    return *app_;
  }

  // Finds a tab by its identifier; the result points into the App's own list and is null when no
  // tab matches.
  static const Tab* tab(const App& app, const std::string& id) {
    for (const Tab& t : app.tabs.tabs)
      if (t.id == id) return &t;
    return nullptr;
  }

  HeadlessTextureHost textures_;
  std::vector<Receiver<DeviceCommand>> kept_commands_;
  std::vector<Sender<DeviceEvent>> kept_events_;
  std::vector<Receiver<Signal>> kept_stop_;
  std::vector<Sender<DeviceListResult>> kept_results_;
  // Declared last and so destroyed first, while the textures and channel ends it works with still
  // exist.
  std::unique_ptr<App> app_;
};

TEST_F(CreateApp, PreferredDeviceIsLowerCasedButNotTrimmed) {
  // Lower-casing covers letters beyond ASCII, such as the umlaut and the Greek delta, and leaves
  // the spaces in " demo " alone. A value of nothing but white space still means no preference.
  struct Case {
    Args args;
    std::optional<std::string> want;
  } cases[] = {
      {{"vexa", "--demo", "--device", " Demo "}, " demo "},
      {{"vexa", "--demo", "--device", "Demo"}, "demo"},
      {{"vexa", "--demo", "--device", "\u00c4RGER \u0394"}, "\u00e4rger \u03b4"},
      {{"vexa", "--demo", "--device", "\u3000"}, std::nullopt},  // ideographic space only
      {{"vexa", "--demo", "--device", "   "}, std::nullopt},
      {{"vexa", "--demo", "--device"}, std::nullopt},
      {{"vexa", "--demo", "--device", "KNOB", "--device", "Other"}, "knob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make(c.args).preferred_device, c.want) << ::testing::PrintToString(c.args);
    // Removes the old App before the next is built; the assignment in `make()` would destroy it
    // only after the new one had been created.
    app_.reset();
  }
}

TEST_F(CreateApp, FirmwarePageMarksTheActiveDemoTab) {
  App& app = make({"vexa", "--demo", "--firmware-page"});
  EXPECT_EQ(app.view, View::Device);
  ASSERT_EQ(app.tabs.active, "demo:1");
  EXPECT_TRUE(tab(app, "demo:1")->session.firmware.firmware_section);
  // Only the active tab is marked, not every demo tab. As it existed when the option was applied,
  // nothing remains pending.
  EXPECT_FALSE(tab(app, "demo:2")->session.firmware.firmware_section);
  EXPECT_FALSE(app.pending_firmware_page);
}

TEST_F(CreateApp, FirmwarePageWaitsForTheFirstTabInANormalRun) {
  App& app = make({"vexa", "--firmware-page"});
  EXPECT_EQ(app.view, View::Device);
  EXPECT_TRUE(app.tabs.tabs.empty());
  // With no tab to mark yet, the wish is remembered in the App instead of being lost.
  EXPECT_TRUE(app.pending_firmware_page);
  ASSERT_TRUE(app.discovery.has_value());
}

TEST_F(CreateApp, FirmwareUpdaterComesLastAndScansOnlyOutsideTheDemo) {
  App& both = make({"vexa", "--demo", "--firmware-updater", "--firmware-page"});
  // Both options choose a view and the updater's is applied last, so it wins; the mark the other
  // one left on the active tab stays.
  EXPECT_EQ(both.view, View::FirmwareTools);
  EXPECT_TRUE(tab(both, "demo:1")->session.firmware.firmware_section);
  EXPECT_TRUE(both.manual_page.auto_rescan);
  // The rescan is switched on, yet in the demo no scan has been started.
  EXPECT_FALSE(both.manual_page.scan_running);
  EXPECT_FALSE(both.developer_mode_confirmed);  // still behind the confirmation
  // Ends the life of `both`, which must not be used from here on.
  app_.reset();

  App& plain = make({"vexa"});
  EXPECT_EQ(plain.view, View::News);
  EXPECT_FALSE(plain.manual_page.auto_rescan);
  EXPECT_FALSE(plain.pending_firmware_page);
}

}  // namespace
}  // namespace vexa
