#include "ui/fonts.h"

#include <imgui_internal.h>
#include <stb/stb_rect_pack.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/embedded.h"
#include "platform/heap.h"

namespace vexa {

namespace {

constexpr const char* REGULAR = "DejaVuSans.ttf";
constexpr const char* BOLD = "DejaVuSans-Bold.ttf";

// What a device or a news post may carry: the blocks DejaVu Sans covers of
// Latin (to Extended-B), Greek, Cyrillic, general punctuation, currency,
// letterlike symbols, arrows, mathematical operators, box drawing, geometric
// shapes and check marks; and the replacement character.
constexpr ImWchar FOREIGN_RANGES[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000,
                                      0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF,
                                      0x2200, 0x22FF, 0x2500, 0x257F, 0x25A0, 0x25FF, 0x2713,
                                      0x2717, 0xFFFD, 0xFFFD, 0};
// The program's own texts: Latin-1 and the symbols they use ("•", "…", "→",
// "−"); and the replacement character.
constexpr ImWchar OWN_RANGES[] = {0x0020, 0x00FF, 0x2022, 0x2022, 0x2026, 0x2026, 0x2192,
                                  0x2192, 0x2212, 0x2212, 0xFFFD, 0xFFFD, 0};

struct Size {
  float points;
  bool foreign;  // device texts or news posts are drawn at this size
};

// Every size a page draws text at; each is baked in both weights.
constexpr std::array<Size, 9> SIZES = {{{10, false},
                                        {11, true},
                                        {12, true},
                                        {13, true},
                                        {14, true},
                                        {18, true},
                                        {25, false},
                                        {28, false},
                                        {30, true}}};

// The atlas's fonts in this order: each size regular then bold, then mono.
constexpr std::size_t FACE_COUNT = SIZES.size() * 2 + 1;
constexpr std::size_t MONO = FACE_COUNT - 1;
constexpr float MONO_SIZE = 13;

// Every part of a parallel bake has this width, so the parts stack into one
// texture without moving glyphs sideways.
constexpr int ATLAS_WIDTH = 2048;
constexpr std::size_t MOST_PARTS = 3;

float face_size(std::size_t face) { return face == MONO ? MONO_SIZE : SIZES[face / 2].points; }

bool foreign_face(std::size_t face) { return face != MONO && SIZES[face / 2].foreign; }

// Twice across keeps small text's subpixel placement; from 18 points up
// a screenshot shows no difference without it.
int oversample(float size) { return size <= 14 ? 2 : 1; }

const ImWchar* face_ranges(std::size_t face) {
  return foreign_face(face) ? FOREIGN_RANGES : OWN_RANGES;
}

ImFont* add_embedded(ImFontAtlas& atlas, const char* name, float size, const ImWchar* ranges,
                     bool merge = false) {
  auto data = embedded_file(name);
  if (data.empty()) return nullptr;
  ImFontConfig config;
  // The bytes live in the executable. The toolkit copies data it does not
  // own, so it is told it owns them, and made to forget them before it would
  // free them (`forget_embedded`).
  config.FontDataOwnedByAtlas = true;
  config.OversampleH = oversample(size);
  config.OversampleV = 1;
  config.MergeMode = merge;
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), size, &config, ranges);
}

void add_face(ImFontAtlas& atlas, std::size_t face) {
  if (face == MONO) {
    // The toolkit's own monospace face, with DejaVu filling in what it lacks.
    atlas.AddFontDefault();
    add_embedded(atlas, REGULAR, MONO_SIZE, OWN_RANGES, true);
    return;
  }
  if (!add_embedded(atlas, face % 2 ? BOLD : REGULAR, face_size(face), face_ranges(face)))
    atlas.AddFontDefault();
}

// Rough cost of baking a face: its code points, larger sizes a little more.
float face_cost(std::size_t face) {
  float codepoints = 0;
  for (const ImWchar* r = face_ranges(face); r[0]; r += 2) codepoints += r[1] - r[0] + 1;
  const float size = face_size(face);
  return codepoints * (1.0f + size * size / 1000.0f);
}

void forget_embedded(ImFontAtlas& atlas) {
  for (ImFontConfig& config : atlas.ConfigData)
    for (const char* name : {REGULAR, BOLD})
      if (config.FontData == embedded_file(name).data()) config.FontData = nullptr;
}

struct Part {
  std::unique_ptr<ImFontAtlas> atlas = std::make_unique<ImFontAtlas>();
  std::vector<std::size_t> faces;  // in the order they were added
  float cost = 0;
};

// Longest first, each face to the part with the least work so far.
std::vector<Part> plan_parts(std::size_t count) {
  std::vector<std::size_t> faces(FACE_COUNT);
  for (std::size_t i = 0; i < FACE_COUNT; ++i) faces[i] = i;
  std::stable_sort(faces.begin(), faces.end(),
                   [](std::size_t a, std::size_t b) { return face_cost(a) > face_cost(b); });
  std::vector<Part> parts(count);
  for (std::size_t face : faces) {
    Part& least = *std::min_element(parts.begin(), parts.end(),
                                    [](const Part& a, const Part& b) { return a.cost < b.cost; });
    least.faces.push_back(face);
    least.cost += face_cost(face);
  }
  // The monospace face decompresses the toolkit's font with its unguarded
  // decoder: it must be the only one, and it is always in the first part.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (std::erase(parts[i].faces, MONO)) parts[0].faces.push_back(MONO);
  for (Part& part : parts) std::sort(part.faces.begin(), part.faces.end());
  return parts;
}

void bake_part(Part& part, bool first) {
  ImFontAtlas& atlas = *part.atlas;
  atlas.TexDesiredWidth = ATLAS_WIDTH;
  atlas.Flags = ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors;
  // Only the first part keeps the toolkit's line textures; the others'
  // white texel and lines would go unused.
  if (!first) atlas.Flags |= ImFontAtlasFlags_NoBakedLines;
  for (std::size_t face : part.faces) add_face(atlas, face);
  atlas.Build();
  forget_embedded(atlas);
  atlas.ClearInputData();
}

// A texture coordinate of a part, in the stacked texture.
float moved(float v, int from_height, int top, float scale) {
  return (v * static_cast<float>(from_height) + static_cast<float>(top)) * scale;
}

// The parts' textures one under the other in `into`, and their fonts, in face
// order, pointing at the rows they landed on.
void stack_parts(std::vector<Part>& parts, ImFontAtlas& into) {
  int height = 0;
  for (const Part& part : parts) height += part.atlas->TexHeight;
  into.TexWidth = ATLAS_WIDTH;
  into.TexHeight = height;
  into.TexUvScale = ImVec2(1.0f / ATLAS_WIDTH, 1.0f / static_cast<float>(height));
  into.TexPixelsAlpha8 =
      static_cast<unsigned char*>(IM_ALLOC(static_cast<std::size_t>(ATLAS_WIDTH) * height));

  std::array<ImFont*, FACE_COUNT> fonts{};
  int top = 0;
  for (Part& part : parts) {
    ImFontAtlas& from = *part.atlas;
    const int h = from.TexHeight;
    std::memcpy(into.TexPixelsAlpha8 + static_cast<std::size_t>(top) * ATLAS_WIDTH,
                from.TexPixelsAlpha8, static_cast<std::size_t>(ATLAS_WIDTH) * h);
    const float scale = into.TexUvScale.y;
    for (int i = 0; i < from.Fonts.Size; ++i) {
      ImFont* font = from.Fonts[i];
      for (ImFontGlyph& glyph : font->Glyphs) {
        glyph.V0 = moved(glyph.V0, h, top, scale);
        glyph.V1 = moved(glyph.V1, h, top, scale);
      }
      font->ContainerAtlas = &into;
      fonts[part.faces[static_cast<std::size_t>(i)]] = font;
    }
    if (&part == &parts.front()) {
      into.Flags = from.Flags & ~ImFontAtlasFlags_NoPowerOfTwoHeight;
      into.TexUvWhitePixel =
          ImVec2(from.TexUvWhitePixel.x, moved(from.TexUvWhitePixel.y, h, top, scale));
      for (int w = 0; w <= IM_DRAWLIST_TEX_LINES_WIDTH_MAX; ++w) {
        const ImVec4 line = from.TexUvLines[w];
        into.TexUvLines[w] =
            ImVec4(line.x, moved(line.y, h, top, scale), line.z, moved(line.w, h, top, scale));
      }
    }
    from.Fonts.clear();  // owned by `into` now
    top += h;
  }
  for (ImFont* font : fonts) into.Fonts.push_back(font);
  into.TexReady = true;
}

// The toolkit indexes a font's glyphs by code point up to its highest one;
// the replacement character alone would make that 65 536 entries a face. It
// stays the fallback glyph, which every code point past the index gets.
void trim_index(ImFont& font) {
  int last = 0;
  for (const ImFontGlyph& glyph : font.Glyphs)
    if (glyph.Codepoint < IM_UNICODE_CODEPOINT_INVALID)
      last = std::max(last, static_cast<int>(glyph.Codepoint));
  const int size = last + 1;
  if (font.IndexLookup.Size <= size) return;
  ImVector<ImWchar> lookup;
  lookup.resize(size);
  std::memcpy(lookup.Data, font.IndexLookup.Data, sizeof(ImWchar) * size);
  font.IndexLookup.swap(lookup);
  ImVector<float> advance;
  advance.resize(size);
  std::memcpy(advance.Data, font.IndexAdvanceX.Data, sizeof(float) * size);
  font.IndexAdvanceX.swap(advance);
}

std::size_t nearest_size(float size) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < SIZES.size(); ++i)
    if (std::fabs(SIZES[i].points - size) < std::fabs(SIZES[best].points - size)) best = i;
  return best;
}

// --- Glyphs on demand ---

// Between glyphs, as the toolkit's bake leaves it.
constexpr int GLYPH_PADDING = 1;
// No atlas texture grows past this height, the largest texture most GL
// drivers take (the window's host refuses more than its own takes).
constexpr int TALLEST_ATLAS = 16384;
// The face whose glyphs tell what the foreign faces hold (regular, then bold).
constexpr std::size_t PROBE_FACE = [] {
  std::size_t i = 0;
  while (!SIZES[i].foreign) ++i;
  return i * 2;
}();

struct Ttf {
  explicit Ttf(const char* name) {
    auto data = embedded_file(name);
    ok = !data.empty() && stbtt_InitFont(&info, data.data(), 0);
  }
  [[nodiscard]] bool has(unsigned c) const {
    return ok && stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
  }
  stbtt_fontinfo info{};
  bool ok = false;
};

struct AddedGlyph {
  ImWchar codepoint;
  stbtt_packedchar packed;  // its place in the strip, and its metrics
};

// New glyphs of the foreign faces in rows of their own, which go under the
// atlas's texture.
struct GlyphStrip {
  int height = 0;
  std::vector<unsigned char> pixels;  // ATLAS_WIDTH × height
  std::vector<std::pair<std::size_t, std::vector<AddedGlyph>>> faces;
};

// The toolkit's bake of these glyphs for each foreign face, step by step
// with the same stb calls (so the same pixels and metrics), but with no
// toolkit allocation: the UI's context is current meanwhile. At most `room`
// rows; glyphs that do not fit are left out.
GlyphStrip bake_strip(const std::vector<ImWchar>& wanted, int room, const std::stop_token& stop) {
  GlyphStrip strip;
  const Ttf regular(REGULAR), bold(BOLD);
  if (!regular.ok || !bold.ok || room <= GLYPH_PADDING) return strip;
  struct Work {
    std::size_t face;
    const stbtt_fontinfo* info;
    std::vector<int> codepoints;
    std::vector<stbrp_rect> rects;
    std::vector<stbtt_packedchar> packed;
  };
  std::vector<Work> work;
  stbtt_pack_context pack{};
  if (!stbtt_PackBegin(&pack, nullptr, ATLAS_WIDTH, room, 0, GLYPH_PADDING, nullptr)) return strip;
  int bottom = 0;
  for (std::size_t face = 0; face < FACE_COUNT && !stop.stop_requested(); ++face) {
    if (!foreign_face(face)) continue;
    const Ttf& ttf = face % 2 ? bold : regular;
    Work w{face, &ttf.info, {}, {}, {}};
    for (ImWchar c : wanted)
      if (ttf.has(c)) w.codepoints.push_back(c);
    if (w.codepoints.empty()) continue;
    const float size = face_size(face);
    const int across = oversample(size);
    const float scale = stbtt_ScaleForPixelHeight(&ttf.info, size);
    w.rects.resize(w.codepoints.size());
    w.packed.resize(w.codepoints.size());
    for (std::size_t i = 0; i < w.codepoints.size(); ++i) {
      int x0, y0, x1, y1;
      stbtt_GetGlyphBitmapBoxSubpixel(&ttf.info, stbtt_FindGlyphIndex(&ttf.info, w.codepoints[i]),
                                      scale * static_cast<float>(across), scale, 0, 0, &x0, &y0,
                                      &x1, &y1);
      w.rects[i].w = x1 - x0 + GLYPH_PADDING + across - 1;
      w.rects[i].h = y1 - y0 + GLYPH_PADDING;
    }
    stbrp_pack_rects(static_cast<stbrp_context*>(pack.pack_info), w.rects.data(),
                     static_cast<int>(w.rects.size()));
    for (const stbrp_rect& r : w.rects)
      if (r.was_packed) bottom = std::max(bottom, r.y + r.h);
    work.push_back(std::move(w));
  }
  if (bottom > 0 && !stop.stop_requested()) {
    // An empty row under the last glyphs, as the toolkit's bake ends.
    strip.height = std::min(bottom + 1, room);
    strip.pixels.assign(static_cast<std::size_t>(ATLAS_WIDTH) * strip.height, 0);
    pack.pixels = strip.pixels.data();
    pack.height = strip.height;
    for (Work& w : work) {
      stbtt_pack_range range{};
      range.font_size = face_size(w.face);
      range.array_of_unicode_codepoints = w.codepoints.data();
      range.num_chars = static_cast<int>(w.codepoints.size());
      range.chardata_for_range = w.packed.data();
      range.h_oversample = static_cast<unsigned char>(oversample(range.font_size));
      range.v_oversample = 1;
      stbtt_PackFontRangesRenderIntoRects(&pack, w.info, &range, 1, w.rects.data());
      std::vector<AddedGlyph> glyphs;
      for (std::size_t i = 0; i < w.codepoints.size(); ++i)
        if (w.rects[i].was_packed)
          glyphs.push_back({static_cast<ImWchar>(w.codepoints[i]), w.packed[i]});
      strip.faces.emplace_back(w.face, std::move(glyphs));
    }
  }
  stbtt_PackEnd(&pack);
  return strip;
}

// Every texture coordinate of the atlas for a texture `height` rows high
// whose first rows are today's.
void extend_rows(ImFontAtlas& atlas, int height) {
  const int from = atlas.TexHeight;
  const float scale = 1.0f / static_cast<float>(height);
  for (ImFont* font : atlas.Fonts)
    for (ImFontGlyph& glyph : font->Glyphs) {
      glyph.V0 = moved(glyph.V0, from, 0, scale);
      glyph.V1 = moved(glyph.V1, from, 0, scale);
    }
  atlas.TexUvWhitePixel.y = moved(atlas.TexUvWhitePixel.y, from, 0, scale);
  for (ImVec4& line : atlas.TexUvLines) {
    line.y = moved(line.y, from, 0, scale);
    line.w = moved(line.w, from, 0, scale);
  }
  atlas.TexHeight = height;
  atlas.TexUvScale.y = scale;
}

// The glyphs as the toolkit's bake registers them, from the strip's rows
// starting at `top`; then the look-up table again.
void add_glyphs(ImFont& font, const std::vector<AddedGlyph>& glyphs, int top) {
  // The table makes the tab glyph again, and adds one more unless it is last.
  for (int i = font.Glyphs.Size - 1; i >= 0; --i)
    if (font.Glyphs[i].Codepoint == '\t') font.Glyphs.erase(font.Glyphs.Data + i);
  const ImVec2 uv = font.ContainerAtlas->TexUvScale;
  const float below_top = IM_ROUND(font.Ascent);
  for (const AddedGlyph& g : glyphs) {
    const stbtt_packedchar& p = g.packed;
    font.AddGlyph(nullptr, g.codepoint, p.xoff, p.yoff + below_top, p.xoff2, p.yoff2 + below_top,
                  p.x0 * uv.x, static_cast<float>(top + p.y0) * uv.y, p.x1 * uv.x,
                  static_cast<float>(top + p.y1) * uv.y, p.xadvance);
  }
  font.BuildLookupTable();
  trim_index(font);
}

// Stacks the strip under the atlas: in its pixels when it still holds them
// (no texture was made of them), else in a new texture made from the old
// one's pixels read back and the strip. False when nothing changed.
bool add_strip(ImFontAtlas& atlas, const GlyphStrip& strip, TextureHost* textures) {
  if (strip.height <= 0 || !holds_program_fonts(atlas) || atlas.TexWidth != ATLAS_WIDTH)
    return false;
  const int top = atlas.TexHeight;
  const int height = top + strip.height;
  const std::size_t row = ATLAS_WIDTH;
  if (atlas.TexPixelsAlpha8) {
    auto* pixels = static_cast<unsigned char*>(IM_ALLOC(row * height));
    std::memcpy(pixels, atlas.TexPixelsAlpha8, row * top);
    std::memcpy(pixels + row * top, strip.pixels.data(), strip.pixels.size());
    IM_FREE(atlas.TexPixelsAlpha8);
    atlas.TexPixelsAlpha8 = pixels;
    // Made again from the one channel when asked for.
    if (atlas.TexPixelsRGBA32) IM_FREE(atlas.TexPixelsRGBA32);
    atlas.TexPixelsRGBA32 = nullptr;
  } else {
    if (!textures) return false;
    std::vector<std::uint8_t> pixels(row * height);
    {
      const std::vector<std::uint8_t> old = textures->read_alpha(atlas.TexID, ATLAS_WIDTH, top);
      if (old.size() != row * top) return false;
      std::copy(old.begin(), old.end(), pixels.begin());
    }
    std::copy(strip.pixels.begin(), strip.pixels.end(), pixels.begin() + row * top);
    const ImTextureID texture = textures->create_alpha(ATLAS_WIDTH, height, pixels.data());
    if (!texture) return false;
    textures->destroy(atlas.TexID);
    atlas.SetTexID(texture);
  }
  extend_rows(atlas, height);
  for (const auto& [face, glyphs] : strip.faces)
    add_glyphs(*atlas.Fonts[static_cast<int>(face)], glyphs, top);
  return true;
}

ImFontAtlas* program_atlas() {
  if (!ImGui::GetCurrentContext()) return nullptr;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  return atlas && holds_program_fonts(*atlas) ? atlas : nullptr;
}

}  // namespace

void bake_fonts(ImFontAtlas& atlas) {
  atlas.Clear();
  // Without the embedded files every face is the toolkit's default, whose
  // decoder must not run twice at once.
  const bool embedded = !embedded_file(REGULAR).empty() && !embedded_file(BOLD).empty();
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Part> parts = plan_parts(embedded ? std::min(MOST_PARTS, threads) : 1);

  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    try {
      helpers.emplace_back([&part = parts[i]] { bake_part(part, false); });
    } catch (const std::system_error&) {
      bake_part(parts[i], false);  // no thread to spare: bake it here
    }
  }
  bake_part(parts[0], true);
  for (std::thread& helper : helpers) helper.join();

  stack_parts(parts, atlas);
  for (ImFont* font : atlas.Fonts) trim_index(*font);
}

bool holds_program_fonts(const ImFontAtlas& atlas) {
  if (!atlas.IsBuilt() || atlas.Fonts.Size != static_cast<int>(FACE_COUNT)) return false;
  for (std::size_t i = 0; i < FACE_COUNT; ++i)
    if (atlas.Fonts[static_cast<int>(i)]->FontSize != face_size(i)) return false;
  return true;
}

ImFont* ui_font(float size, bool strong) {
  ImFontAtlas* atlas = program_atlas();
  if (!atlas) return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
  return atlas->Fonts[static_cast<int>(nearest_size(size) * 2 + (strong ? 1 : 0))];
}

ImFont* mono_font() {
  ImFontAtlas* atlas = program_atlas();
  if (!atlas) return ImGui::GetFont();
  return atlas->Fonts[static_cast<int>(MONO)];
}

// --- GlyphSupply ---

struct GlyphSupply::State {
  ImGuiContext* context = nullptr;  // none once the context is gone
  TextureHost* textures = nullptr;
  RepaintHandle repaint;
  Ttf regular{REGULAR};
  Ttf bold{BOLD};
  std::bitset<0x10000> seen;    // asked for before: in the atlas, baked or not DejaVu's
  std::vector<ImWchar> wanted;  // for the next bake
  Sender<GlyphStrip> baked_tx;
  Receiver<GlyphStrip> baked;
  bool baking = false;  // until its strip is taken in
  bool trim = false;    // at the next frame's start
  std::array<ImGuiID, 3> hooks{};
  std::jthread bake;  // last: stopped and joined first
};

namespace {

using SupplyState = GlyphSupply::State;

// UI thread only: the supply of each toolkit context.
std::vector<SupplyState*>& supplies() {
  static std::vector<SupplyState*> all;
  return all;
}

// Once a frame, at its end: a snapshot's texts go into one bake.
void start_bake(ImGuiContext*, ImGuiContextHook* hook) {
  auto& s = *static_cast<SupplyState*>(hook->UserData);
  if (s.baking || s.wanted.empty() || !s.context) return;
  const int room = TALLEST_ATLAS - s.context->IO.Fonts->TexHeight;
  try {
    s.bake = std::jthread([wanted = std::exchange(s.wanted, {}), room, tx = s.baked_tx,
                           repaint = s.repaint](const std::stop_token& stop) {
      GlyphStrip strip;
      try {
        strip = bake_strip(wanted, room, stop);
      } catch (const std::exception&) {
        strip = GlyphStrip{};  // out of memory: these stay U+FFFD
      }
      tx.send(std::move(strip));
      repaint.request();
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  s.baking = true;
}

// Before a frame begins, while the atlas may still change.
void take_strip(ImGuiContext* context, ImGuiContextHook* hook) {
  auto& s = *static_cast<SupplyState*>(hook->UserData);
  if (std::exchange(s.trim, false)) {
    // The strip, the pixels read back and the old texture, which the GL
    // driver lets go of only once a frame has been drawn without it.
    release_freed_memory();
  }
  Received<GlyphStrip> got = s.baked.try_recv();
  if (!got) return;
  s.baking = false;
  s.trim = add_strip(*context->IO.Fonts, *got.value, s.textures);
}

void forget_context(ImGuiContext*, ImGuiContextHook* hook) {
  auto* s = static_cast<SupplyState*>(hook->UserData);
  s->context = nullptr;
  std::erase(supplies(), s);
}

ImGuiID add_hook(ImGuiContext* context, ImGuiContextHookType type,
                 ImGuiContextHookCallback callback, SupplyState* state) {
  ImGuiContextHook hook;
  hook.Type = type;
  hook.Callback = callback;
  hook.UserData = state;
  return ImGui::AddContextHook(context, &hook);
}

void ask_for_glyphs(SupplyState& s, std::string_view text) {
  // The atlas has all of ASCII that is drawn; most texts are nothing else.
  auto beyond_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  const char* at = std::find_if(text.data(), text.data() + text.size(), beyond_ascii);
  const char* const end = text.data() + text.size();
  if (at == end || !s.context) return;
  const ImFontAtlas& atlas = *s.context->IO.Fonts;
  if (!holds_program_fonts(atlas)) return;
  const ImFont& regular = *atlas.Fonts[static_cast<int>(PROBE_FACE)];
  const ImFont& bold = *atlas.Fonts[static_cast<int>(PROBE_FACE + 1)];
  while (at < end) {
    if (!beyond_ascii(*at)) {
      ++at;
      continue;
    }
    // Decoded as the toolkit draws it: beyond U+FFFF it is U+FFFD, and a
    // byte no character starts with is 0. U+FFFD is every face's fallback,
    // kept out of its index.
    unsigned int c = 0;
    const int length = ImTextCharFromUtf8(&c, at, end);
    at += length > 0 ? length : 1;
    if (c < 0x20 || c >= IM_UNICODE_CODEPOINT_INVALID || s.seen[c]) continue;
    s.seen[c] = true;
    const auto wide = static_cast<ImWchar>(c);
    if (regular.FindGlyphNoFallback(wide) || bold.FindGlyphNoFallback(wide)) continue;
    if (s.regular.has(c) || s.bold.has(c)) s.wanted.push_back(wide);
  }
}

}  // namespace

GlyphSupply::GlyphSupply(TextureHost* textures, RepaintHandle repaint)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.context = ImGui::GetCurrentContext();
  s.textures = textures;
  s.repaint = std::move(repaint);
  std::tie(s.baked_tx, s.baked) = make_channel<GlyphStrip>();
  if (!s.context) return;
  s.hooks = {add_hook(s.context, ImGuiContextHookType_NewFramePre, take_strip, &s),
             add_hook(s.context, ImGuiContextHookType_EndFramePost, start_bake, &s),
             add_hook(s.context, ImGuiContextHookType_Shutdown, forget_context, &s)};
  supplies().push_back(&s);
}

GlyphSupply::~GlyphSupply() {
  State& s = *state_;
  if (s.context) {
    for (ImGuiID hook : s.hooks) ImGui::RemoveContextHook(s.context, hook);
  }
  std::erase(supplies(), &s);
}

void GlyphSupply::want(std::string_view text) { ask_for_glyphs(*state_, text); }

bool GlyphSupply::busy() const { return state_->baking || !state_->wanted.empty(); }

void want_glyphs(std::string_view text) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (!context) return;
  // The newest supply of the context serves it.
  auto& all = supplies();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->context == context) {
      ask_for_glyphs(**it, text);
      return;
    }
}

}  // namespace vexa
