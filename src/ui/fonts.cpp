#include "ui/fonts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/embedded.h"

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

const ImWchar* face_ranges(std::size_t face) {
  return face != MONO && SIZES[face / 2].foreign ? FOREIGN_RANGES : OWN_RANGES;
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
  // Twice across keeps small text's subpixel placement; from 18 points up
  // a screenshot shows no difference without it.
  config.OversampleH = size <= 14 ? 2 : 1;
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

}  // namespace vexa
