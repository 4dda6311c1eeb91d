#include "ui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include <array>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "support/headless_ui.h"
#include "ui/window/host.h"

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
std::string glyph_pixels(const unsigned char* pixels, int width, int height, const ImFontGlyph& g) {
  const int x0 = static_cast<int>(g.U0 * width + 0.5f), x1 = static_cast<int>(g.U1 * width + 0.5f);
  const int y0 = static_cast<int>(g.V0 * height + 0.5f),
            y1 = static_cast<int>(g.V1 * height + 0.5f);
  std::string out;
  for (int y = y0; y < y1; ++y)
    out.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(y) * width + x0,
               static_cast<std::size_t>(x1 - x0));
  return out;
}

std::string glyph_pixels(ImFontAtlas& atlas, const ImFontGlyph& g) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  return glyph_pixels(pixels, width, height, g);
}

struct Face {
  const char* file;
  float size;
  int oversample;
  bool strong;
};
constexpr Face FACES[] = {{"DejaVuSans.ttf", 14, 2, false}, {"DejaVuSans-Bold.ttf", 30, 1, true}};

// `font`'s glyphs of `chars`, whose pixels lie in `pixels`, are the ones the
// toolkit bakes for `face` alone: metrics and pixels.
void expect_baked_alone(const Face& face, const ImFont& font, const unsigned char* pixels,
                        int width, int height, std::u16string_view chars) {
  ImFontAtlas alone;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = face.oversample;
  ImVector<ImWchar> ranges;
  ImFontGlyphRangesBuilder wanted;
  for (char16_t c : chars) wanted.AddChar(c);
  wanted.BuildRanges(&ranges);
  const auto data = embedded_file(face.file);
  ImFont* reference =
      alone.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                 static_cast<int>(data.size()), face.size, &config, ranges.Data);
  alone.Build();
  for (char16_t c : chars) {
    const ImFontGlyph* want = reference->FindGlyphNoFallback(c);
    const ImFontGlyph* got = font.FindGlyphNoFallback(c);
    ASSERT_TRUE(want && got) << face.file << " U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(got->AdvanceX, want->AdvanceX);
    EXPECT_EQ((std::array{got->X0, got->Y0, got->X1, got->Y1}),
              (std::array{want->X0, want->Y0, want->X1, want->Y1}));
    EXPECT_EQ(glyph_pixels(pixels, width, height, *got), glyph_pixels(alone, *want))
        << face.file << " " << face.size << ": U+" << std::hex << static_cast<unsigned>(c);
  }
}

void expect_white_texel(const ImFontAtlas& atlas, const unsigned char* pixels) {
  const ImVec2 white = atlas.TexUvWhitePixel;
  EXPECT_EQ(pixels[static_cast<int>(white.y * atlas.TexHeight) * atlas.TexWidth +
                   static_cast<int>(white.x * atlas.TexWidth)],
            255);
}

// Baked in parts on several threads and stacked, each face's glyphs are the
// ones the toolkit bakes for that face alone, and shapes find a white texel.
TEST(Fonts, TheStackedAtlasHoldsWhatTheToolkitBakesForEachFace) {
  testing::HeadlessUi ui;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  for (const Face& face : FACES)
    expect_baked_alone(face, *ui_font(face.size, face.strong), pixels, width, height, u"AgЖы€");
  expect_white_texel(atlas, pixels);
}

// What the window does with the atlas's texture: one channel kept by the
// host, read back when asked for.
class KeptTextures final : public TextureHost {
 public:
  ImTextureID create(const RgbaImage&, TextureFilter) override { return keep({}); }
  void destroy(ImTextureID id) override { textures.erase(id); }
  ImTextureID create_alpha(int width, int height, const unsigned char* alpha) override {
    ++uploads;
    return keep({alpha, alpha + static_cast<std::size_t>(width) * height});
  }
  std::vector<std::uint8_t> read_alpha(ImTextureID id, int width, int height) override {
    auto it = textures.find(id);
    if (it == textures.end() || it->second.size() != static_cast<std::size_t>(width) * height)
      return {};
    return it->second;
  }
  std::map<ImTextureID, std::vector<std::uint8_t>> textures;
  int uploads = 0;

 private:
  ImTextureID keep(std::vector<std::uint8_t> pixels) {
    const auto id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(++made_));
    textures[id] = std::move(pixels);
    return id;
  }
  int made_ = 0;
};

// Frames until the supply has taken in what it baked.
void settle(testing::HeadlessUi& ui, const GlyphSupply& supply) {
  for (int i = 0; i < 2000 && supply.busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ui.frame({});
  }
  ASSERT_FALSE(supply.busy()) << "the bake did not end within 10 s";
}

// Characters added on demand, in an atlas that keeps its pixels (headless)
// and in one that gave them to a texture (the window's): each face's glyphs,
// old and new, are still the ones the toolkit bakes for that face alone,
// and in the window one new texture has replaced the old one.
TEST(GlyphsOnDemand, AddedGlyphsAreTheToolkitsBakeOfEachFace) {
  const std::u16string_view added = u"ộἀ★①⌘Ⅻ✈";
  for (bool uploaded : {false, true}) {
    SCOPED_TRACE(uploaded ? "uploaded" : "kept");
    testing::HeadlessUi ui(ImVec2(1220, 900), true);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    KeptTextures textures;
    if (uploaded) {
      unsigned char* alpha = nullptr;
      int width = 0, height = 0;
      atlas.GetTexDataAsAlpha8(&alpha, &width, &height);
      atlas.SetTexID(textures.create_alpha(width, height, alpha));
      atlas.ClearTexData();
    }
    const ImTextureID before = atlas.TexID;
    const int height_before = atlas.TexHeight;
    for (const Face& face : FACES)
      for (char16_t c : added)
        ASSERT_FALSE(ui_font(face.size, face.strong)->FindGlyphNoFallback(c));

    GlyphSupply supply(&textures, RepaintHandle());
    // Two texts of one frame, as a snapshot's names: one bake, one texture.
    std::string texts[2] = {"Knob ", "Encoder "};
    for (std::size_t i = 0; i < added.size(); ++i) {
      char utf8[5];
      texts[i % 2] += ImTextCharToUtf8(utf8, added[i]);
    }
    for (const std::string& text : texts) supply.want(text);
    settle(ui, supply);

    EXPECT_GT(atlas.TexHeight, height_before);
    std::vector<std::uint8_t> kept;
    unsigned char* pixels = atlas.TexPixelsAlpha8;
    if (uploaded) {
      EXPECT_EQ(textures.uploads, 2);
      EXPECT_EQ(textures.textures.size(), 1u) << "the old texture is gone";
      EXPECT_NE(atlas.TexID, before);
      EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr) << "no pixels stay with the atlas";
      kept = textures.textures[atlas.TexID];
      ASSERT_EQ(kept.size(), static_cast<std::size_t>(atlas.TexWidth) * atlas.TexHeight);
      pixels = kept.data();
    }
    ASSERT_TRUE(pixels);
    for (const Face& face : FACES)
      expect_baked_alone(face, *ui_font(face.size, face.strong), pixels, atlas.TexWidth,
                         atlas.TexHeight, std::u16string(u"AgЖы€") + std::u16string(added));
    expect_white_texel(atlas, pixels);
  }
}

// The toolkit has no shaping: a combining mark keeps the font's placement,
// no advance and its ink over the letter before it.
TEST(GlyphsOnDemand, ACombiningMarkSitsOverTheLetterBeforeIt) {
  testing::HeadlessUi ui(ImVec2(1220, 900), true);
  GlyphSupply supply(nullptr, RepaintHandle());
  supply.want("x\u0301");
  settle(ui, supply);
  for (const Face& face : FACES) {
    const ImFont* font = ui_font(face.size, face.strong);
    const ImFontGlyph* x = font->FindGlyphNoFallback('x');
    const ImFontGlyph* acute = font->FindGlyphNoFallback(0x0301);
    ASSERT_TRUE(x && acute) << face.file;
    EXPECT_EQ(acute->AdvanceX, 0.0f);
    // Drawn at the pen after the x, the mark's ink lies within the x's.
    EXPECT_GT(x->AdvanceX + acute->X0, x->X0) << face.file;
    EXPECT_LT(x->AdvanceX + acute->X1, x->X1 + 1.0f) << face.file;
    EXPECT_EQ(font->CalcTextSizeA(face.size, FLT_MAX, 0, "x\u0301").x,
              font->CalcTextSizeA(face.size, FLT_MAX, 0, "x").x);
  }
}

// What DejaVu lacks, what lies beyond U+FFFF (the toolkit's characters are
// 16-bit, though DejaVu has U+1F600) and broken UTF-8 start no bake and
// draw as U+FFFD.
TEST(GlyphsOnDemand, NothingIsBakedForWhatCannotBeDrawn) {
  testing::HeadlessUi ui;
  GlyphSupply supply(nullptr, RepaintHandle());
  const int height = ImGui::GetIO().Fonts->TexHeight;
  supply.want("中 \U0001F600 \xff\xfe Knob");
  EXPECT_FALSE(supply.busy());
  ui.frame({});
  EXPECT_EQ(ImGui::GetIO().Fonts->TexHeight, height);
  for (ImWchar c : {ImWchar(0x4E2D), ImWchar(0xFFFD)})
    EXPECT_EQ(ui_font(14)->FindGlyph(c)->Codepoint, 0xFFFDu);
}

}  // namespace
}  // namespace vexa
