#include "ui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include <memory>
#include <string>

#include "base/embedded.h"
#include "support/headless_ui.h"

namespace vexa {
namespace {

// The blocks a device text or a news post may use, as the fonts must carry them.
constexpr std::pair<unsigned, unsigned> FOREIGN_BLOCKS[] = {
    {0x0020, 0x007E},  // Basic Latin
    {0x00A0, 0x00FF},  // Latin-1
    {0x0100, 0x017F},  // Latin Extended-A
    {0x0180, 0x024F},  // Latin Extended-B
    {0x0370, 0x03FF},  // Greek
    {0x0400, 0x04FF},  // Cyrillic
    {0x2000, 0x206F},  // General Punctuation
    {0x20A0, 0x20CF},  // Currency Symbols
    {0x2100, 0x214F},  // Letterlike Symbols
    {0x2190, 0x21FF},  // Arrows
    {0x2200, 0x22FF},  // Mathematical Operators
    {0x2500, 0x257F},  // Box Drawing
    {0x25A0, 0x25FF},  // Geometric Shapes
};

// Every size a device's texts or a news post are drawn at.
constexpr float FOREIGN_SIZES[] = {11, 12, 13, 14, 18, 30};

struct Ttf {
  explicit Ttf(const char* name) {
    auto data = embedded_file(name);
    ok = !data.empty() && stbtt_InitFont(&info, data.data(), 0);
  }
  bool has(unsigned c) const { return ok && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
  stbtt_fontinfo info{};
  bool ok = false;
};

TEST(Fonts, EveryGlyphDejaVuHasInTheBlocksAtEveryDeviceTextSize) {
  testing::HeadlessUi ui;
  for (bool strong : {false, true}) {
    const Ttf ttf(strong ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf");
    ASSERT_TRUE(ttf.ok);
    for (float size : FOREIGN_SIZES) {
      const ImFont* font = ui_font(size, strong);
      ASSERT_EQ(font->FontSize, size);
      int carried = 0;
      for (auto [first, last] : FOREIGN_BLOCKS)
        for (unsigned c = first; c <= last; ++c) {
          if (!ttf.has(c)) continue;
          ++carried;
          EXPECT_TRUE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
              << size << (strong ? " bold " : " ") << std::hex << c;
        }
      EXPECT_GT(carried, 1400) << "DejaVu covers most of these blocks";
    }
  }
}

TEST(Fonts, MissingCharactersShowTheReplacementGlyph) {
  testing::HeadlessUi ui;
  for (float size : {10.f, 14.f, 30.f}) {
    const ImFont* font = ui_font(size);
    const ImFontGlyph* fallback = font->FindGlyph(0x4E2D);  // a CJK character
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->Codepoint, 0xFFFDu) << size;
    EXPECT_EQ(font->FindGlyph(0xFFFD), fallback);
    EXPECT_EQ(font->GetCharAdvance(0x4E2D), fallback->AdvanceX);
  }
}

// The pixels of one glyph, row by row.
std::string glyph_pixels(ImFontAtlas& atlas, const ImFontGlyph& g) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  const int x0 = static_cast<int>(g.U0 * width + 0.5f), x1 = static_cast<int>(g.U1 * width + 0.5f);
  const int y0 = static_cast<int>(g.V0 * height + 0.5f),
            y1 = static_cast<int>(g.V1 * height + 0.5f);
  std::string out;
  for (int y = y0; y < y1; ++y)
    out.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(y) * width + x0,
               static_cast<std::size_t>(x1 - x0));
  return out;
}

// Baked in parts on several threads and stacked, each face's glyphs are the
// ones the toolkit bakes for that face alone, and shapes find a white texel.
TEST(Fonts, TheStackedAtlasHoldsWhatTheToolkitBakesForEachFace) {
  testing::HeadlessUi ui;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  struct Face {
    const char* file;
    float size;
    int oversample;
    bool strong;
  } faces[] = {{"DejaVuSans.ttf", 14, 2, false}, {"DejaVuSans-Bold.ttf", 30, 1, true}};
  for (const Face& face : faces) {
    auto alone = std::make_unique<ImFontAtlas>();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = face.oversample;
    const auto data = embedded_file(face.file);
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0400, 0x04FF, 0x20AC, 0x20AC, 0};
    ImFont* reference =
        alone->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), face.size, &config, ranges);
    alone->Build();
    const ImFont* baked = ui_font(face.size, face.strong);
    for (ImWchar c : {u'A', u'g', u'Ж', u'ы', u'€'}) {
      const ImFontGlyph* want = reference->FindGlyphNoFallback(c);
      const ImFontGlyph* got = baked->FindGlyphNoFallback(c);
      ASSERT_TRUE(want && got) << face.file << " " << c;
      EXPECT_EQ(got->AdvanceX, want->AdvanceX);
      EXPECT_EQ(glyph_pixels(atlas, *got), glyph_pixels(*alone, *want))
          << face.file << " " << face.size << ": U+" << std::hex << c;
    }
  }
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  const ImVec2 white = atlas.TexUvWhitePixel;
  EXPECT_EQ(pixels[static_cast<int>(white.y * height) * width + static_cast<int>(white.x * width)],
            255);
}

}  // namespace
}  // namespace vexa
