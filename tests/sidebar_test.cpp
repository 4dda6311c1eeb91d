/*
 * Tests the device sidebar from the texts of its rows up to mouse input on drawn frames. The first
 * tests give hand-made tabs to the functions that build rows, count devices and pick tabs to
 * close. The frame tests put tabs into an App, draw it through PageFrames and find entries by
 * their fill colour, since a drawn shape carries no name. They then move, press and release the
 * pointer and look at the App's state or at the shapes drawn next. Input takes effect in the frame
 * drawn after it, so the order of moves, button changes and frames matters.
 */
#include "ui/sidebar.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "support/page_frames.h"
#include "ui/app.h"
#include "ui/frame.h"

namespace vexa {
namespace {

Tab tab_for(std::string id, std::uint32_t seq, std::string product = "Board") {
  Tab tab;
  // The id is copied here and moved into the session two lines below, so these steps cannot trade
  // places.
  tab.id = id;
  tab.seq = seq;
  tab.session.id = std::move(id);
  tab.session.product = std::move(product);
  // A busy session adds "reading" to its subtitle, so it is cleared to give tests a plain row.
  tab.session.busy = false;
  return tab;
}

TEST(SidebarRow, KindSequenceAndSuffix) {
  struct Case {
    std::string id;
    std::uint32_t seq;
    bool installing, released, edited, busy;
    std::string subtitle;
    Color dot;
  };
  // The rows fix which suffix wins when several states hold: "updating" comes before "recovery",
  // and both come before "edited" and "reading". Numbers are padded to two digits, so 3 becomes 03
  // while 123 stays whole. The kind follows the id's prefix with its colon, which is why "serial"
  // alone is a USB device.
  const Case cases[] = {
      {"demo:1", 1, false, false, false, false, "Demo device 01", palette::amber},
      {"serial:/dev/ttyACM0", 3, false, false, false, false, "Legacy serial 03", palette::teal},
      {"serial:", 4, false, false, false, false, "Legacy serial 04", palette::teal},
      {"serial", 5, false, false, false, false, "USB device 05", palette::teal},
      {"/dev/hidraw2", 123, false, false, false, false, "USB device 123", palette::teal},
      {"/dev/hidraw2", 3, false, false, true, false, "USB device 03 · edited", palette::teal},
      {"/dev/hidraw2", 3, true, true, true, true, "USB device 03 · updating", palette::teal},
      {"/dev/hidraw2", 3, false, true, true, true, "USB device 03 · recovery", palette::teal},
      {"/dev/hidraw2", 3, false, false, false, true, "USB device 03 · reading", palette::teal},
  };
  for (const auto& c : cases) {
    Tab tab = tab_for(c.id, c.seq, "mTorlu HR");
    tab.session.firmware.installing = c.installing;
    tab.session.firmware.released = c.released;
    if (c.edited) tab.session.edits[{1, 1}] = {{0}, {1}, false};
    tab.session.busy = c.busy;
    SidebarRow row = sidebar_row(tab);
    EXPECT_EQ(row.title, "mTorlu HR");
    EXPECT_EQ(row.subtitle, c.subtitle) << c.id;
    EXPECT_EQ(row.dot, c.dot) << c.id;
    EXPECT_EQ(row.tooltip, "mTorlu HR\n" + c.subtitle + "\n" + c.id);
  }
}

TEST(SidebarRow, CountsEveryTab) {
  TabSet set;
  EXPECT_EQ(online_count(set), "0 online");
  set.tabs.push_back(tab_for("demo:1", 1));
  set.tabs.push_back(tab_for("/dev/hidraw1", 2));
  // A device handed over to an install still counts as online.
  set.tabs.back().session.firmware.released = true;
  EXPECT_EQ(online_count(set), "2 online");
}

TEST(VanishedTabs, ClosesUnlistedDevicesAfterTheirGrace) {
  // Starting an hour after the clock's zero keeps the times worked out below positive.
  const Instant now = Instant{} + std::chrono::hours(1);
  std::vector<Tab> tabs;
  tabs.push_back(tab_for("demo:1", 1));
  tabs.push_back(tab_for("/dev/hidraw1", 2));  // listed
  tabs.push_back(tab_for("/dev/hidraw2", 3));  // gone
  tabs.push_back(tab_for("/dev/hidraw3", 4));  // handed over to an install
  tabs.back().session.firmware.released = true;
  tabs.push_back(tab_for("/dev/hidraw4", 5));  // re-spawned 4.9 s ago
  // The grace lasts 5 s from the re-spawn: 4.9 s ago leaves 0.1 s, so this tab stays. The next one
  // was re-spawned 5.1 s ago, its grace ended 0.1 s before `now`, and it is closed.
  tabs.back().session.grace_until = now - std::chrono::milliseconds(4900) + std::chrono::seconds(5);
  tabs.push_back(tab_for("serial:/dev/ttyACM0", 6));  // re-spawned 5.1 s ago
  tabs.back().session.grace_until = now - std::chrono::milliseconds(5100) + std::chrono::seconds(5);

  // The demo tab is on no device list, yet it must not be closed, and neither must the released
  // one. The ids come back in the order of the tabs.
  EXPECT_EQ(vanished_tabs(tabs, {"/dev/hidraw1"}, now),
            (std::vector<std::string>{"/dev/hidraw2", "serial:/dev/ttyACM0"}));
  // With an empty list, the device that was listed before goes as well.
  EXPECT_EQ(vanished_tabs(tabs, {}, now),
            (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw2", "serial:/dev/ttyACM0"}));
  EXPECT_TRUE(vanished_tabs({}, {}, now).empty());
}

// Every shape of that colour, top to bottom (draw lists are not in screen order).
std::vector<ImVec2> shapes_of(const testing::PageFrames& frames, ImU32 colour) {
  std::vector<ImVec2> out;
  // Asks for match 0, 1, 2 and so on until find_colour has no more to give.
  for (int i = 0; auto found = frames.find_colour(colour, i); ++i) out.push_back(*found);
  std::sort(out.begin(), out.end(), [](ImVec2 a, ImVec2 b) { return a.y < b.y; });
  return out;
}

TEST(SidebarFrames, ClicksChooseTheViewOnePerFrame) {
  testing::PageFrames frames({222, 760});
  App app;
  app.manual_page.demo = true;  // no port scan from a test
  tabs_insert(app.tabs, "demo:1", tab_for("demo:1", 1).session);
  tabs_insert(app.tabs, "demo:2", tab_for("demo:2", 2).session);
  const Rect strip{{0, 0}, {222, 760}};
  // The lambda refers to `app` itself, so each frame draws the state that the last click left
  // behind.
  auto draw = [&] { draw_sidebar(app, strip, Rect{{0, 0}, {1220, 760}}); };
  frames.frame(draw);
  EXPECT_NE(frames.texts().find("2 online"), std::string::npos);
  EXPECT_NE(frames.texts().find("Demo device 02"), std::string::npos);

  // While NEWS is shown, the plain panels are the two rows and the tools entry.
  const ImU32 panel = im_color(premultiplied(14, 19, 29, 77));
  auto panels = shapes_of(frames, panel);
  ASSERT_EQ(panels.size(), 3u);
  ImVec2 second_row = panels[1];
  frames.click(second_row, draw);
  EXPECT_EQ(app.view, View::Device);
  EXPECT_EQ(app.tabs.active, "demo:2");
  EXPECT_TRUE(app.tabs.tabs[1].session.identify_on_view);

  // Cleared by hand, so the flag can only be true again because of the second click.
  app.tabs.tabs[1].session.identify_on_view = false;
  frames.click(second_row, draw);
  EXPECT_TRUE(app.tabs.tabs[1].session.identify_on_view) << "the shown device blinks again";

  // The pointer still rests on the second row. It moves to a corner and a frame is drawn, so that
  // no entry is missing from the plain panels for being hovered.
  frames.move({1, 1});
  frames.frame(draw);
  // Now NEWS, the first row and the tools entry are the plain panels.
  panels = shapes_of(frames, panel);
  ASSERT_EQ(panels.size(), 3u);
  // The tools entry is the lowest of the three. Opening it must also turn on the rescan of ports.
  frames.click(panels[2], draw);
  EXPECT_EQ(app.view, View::FirmwareTools);
  EXPECT_TRUE(app.manual_page.auto_rescan);
}

// An entry is emphasised while the pointer is on it or the keyboard's focus
// shows there, not for the focus a press leaves behind.
TEST(SidebarFrames, APressReleasedElsewhereLeavesNoEmphasis) {
  testing::PageFrames frames({222, 760});
  App app;
  app.manual_page.demo = true;
  tabs_insert(app.tabs, "demo:1", tab_for("demo:1", 1).session);
  const Rect strip{{0, 0}, {222, 760}};
  auto draw = [&] { draw_sidebar(app, strip, Rect{{0, 0}, {1220, 760}}); };
  const ImU32 emphasised = im_color(premultiplied(25, 35, 49, 109));
  frames.frame(draw);
  auto panels = shapes_of(frames, im_color(premultiplied(14, 19, 29, 77)));
  // NEWS is shown and there is one tab, so the plain panels are that tab's row and the tools
  // entry.
  ASSERT_EQ(panels.size(), 2u);
  frames.move(panels[0]);
  frames.frame(draw);
  EXPECT_EQ(shapes_of(frames, emphasised).size(), 1u) << "hovered";
  // The press lands on the row, the pointer leaves with the button held, and the release happens
  // near the bottom edge. Each step gets its own frame, because input that changes between two
  // frames would be seen as one state.
  frames.set_button(true);
  frames.frame(draw);
  frames.move({1, 740});
  frames.frame(draw);
  frames.set_button(false);
  frames.frame(draw);
  // One more frame, so that the check looks at a drawing made after the release was dealt with.
  frames.frame(draw);
  EXPECT_EQ(app.view, View::News) << "released elsewhere: no click";
  EXPECT_TRUE(shapes_of(frames, emphasised).empty());
}

TEST(SidebarFrames, TheSelectedEntryJoinsTheMainAreaWhileTheListScrolls) {
  // Seven serial boards overflow the list of the smallest window.
  testing::PageFrames frames({1000, 760});
  App app;
  app.manual_page.demo = true;
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "serial:/dev/ttyACM" + std::to_string(i);
    tabs_insert(app.tabs, id, tab_for(id, i, "Torlu · serial").session);
  }
  app.view = View::Device;
  // The second of the seven is active: close to the top, it is still in view after one notch of
  // scrolling.
  app.tabs.active = app.tabs.tabs[1].id;
  const FrameRects rects = frame_rects(ImRect(0, 0, 1000, 760));
  auto draw = [&] {
    // The sidebar is drawn inside a child window placed by the real frame layout, so the clip
    // rectangles below are those of that layout.
    ImGui::SetCursorScreenPos(rects.sidebar_content.Min);
    ImGui::BeginChild("##sidebar", rects.sidebar_content.GetSize(), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    draw_sidebar(app, Rect(rects.sidebar_strip), Rect(ImVec2(0, 0), ImVec2(1000, 760)));
    ImGui::EndChild();
  };
  frames.frame(draw);
  // ImGui learns the height of a window's content by drawing it, so the scroll range is known only
  // from the second frame on.
  frames.frame(draw);
  ImGuiWindow* list = nullptr;
  // ImGui builds a child window's name from its parent's name, the given label and sometimes an
  // id, so the list is found by its label at the end or inside the name.
  for (ImGuiWindow* window : GImGui->Windows)
    if (std::string_view(window->Name).ends_with("##devices") ||
        std::string_view(window->Name).find("##devices_") != std::string_view::npos)
      list = window;
  ASSERT_TRUE(list);

  // The selected tab's wall runs to the strip's edge and no scroll bar lies
  // over the rows, however far the list is scrolled.
  auto tab_clip = [&]() -> std::optional<ImVec4> {
    // Text and plain shapes use the font texture. The first command with another texture is taken
    // to be the selected tab's wall.
    const ImTextureID font = ImGui::GetIO().Fonts->TexID;
    for (const ImDrawCmd& cmd : list->ParentWindow->DrawList->CmdBuffer)
      if (cmd.ElemCount > 0 && cmd.TextureId != font) return cmd.ClipRect;
    return std::nullopt;
  };
  for (float wheel : {0.0f, -1.0f}) {
    // The wheel goes to the window under the pointer, so the pointer has to be over the list
    // first.
    frames.move(ImVec2(100, list->Pos.y + 100));
    ImGui::GetIO().MouseWheel = wheel;
    frames.frame(draw);
    frames.frame(draw);
    EXPECT_GT(list->ScrollMax.y, 0) << "the list scrolls";
    EXPECT_FALSE(list->ScrollbarY);
    const auto clip = tab_clip();
    ASSERT_TRUE(clip) << wheel;
    // A clip rectangle holds left, top, right and bottom as x, y, z and w. The right edge has to
    // reach the strip's edge, while top and bottom must equal those of the list.
    EXPECT_GE(clip->z, rects.sidebar_strip.Max.x) << wheel;
    EXPECT_EQ(clip->y, list->InnerClipRect.Min.y) << "it scrolls and clips with the list";
    EXPECT_EQ(clip->w, list->InnerClipRect.Max.y);
  }
  EXPECT_GT(list->Scroll.y, 0) << "the wheel still scrolls";

  // Back at the top, the floating bar drags the list along.
  ImGui::GetIO().MouseWheel = 10;
  // Ten notches up are far more than the one notch down, and the scroll position stops at 0.
  frames.frame(draw);
  frames.frame(draw);
  ASSERT_EQ(list->Scroll.y, 0);
  // Four pixels in from the right edge and twelve down from the top lie on the bar's handle while
  // the list is at its top, which the assertion above makes certain.
  const ImVec2 bar(list->InnerRect.Max.x - 4, list->InnerRect.Min.y + 12);
  frames.move(bar);
  // This frame lets the bar see the pointer before the button goes down, so the press starts a
  // drag on it.
  frames.frame(draw);
  frames.set_button(true);
  frames.frame(draw);
  frames.move({bar.x, bar.y + 40});
  frames.frame(draw);
  frames.set_button(false);
  frames.frame(draw);
  // The pointer moved 40 pixels along the bar, and the list must have followed by more than half
  // of that.
  EXPECT_GT(list->Scroll.y, 20);
}

}  // namespace
}  // namespace vexa
