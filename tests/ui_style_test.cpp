/*
 * Checks the look of the interface at three levels: pure functions for colour, noise, backdrop
 * pixels and outlines; widgets drawn in headless ImGui frames and measured through their item
 * rectangles; and pointer states read back from the painted vertices. Tests that draw build their
 * own ImGui context first, since style and fonts belong to it. Pointer tests set the mouse, run a
 * frame and only then look, because input has no effect until the next frame.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "support/headless_ui.h"
#include "support/page_frames.h"
#include "ui/backdrop.h"
#include "ui/style.h"
#include "ui/widgets.h"

namespace vexa {
namespace {

using testing::drew;
using testing::HeadlessUi;

// Row-major, four bytes a texel: column 5 of row 5 in a picture 610 wide starts at byte (5 × 610 +
// 5) × 4 = 12220. The caller keeps c and r inside the picture.
std::array<std::uint8_t, 4> texel(const BackdropPixels& p, int c, int r) {
  const std::size_t i = (static_cast<std::size_t>(r) * p.width + c) * 4;
  return {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], p.rgba[i + 3]};
}

TEST(Colour, PremultipliedColoursBecomeStraightAlphaInOneHelper) {
  EXPECT_EQ(im_color(premultiplied(35, 35, 35, 35)), IM_COL32(255, 255, 255, 35));
  // Going back to straight alpha divides each channel by it: 12 × 255 / 154 = 19.9, 17 gives 28.1
  // and 28 gives 46.4, hence 20, 28 and 46.
  EXPECT_EQ(im_color(premultiplied(12, 17, 28, 154)), IM_COL32(20, 28, 46, 154));
  EXPECT_EQ(im_color(rgb(67, 221, 193)), IM_COL32(67, 221, 193, 255));
  // With alpha 0 there is nothing to divide by, so the result is defined as plain zero.
  EXPECT_EQ(im_color(premultiplied(0, 0, 0, 0)), 0u);
  EXPECT_EQ(unmultiplied(191, 222, 255, 0), premultiplied(0, 0, 0, 0));
  // All four channels scale and round to the nearest: 221 × 0.12 = 26.5 becomes 27, and the alpha,
  // 255 × 0.12 = 30.6, becomes 31.
  EXPECT_EQ(scaled(palette::teal, 0.12f), premultiplied(8, 27, 23, 31));
}

TEST(ValueNoise, MatchesTheFormulaAtKnownPoints) {
  struct Case {
    std::uint32_t seed;
    float x, y;
    double expected;  // from an independent evaluation of the formula
  };
  // Small and large seeds, negative and far-off coordinates. The tolerance of 2e-4 below leaves
  // room for single-precision results against expected values held in double.
  const Case cases[] = {{0, 0, 0, 0.30119817063212395},
                        {956075, 0.5f, 0.25f, 0.5985733087917698},
                        {956688, 77.3f, 41.9f, 0.3307299613178604},
                        {7, -3.75f, 12.5f, 0.6158757699400302},
                        {1, 1000.125f, -0.5f, 0.5830239583128275}};
  for (const auto& c : cases)
    EXPECT_NEAR(value_noise(c.seed, c.x, c.y), c.expected, 2e-4) << c.seed;
}

TEST(ValueNoise, OutOfRangeCoordinatesSaturateInsteadOfOverflowing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 3e9 lies past the largest 32-bit integer, 2147483647, so converting it unchecked is undefined
  // in C++, as it is for infinity and NaN. No result is expected here; exact values are pinned on
  // the saturating helpers below.
  for (float v : {3e9f, -3e9f, std::numeric_limits<float>::infinity(), nan}) {
    const float n = value_noise(1, v, v);
    (void)n;  // any value; UBSan checks the conversions
  }
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_u8(300.7), 255);
  EXPECT_EQ(saturate_u8(-2), 0);
  // The fraction is cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(saturate_u8(12.9), 12);
}

TEST(Backdrop, HalfResolutionTexturesOfTheScreen) {
  const BackdropPixels p = generate_backdrop(1220, 900, false);
  EXPECT_EQ(p.width, 610);
  EXPECT_EQ(p.height, 450);
  ASSERT_EQ(p.rgba.size(), 610u * 450u * 4u);
  // Half of 1221 is 610.5 and rounds up to 611, the same extent that 1222 gives; the caching test
  // further down relies on this pair.
  EXPECT_EQ(backdrop_extent(1221), 611);
  EXPECT_EQ(backdrop_extent(1222), 611);
}

TEST(Backdrop, WallColoursAtKnownTexels) {
  const BackdropPixels sharp = generate_backdrop(1220, 900, false);
  // Midway between holes, far from both lit corners: the plain wall.
  EXPECT_EQ(texel(sharp, 305, 225), (std::array<std::uint8_t, 4>{6, 16, 51, 255}));
  // Top-left corner between holes: the teal light at its strongest.
  const auto lit = texel(sharp, 5, 5);
  // The plain wall has a green of 16, so a value above 40 can only come from the light.
  EXPECT_GT(lit[1], 40);
  EXPECT_GT(lit[2], lit[0]);
  // A hole centre is darker than the wall around it; holes are less than
  // 40 % opaque.
  const auto hole = texel(sharp, 300, 220);  // the hole at (600, 440) points
  const auto wall = texel(sharp, 305, 225);
  EXPECT_LT(hole[2], wall[2]);
  // A layer under 40 % opaque leaves at least 60 % of the wall's blue, 51 × 0.6 = 30.6; the factor
  // 0.59 gives 30.09 and so allows for rounding.
  EXPECT_GT(hole[2], 51 * 0.59);
}

TEST(Backdrop, FrostingBlursTheHolesButNotTheWall) {
  const BackdropPixels sharp = generate_backdrop(400, 300, false);
  const BackdropPixels frosted = generate_backdrop(400, 300, true);
  ASSERT_EQ(sharp.rgba.size(), frosted.rgba.size());
  EXPECT_NE(sharp.rgba, frosted.rgba);
  // Between holes, beyond the blur's reach, both show the same wall.
  EXPECT_EQ(texel(sharp, 105, 75)[2], texel(frosted, 105, 75)[2]);
  // Texel (100, 70) stands for the screen point (200, 140), the centre of a hole; the wall texel
  // (105, 75) above is 10 points away from it both across and down.
  const auto centre_sharp = texel(sharp, 100, 70);
  const auto centre_frosted = texel(frosted, 100, 70);
  EXPECT_GT(centre_frosted[2], centre_sharp[2]) << "the blurred hole is shallower";
}

TEST(Backdrop, DegenerateScreensGiveOneTexelAndNoUndefinedBehaviour) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float w, h;
    int W, H;
  };
  // Each side is judged on its own and never falls below one texel: -50 gives 1 while the 20
  // beside it gives its normal 10. NaN counts as an empty side.
  const Case cases[] = {{0, 900, 1, 450}, {0, 0, 1, 1}, {-50, 20, 1, 10}, {nan, nan, 1, 1}};
  for (const auto& c : cases)
    for (bool frosted : {false, true}) {
      const BackdropPixels p = generate_backdrop(c.w, c.h, frosted);
      EXPECT_EQ(p.width, c.W);
      EXPECT_EQ(p.height, c.H);
      EXPECT_EQ(p.rgba.size(), static_cast<std::size_t>(c.W * c.H * 4));
    }
}

// Pixels made ahead for the window's size serve that size only, and what the
// first frame did not take goes.
TEST(Backdrop, PreparedPixelsServeTheirOwnSize) {
  HeadlessUi ui;
  // Made for 1000 × 760 while the frame asks for 1220 × 900, so the texture must come out at 610 ×
  // 450 and not at the prepared 500 × 380.
  prepare_backdrops(1000, 760);
  ui.frame([] {
    Texture wall = backdrop_texture(Rect({0, 0}, {1220, 900}), false);
    EXPECT_EQ(wall.size().x, 610);
    EXPECT_EQ(wall.size().y, 450);
  });
  // Now the roles swap: pixels for 1220 × 900 are ready, but a request for 1000 × 760 comes first
  // and must not be given them.
  prepare_backdrops(1220, 900);
  ui.set_display({1220, 900});
  ui.frame([] {
    Texture wall = backdrop_texture(Rect({0, 0}, {1000, 760}), false);
    EXPECT_EQ(wall.size().x, 500) << "prepared for another size, so made here";
    EXPECT_EQ(wall.size().y, 380);
    Texture glass = backdrop_texture(Rect({0, 0}, {1220, 900}), true);
    EXPECT_EQ(glass.size().x, 610);
  });
}

TEST(Backdrop, TexturesAreCachedByNameAndRegeneratedOnlyWhenTheirSizeChanges) {
  HeadlessUi ui;
  ui.frame([] {
    // 1221 and 1222 both halve to 611 texels, so the second request must return the first texture;
    // 1223 needs 612 and forces a new one.
    Texture a = backdrop_texture(Rect({0, 0}, {1221, 900}), false);
    Texture b = backdrop_texture(Rect({0, 0}, {1222, 900}), false);
    EXPECT_EQ(a.id(), b.id());
    EXPECT_EQ(a.size().x, 611);
    Texture frosted = backdrop_texture(Rect({0, 0}, {1222, 900}), true);
    EXPECT_NE(frosted.id(), a.id());
    Texture bigger = backdrop_texture(Rect({0, 0}, {1223, 900}), false);
    EXPECT_NE(bigger.id(), a.id());
    EXPECT_EQ(bigger.size().x, 612);
  });
  // Three were made: the wall at 611, the glass, and the wall at 612. The handles a and b end with
  // the lambda, so the wall at 611 goes and two remain.
  EXPECT_EQ(ui.textures.created(), 3);
  EXPECT_EQ(ui.textures.alive(), 2) << "the replaced texture went with its last handle";
}

TEST(Rim, PillShapesRoundTheirCornersUpToTwelvePoints) {
  const Outline big = pill_shape(Rect({10, 20}, {110, 80}));
  // Nine points for each of four corner arcs. The box is 100 × 60, so half its height would be 30
  // and the limit of 12 applies: the first arc runs from (110 - 12, 20) to (110, 20 + 12).
  ASSERT_EQ(big.points.size(), 36u);
  EXPECT_NEAR(big.points[0].x, 98, 1e-4);  // top-right arc starts at -90°
  EXPECT_NEAR(big.points[0].y, 20, 1e-4);
  EXPECT_NEAR(big.points[8].x, 110, 1e-4);
  EXPECT_NEAR(big.points[8].y, 32, 1e-4);

  const Outline pill = pill_shape(Rect({0, 0}, {100, 20}));
  EXPECT_NEAR(pill.points[8].y, 10, 1e-4) << "radius is half the height";
  // A box without width gets radius 0, and each arc shrinks to a single corner point.
  EXPECT_EQ(pill_shape(Rect({5, 5}, {5, 40})).points.size(), 4u) << "radius 0";
}

TEST(Rim, GradientRunsFromBottomLeftToTopRight) {
  const RimGradient rim = rim_gradient(Rect({0, 0}, {100, 50}), 19);
  auto alpha = [&](ImVec2 p) { return (rim(p) >> IM_COL32_A_SHIFT) & 0xFF; };
  EXPECT_EQ(alpha({0, 50}), 19u);
  EXPECT_EQ(alpha({100, 0}), 165u);
  // The centre lies half-way along the gradient: (19 + 165) / 2 = 92.
  EXPECT_EQ(alpha({50, 25}), 92u);
  EXPECT_EQ(alpha({-500, 900}), 19u) << "clamped";
  EXPECT_EQ(rim({100, 0}) & 0x00FFFFFFu, im_color(palette::rim_blue) & 0x00FFFFFFu);
}

TEST(Rim, SelectedEntryOutlineFlaresIntoTheAreasAboveAndBelow) {
  const auto points = selected_entry_outline(Rect({20, 100}, {184, 162}), 222);
  // Points 0 to 12 are the upper flare, with a radius of 16: it starts on the edge x = 222 at 100
  // - 16 = 84 and meets the entry's top at 222 - 16 = 206. The outline ends as far below the
  // entry, at 162 + 16 = 178.
  ASSERT_EQ(points.size(), 52u);
  EXPECT_NEAR(points[0].x, 222, 1e-4);
  EXPECT_NEAR(points[0].y, 84, 1e-4);
  EXPECT_NEAR(points[12].x, 206, 1e-4);
  EXPECT_NEAR(points[12].y, 100, 1e-4);
  EXPECT_NEAR(points[51].x, 222, 1e-4);
  EXPECT_NEAR(points[51].y, 178, 1e-4);
}

TEST(Fonts, EveryBakedSizeCarriesThePunctuationThePagesUse) {
  HeadlessUi ui;
  for (float size : {10.f, 11.f, 12.f, 13.f, 14.f, 18.f, 25.f, 28.f, 30.f})
    for (bool strong : {false, true}) {
      ImFont* font = ui_font(size, strong);
      ASSERT_TRUE(font);
      EXPECT_EQ(font->FontSize, size);
      // Middle dot, ellipsis, bullet, right arrow and a-umlaut. The look-up goes without the
      // fallback glyph, which would otherwise stand in for a missing one and let the test pass.
      for (ImWchar c : {0x00B7, 0x2026, 0x2022, 0x2192, 0x00E4})
        EXPECT_TRUE(font->FindGlyphNoFallback(c)) << size << " " << std::hex << c;
    }
  EXPECT_TRUE(mono_font()->FindGlyphNoFallback(0x2026));
}

TEST(Widgets, CardsAreTheirContentPlusMarginsAndSkipGlassOutOfView) {
  HeadlessUi ui;
  Rect card;
  ui.frame([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("cards");
    card = draw_card(400, [] {
      // The margin is 21 on each side: 400 - 42 = 358. The same 42 of margins is why the card must
      // turn out higher than that after the frame.
      EXPECT_EQ(card_content_width(400), 358);
      label(styled_text("Inside"));
    });
    ImGui::End();
  });
  EXPECT_NEAR(card.width(), 400, 0.01);
  EXPECT_GT(card.height(), 42);
  EXPECT_EQ(ui.textures.created(), 1) << "the frosted glass";

  // A second context with a texture count of its own, so the glass made for the card above does
  // not count here.
  HeadlessUi hidden;
  const std::string texts = hidden.frame([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("cards");
    // Pushes the card 2000 points down in a window 400 high, where neither its glass nor its text
    // should be produced.
    ImGui::Dummy({10, 2000});
    draw_card(400, [] { label(styled_text("Below")); });
    ImGui::End();
  });
  EXPECT_EQ(hidden.textures.created(), 0);
  EXPECT_FALSE(drew(texts, "Below"));
}

TEST(Widgets, ACardKeepsItsWidthWhateverItsContentFills) {
  HeadlessUi ui;
  struct Seen {
    Rect card;
    float available = 0, bar_right = 0, wrapped_right = 0, after = 0;
  } seen;
  const std::string long_text(400, 'w');
  // Returns a frame callback for a card of this width. Each frame overwrites `seen`, so its values
  // must be checked before the next one runs.
  auto draw = [&](float width) {
    return [&, width] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({600, 400});
      ImGui::Begin("cards");
      seen.card = draw_card(width, [&] {
        seen.available = ImGui::GetContentRegionAvail().x;
        // A width of -FLT_MIN asks ImGui to fill up to the right edge of the content region, so
        // the bar shows which region the card has set up.
        ImGui::ProgressBar(0.5f, ImVec2(-FLT_MIN, 6.0f), "");
        seen.bar_right = ImGui::GetItemRectMax().x;
        ImGui::TextWrapped("%s", long_text.c_str());
        seen.wrapped_right = ImGui::GetItemRectMax().x;
        ImGui::Dummy({width + 300, 4});  // content that insists on more
      });
      seen.after = ImGui::GetContentRegionAvail().x;
      ImGui::End();
    };
  };
  ui.frame(draw(400));
  const float left = seen.card.min.x;
  EXPECT_EQ(seen.card.width(), 400);
  EXPECT_EQ(seen.available, 358);
  EXPECT_EQ(seen.bar_right, left + 21 + 358) << "a full-width bar fills the card, not the window";
  EXPECT_LE(seen.wrapped_right, left + 21 + 358);
  EXPECT_GT(seen.after, 500) << "the window's own width is back after the card";

  ui.frame(draw(60));
  // 60 - 42 would leave 18, so the content is held at 50 and the card grows to 50 + 42 = 92.
  EXPECT_EQ(seen.card.width(), 92) << "content never below 50";
  EXPECT_EQ(seen.available, 50);
}

TEST(Widgets, ACardOverAChildPaintsItsRimInALaterSibling) {
  HeadlessUi ui;
  auto draw = [](bool with_child) {
    return [with_child] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({600, 400});
      ImGui::Begin("cards");
      draw_card(400, [&] {
        if (!with_child) return;
        ImGui::BeginChild("##scroll", ImVec2(200, 100));
        ImGui::EndChild();
      });
      ImGui::End();
    };
  };
  ui.frame(draw(false));
  // ImGui keeps a window in this list after its first use. Both frames therefore share one
  // context, and the difference counts just the windows that the child brings with it.
  const int plain = GImGui->Windows.Size;
  ui.frame(draw(true));
  EXPECT_EQ(GImGui->Windows.Size, plain + 2) << "the content's child and the rim's overlay";
  // The overlay is begun after the content's child, which puts it last in the list.
  ImGuiWindow* rim = GImGui->Windows.back();
  EXPECT_TRUE(rim->Flags & ImGuiWindowFlags_NoInputs) << "the overlay takes no pointer";
}

TEST(Widgets, BadgesAndButtonsHaveTheirSizes) {
  HeadlessUi ui;
  ImVec2 empty_badge, button;
  const std::string texts = ui.frame([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("w");
    status_badge("", palette::teal);
    empty_badge = ImGui::GetItemRectSize();
    status_badge("CONNECTED", palette::teal);
    action_button("##save", "Save", true, false);
    button = ImGui::GetItemRectSize();
    section_caption("DEVICE CONTROL");
    ImGui::End();
  });
  // Without text the badge is bare padding, 18 wide, yet it keeps the height of a line of size 11
  // plus 10, which is 21.
  EXPECT_EQ(empty_badge.x, 18);
  EXPECT_NEAR(empty_badge.y, ui_font(11)->FontSize + 10, 0.5);
  EXPECT_GE(button.x, 112);
  EXPECT_GE(button.y, 38);
  EXPECT_TRUE(drew(texts, "CONNECTED"));
  EXPECT_TRUE(drew(texts, "Save"));
  EXPECT_TRUE(drew(texts, "DEVICE CONTROL"));
}

TEST(Widgets, ElidedTextsEndInAnEllipsisAndFit) {
  HeadlessUi ui;
  ui.frame([] {
    const RichText text = styled_text("A rather long product name · serial").size(14);
    const std::string cut = elide(text, 80);
    EXPECT_TRUE(cut.ends_with("…")) << cut;
    // Measured in the style of the original, since the cut text is a bare string and its width
    // depends on the font size.
    RichText probe = text;
    probe.text = cut;
    EXPECT_LE(measure(probe).x, 80);
    EXPECT_EQ(elide(text, 1000), text.text);
  });
}

// --- The theme ---

TEST(Theme, WidgetLooksAndToolkitValues) {
  struct Case {
    bool hovered, active;
    WidgetLook look;
  } cases[] = {
      {false, false, {premultiplied(14, 19, 29, 77), premultiplied(35, 35, 35, 35)}},
      {true, false, {premultiplied(25, 35, 49, 109), rgb(72, 120, 119)}},
      {false, true, {premultiplied(12, 47, 46, 118), rgb(67, 221, 193)}},
      {true, true, {premultiplied(12, 47, 46, 118), rgb(67, 221, 193)}},
  };
  // Active wins over hovered: the last two cases differ in the hovered flag and share one look.
  for (const auto& c : cases)
    EXPECT_EQ(widget_look(widget_state(c.hovered, c.active)), c.look) << c.hovered << c.active;

  // Must exist before the next line, because GetStyle returns the style of the current context.
  HeadlessUi ui;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The style holds floats; packing them to 8 bits a channel makes them comparable with what
  // im_color returns.
  auto colour = [&](ImGuiCol i) { return ImGui::ColorConvertFloat4ToU32(style.Colors[i]); };
  // Sliders, combo boxes and check boxes sit on the inactive fill, not the sunken one.
  EXPECT_EQ(colour(ImGuiCol_FrameBg), im_color(premultiplied(14, 19, 29, 77)));
  EXPECT_EQ(colour(ImGuiCol_FrameBgHovered), im_color(premultiplied(25, 35, 49, 109)));
  EXPECT_EQ(colour(ImGuiCol_FrameBgActive), im_color(premultiplied(12, 47, 46, 118)));
  EXPECT_EQ(colour(ImGuiCol_Header), im_color(rgb(29, 75, 72)));
  EXPECT_EQ(colour(ImGuiCol_PopupBg), im_color(premultiplied(12, 17, 28, 154)));
  EXPECT_EQ(style.ItemSpacing.x, 12);
  EXPECT_EQ(style.ItemSpacing.y, 10);
  EXPECT_EQ(style.FramePadding.x, 14);
  EXPECT_EQ(style.FramePadding.y, 9);
  EXPECT_EQ(style.FrameRounding, 7);
}

TEST(Theme, InteractiveWidgetsAreAtLeastThirtyHighAndSlidersOneHundredFiftyWide) {
  HeadlessUi ui;
  ImVec2 small_button, slider_size, field, box;
  ui.frame([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("w");
    // At size 10 the text plus the frame padding of 9 above and below comes to 28, so a height of
    // 30 shows that the minimum is applied.
    ImGui::PushFont(ui_font(10));
    text_button("##x", "x");
    small_button = ImGui::GetItemRectSize();
    ImGui::PopFont();
    std::int64_t value = 3;
    slider("##s", value, 0, 10);
    slider_size = ImGui::GetItemRectSize();
    std::string text;
    text_field("##t", nullptr, text);
    field = ImGui::GetItemRectSize();
    bool on = false;
    check_box("##c", on);
    box = ImGui::GetItemRectSize();
    ImGui::End();
  });
  EXPECT_GE(small_button.x, 40);
  EXPECT_GE(small_button.y, 30);
  // No width was passed, so this is the slider's default.
  EXPECT_EQ(slider_size.x, 150);
  EXPECT_GE(slider_size.y, 30);
  EXPECT_GE(field.y, 30);
  EXPECT_GE(box.y, 30);
}

// Pointer states drawn in headless frames; colours read back from the draw lists.
class ThemeFrames : public ::testing::Test {
 protected:
  // Needs a shape of this exact colour, alpha included, whose centre lies inside its clip
  // rectangle. The answer covers the last frame alone.
  bool painted(Color c) const { return frames.find_colour(im_color(c)).has_value(); }
  testing::PageFrames frames{{600, 400}};
};

TEST_F(ThemeFrames, ToolkitFramesStrokeTheirHoveredAndPressedStates) {
  std::string text = "abc";
  std::int64_t drag = 4;
  bool on = false;
  // Each widget alone at the window's top left, pointed at by its centre.
  const std::function<void()> widgets[] = {
      [&] { text_field("##text", nullptr, text); },
      [&] {
        ImGui::SetNextItemWidth(80);
        std::int64_t lo = 0, hi = 9;
        ImGui::DragScalar("##drag", ImGuiDataType_S64, &drag, 1, &lo, &hi, "%lld");
        item_frame_stroke();
      },
      [&] { check_box("##box", on); },
      [&] {
        if (text_combo("##combo", "Choice", 200)) ImGui::EndCombo();
      },
  };
  const ImVec2 centre(24, 24);
  for (std::size_t i = 0; i < std::size(widgets); ++i) {
    const auto& draw = widgets[i];
    // Parks the pointer in the far corner, so that each widget is first seen at rest and without
    // the hovered stroke.
    frames.move({590, 390});
    frames.set_button(false);
    frames.frame(draw);
    EXPECT_FALSE(painted(rgb(72, 120, 119))) << i;
    frames.move(centre);
    frames.frame(draw);
    EXPECT_TRUE(painted(rgb(72, 120, 119))) << i << ": hovered stroke";
    frames.set_button(true);
    // Two frames with the button held, so the colours are read once the press of the first has
    // taken effect.
    frames.frame(draw);
    frames.frame(draw);
    EXPECT_TRUE(painted(palette::teal)) << i << ": pressed stroke";
    EXPECT_FALSE(painted(rgb(72, 120, 119))) << i;
    // Release and move reach ImGui in the same frame, so the button goes up away from the widget.
    // A check box toggles only on a release over itself, which is why `on` stays false.
    frames.set_button(false);
    frames.move({590, 390});
    frames.frame(draw);
    frames.frame(draw);
  }
  EXPECT_FALSE(on) << "pressed, never released on it";
}

// "Connection details", "Install from a local release", "Release details".
TEST_F(ThemeFrames, HeadersTakeTheHoveredAndPressedLooks) {
  auto draw = [] { disclosure("##header", "Release details", 300); };
  const WidgetLook plain = widget_look(WidgetState::Inactive);
  const WidgetLook hovered{premultiplied(25, 35, 49, 109), rgb(72, 120, 119)};
  const WidgetLook pressed{premultiplied(12, 47, 46, 118), palette::teal};
  // Fill and stroke must both be found, so a header that changes only one of them fails.
  auto wears = [&](const WidgetLook& look) { return painted(look.fill) && painted(look.stroke); };

  frames.move({590, 390});
  frames.frame(draw);
  EXPECT_TRUE(wears(plain));
  frames.move({150, 24});
  frames.frame(draw);
  EXPECT_TRUE(wears(hovered));
  // Also rules out that the old fill is still drawn beneath the new one.
  EXPECT_FALSE(painted(plain.fill));
  frames.set_button(true);
  frames.frame(draw);
  frames.frame(draw);
  EXPECT_TRUE(wears(pressed));
  EXPECT_FALSE(painted(hovered.fill));
  EXPECT_FALSE(painted(hovered.stroke));
}

TEST_F(ThemeFrames, TextFieldsAndBarsAreSunkenWhateverTheirState) {
  std::string text = "abc";
  auto draw = [&] { text_field("##text", nullptr, text); };
  // No move is needed first: a new ImGui context starts with its mouse at an invalid position, so
  // nothing is hovered.
  frames.frame(draw);
  EXPECT_TRUE(painted(premultiplied(0, 0, 0, 82)));
  frames.move({24, 24});
  frames.frame(draw);
  EXPECT_TRUE(painted(premultiplied(0, 0, 0, 82))) << "hovered";
  EXPECT_FALSE(painted(premultiplied(25, 35, 49, 109)));
}

TEST_F(ThemeFrames, PlainButtonsFillAsTheyAreHoveredAndPressed) {
  auto draw = [] {
    text_button("##plain", "Keep my edits");
    action_button("##primary", "Save", true, true);
  };
  frames.frame(draw);
  const auto plain = frames.find_colour(im_color(premultiplied(14, 19, 29, 77)));
  ASSERT_TRUE(plain);
  // The primary button at rest already wears the fill of a pressed one. The look-up after the
  // press therefore asks for occurrence 1, the second match, which exists only if the plain button
  // has taken that fill too.
  const auto primary = frames.find_colour(im_color(premultiplied(12, 47, 46, 118)));
  ASSERT_TRUE(primary);

  frames.move(*plain);
  frames.frame(draw);
  EXPECT_TRUE(painted(premultiplied(25, 35, 49, 109))) << "hovered fill";
  EXPECT_TRUE(painted(rgb(72, 120, 119))) << "hovered stroke";
  frames.set_button(true);
  frames.frame(draw);
  EXPECT_EQ(frames.find_colour(im_color(premultiplied(12, 47, 46, 118)), 1).has_value(), true)
      << "pressed fill, beside the primary button's own";
  frames.set_button(false);

  // A button with colours of its own keeps them under the pointer.
  frames.move(*primary);
  frames.frame(draw);
  EXPECT_FALSE(painted(premultiplied(25, 35, 49, 109)));
  EXPECT_FALSE(painted(rgb(72, 120, 119)));
}

TEST_F(ThemeFrames, SliderRailsAreFilledUpToTheHandle) {
  std::int64_t value = 0;
  const float left = 8;  // the page window's padding
  auto draw = [&] { slider("##s", value, 0, 10, 300); };
  std::vector<float> grabs, rails;
  // `draw` reads `value` by reference, so each pass places the handle anew. The last pass leaves
  // it at 10, which is where the drag below picks it up.
  for (std::int64_t v : {2, 5, 10}) {
    value = v;
    frames.frame(draw);
    const auto grab = frames.find_colour(im_color(palette::teal));
    const auto rail = frames.find_colour(im_color(rgb(29, 75, 72)));
    ASSERT_TRUE(grab && rail) << v;
    // The filled part runs from the rail's start to the handle's centre.
    EXPECT_NEAR(rail->x, (left + 2 + grab->x) / 2, 0.6) << v;
    grabs.push_back(grab->x);
    rails.push_back(rail->x);
  }
  EXPECT_LT(grabs[0], grabs[1]);
  EXPECT_LT(rails[1], rails[2]);
  // The handle takes one of eleven steps, 300 / 11 = 27.3 wide, and the rail is inset by 2, so the
  // centre is expected at 8 + 300 - 2 - 13.6 = 292.4.
  EXPECT_NEAR(grabs[2], left + 300 - 2 - 300.0f / 11 * 0.5f, 0.6) << "the maximum at the far end";

  // Dragging moves the value.
  frames.move({grabs[2], 24});
  frames.frame(draw);
  frames.set_button(true);
  frames.frame(draw);
  // x = 28 lies within the first of the eleven steps, which spans roughly 10 to 37, and so means
  // 0.
  frames.move({left + 20, 24});
  frames.frame(draw);
  frames.set_button(false);
  frames.frame(draw);
  EXPECT_EQ(value, 0);
}

TEST(Theme, WindowsAndPopUpsCastTheirShadowUnderThemselves) {
  HeadlessUi ui;
  // Filled in while the frame is drawn. ImGui keeps windows and their draw lists after it, so the
  // checks can read them from outside.
  ImGuiWindow* tooltip = nullptr;
  ImGuiWindow* plain = nullptr;
  ImGuiWindow* bare = nullptr;
  auto draw = [&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoBackground);
    bare = ImGui::GetCurrentWindow();
    ImGui::BeginTooltip();
    ImGui::TextUnformatted("Tip");
    tooltip = ImGui::GetCurrentWindow();
    ImGui::EndTooltip();
    ImGui::End();
    ImGui::SetNextWindowPos({100, 100});
    ImGui::SetNextWindowSize({200, 120});
    ImGui::Begin("dialog");
    plain = ImGui::GetCurrentWindow();
    ImGui::End();
    // Comes after every window of the frame has been begun and ended; the checks below expect its
    // shapes at the front of their lists.
    paint_window_shadows();
  };
  ui.frame(draw);
  ui.frame(draw);  // a tooltip shows from its second frame

  // The first shape of the list is the shadow: black, moved by (-6, +7),
  // reaching 6 points past that on every side; the window's fill follows.
  auto first_shape = [](const ImGuiWindow* window) {
    const ImDrawList* list = window->DrawList;
    const ImDrawCmd& cmd = list->CmdBuffer[0];
    ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
    ImU32 colour = 0;
    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
      const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
      lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
      hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
      // With all colours OR-ed together, RGB stays zero only if every vertex is black, while alpha
      // is non-zero as soon as one vertex is not fully transparent.
      colour |= v.col;
    }
    return std::tuple{Rect(lo, hi), colour};
  };
  for (const ImGuiWindow* window : {tooltip, plain}) {
    ASSERT_TRUE(window);
    const auto [shadow, colour] = first_shape(window);
    EXPECT_EQ(colour & 0x00FFFFFFu, 0u) << window->Name << ": black";
    EXPECT_NE(colour & IM_COL32_A_MASK, 0u) << window->Name;
    // The dialog at (100, 100) sized 200 × 120 has its centre at (200, 160), so its shadow is
    // centred on (194, 167) and is 200 + 2 × 6 = 212 wide.
    const ImVec2 centre = window->Rect().GetCenter();
    EXPECT_NEAR((shadow.min.x + shadow.max.x) / 2, centre.x - 6, 0.6) << window->Name;
    EXPECT_NEAR((shadow.min.y + shadow.max.y) / 2, centre.y + 7, 0.6) << window->Name;
    EXPECT_NEAR(shadow.width(), window->Size.x + 12, 1.5) << window->Name;
  }
  for (const ImDrawVert& v : bare->DrawList->VtxBuffer)
    EXPECT_NE(v.col & 0x00FFFFFFu, 0u) << "a window without background casts nothing";
}

}  // namespace
}  // namespace vexa
