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

std::array<std::uint8_t, 4> texel(const BackdropPixels& p, int c, int r) {
  const std::size_t i = (static_cast<std::size_t>(r) * p.width + c) * 4;
  return {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], p.rgba[i + 3]};
}

TEST(Colour, PremultipliedColoursBecomeStraightAlphaInOneHelper) {
  EXPECT_EQ(im_color(premultiplied(35, 35, 35, 35)), IM_COL32(255, 255, 255, 35));
  EXPECT_EQ(im_color(premultiplied(12, 17, 28, 154)), IM_COL32(20, 28, 46, 154));
  EXPECT_EQ(im_color(rgb(67, 221, 193)), IM_COL32(67, 221, 193, 255));
  EXPECT_EQ(im_color(premultiplied(0, 0, 0, 0)), 0u);
  EXPECT_EQ(unmultiplied(191, 222, 255, 0), premultiplied(0, 0, 0, 0));
  EXPECT_EQ(scaled(palette::teal, 0.12f), premultiplied(8, 27, 23, 31));
}

TEST(ValueNoise, MatchesTheFormulaAtKnownPoints) {
  struct Case {
    std::uint32_t seed;
    float x, y;
    double expected;  // from an independent evaluation of the formula
  };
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
  for (float v : {3e9f, -3e9f, std::numeric_limits<float>::infinity(), nan}) {
    const float n = value_noise(1, v, v);
    (void)n;  // any value; UBSan checks the conversions
  }
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_u8(300.7), 255);
  EXPECT_EQ(saturate_u8(-2), 0);
  EXPECT_EQ(saturate_u8(12.9), 12);
}

TEST(Backdrop, HalfResolutionTexturesOfTheScreen) {
  const BackdropPixels p = generate_backdrop(1220, 900, false);
  EXPECT_EQ(p.width, 610);
  EXPECT_EQ(p.height, 450);
  ASSERT_EQ(p.rgba.size(), 610u * 450u * 4u);
  EXPECT_EQ(backdrop_extent(1221), 611);
  EXPECT_EQ(backdrop_extent(1222), 611);
}

TEST(Backdrop, WallColoursAtKnownTexels) {
  const BackdropPixels sharp = generate_backdrop(1220, 900, false);
  // Midway between holes, far from both lit corners: the plain wall.
  EXPECT_EQ(texel(sharp, 305, 225), (std::array<std::uint8_t, 4>{6, 16, 51, 255}));
  // Top-left corner between holes: the teal light at its strongest.
  const auto lit = texel(sharp, 5, 5);
  EXPECT_GT(lit[1], 40);
  EXPECT_GT(lit[2], lit[0]);
  // A hole centre is darker than the wall around it; holes are less than
  // 40 % opaque.
  const auto hole = texel(sharp, 300, 220);  // the hole at (600, 440) points
  const auto wall = texel(sharp, 305, 225);
  EXPECT_LT(hole[2], wall[2]);
  EXPECT_GT(hole[2], 51 * 0.59);
}

TEST(Backdrop, FrostingBlursTheHolesButNotTheWall) {
  const BackdropPixels sharp = generate_backdrop(400, 300, false);
  const BackdropPixels frosted = generate_backdrop(400, 300, true);
  ASSERT_EQ(sharp.rgba.size(), frosted.rgba.size());
  EXPECT_NE(sharp.rgba, frosted.rgba);
  // Between holes, beyond the blur's reach, both show the same wall.
  EXPECT_EQ(texel(sharp, 105, 75)[2], texel(frosted, 105, 75)[2]);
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
  const Case cases[] = {{0, 900, 1, 450}, {0, 0, 1, 1}, {-50, 20, 1, 10}, {nan, nan, 1, 1}};
  for (const auto& c : cases)
    for (bool frosted : {false, true}) {
      const BackdropPixels p = generate_backdrop(c.w, c.h, frosted);
      EXPECT_EQ(p.width, c.W);
      EXPECT_EQ(p.height, c.H);
      EXPECT_EQ(p.rgba.size(), static_cast<std::size_t>(c.W * c.H * 4));
    }
}

TEST(Backdrop, TexturesAreCachedByNameAndRegeneratedOnlyWhenTheirSizeChanges) {
  HeadlessUi ui;
  ui.frame([] {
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
  EXPECT_EQ(ui.textures.created(), 3);
  EXPECT_EQ(ui.textures.alive(), 2) << "the replaced texture went with its last handle";
}

TEST(Rim, PillShapesRoundTheirCornersUpToTwelvePoints) {
  const Outline big = pill_shape(Rect({10, 20}, {110, 80}));
  ASSERT_EQ(big.points.size(), 36u);
  EXPECT_NEAR(big.points[0].x, 98, 1e-4);  // top-right arc starts at -90°
  EXPECT_NEAR(big.points[0].y, 20, 1e-4);
  EXPECT_NEAR(big.points[8].x, 110, 1e-4);
  EXPECT_NEAR(big.points[8].y, 32, 1e-4);

  const Outline pill = pill_shape(Rect({0, 0}, {100, 20}));
  EXPECT_NEAR(pill.points[8].y, 10, 1e-4) << "radius is half the height";
  EXPECT_EQ(pill_shape(Rect({5, 5}, {5, 40})).points.size(), 4u) << "radius 0";
}

TEST(Rim, GradientRunsFromBottomLeftToTopRight) {
  const RimGradient rim = rim_gradient(Rect({0, 0}, {100, 50}), 19);
  auto alpha = [&](ImVec2 p) { return (rim(p) >> IM_COL32_A_SHIFT) & 0xFF; };
  EXPECT_EQ(alpha({0, 50}), 19u);
  EXPECT_EQ(alpha({100, 0}), 165u);
  EXPECT_EQ(alpha({50, 25}), 92u);
  EXPECT_EQ(alpha({-500, 900}), 19u) << "clamped";
  EXPECT_EQ(rim({100, 0}) & 0x00FFFFFFu, im_color(palette::rim_blue) & 0x00FFFFFFu);
}

TEST(Rim, SelectedEntryOutlineFlaresIntoTheAreasAboveAndBelow) {
  const auto points = selected_entry_outline(Rect({20, 100}, {184, 162}), 222);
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
      EXPECT_EQ(card_content_width(400), 358);
      label(styled_text("Inside"));
    });
    ImGui::End();
  });
  EXPECT_NEAR(card.width(), 400, 0.01);
  EXPECT_GT(card.height(), 42);
  EXPECT_EQ(ui.textures.created(), 1) << "the frosted glass";

  HeadlessUi hidden;
  const std::string texts = hidden.frame([&] {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({600, 400});
    ImGui::Begin("cards");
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
  auto draw = [&](float width) {
    return [&, width] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({600, 400});
      ImGui::Begin("cards");
      seen.card = draw_card(width, [&] {
        seen.available = ImGui::GetContentRegionAvail().x;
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
  const int plain = GImGui->Windows.Size;
  ui.frame(draw(true));
  EXPECT_EQ(GImGui->Windows.Size, plain + 2) << "the content's child and the rim's overlay";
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
    RichText probe = text;
    probe.text = cut;
    EXPECT_LE(measure(probe).x, 80);
    EXPECT_EQ(elide(text, 1000), text.text);
  });
}

}  // namespace
}  // namespace vexa
