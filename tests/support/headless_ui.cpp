#include "support/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/style.h"

namespace vexa::testing {

namespace {

// One atlas for every headless context of the process: the fonts are baked once.
ImFontAtlas* shared_atlas() {
  static ImFontAtlas* atlas = new ImFontAtlas();
  return atlas;
}

void report_stack_error(void*, const char* fmt, ...) {
  char message[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  ADD_FAILURE() << "unbalanced ImGui stack: " << message;
}

struct GlyphKey {
  float u0, v0, u1, v1;
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const {
    return std::hash<float>()(k.u0) * 31 + std::hash<float>()(k.v0) * 17 +
           std::hash<float>()(k.u1) * 7 + std::hash<float>()(k.v1);
  }
};

struct GlyphInfo {
  unsigned int codepoint;
  float x0, y0, y1, advance, space_advance;
};

struct GlyphTable {
  const ImFontAtlas* atlas = nullptr;
  int height = 0;  // glyphs added on demand make the texture taller
  std::unordered_map<GlyphKey, GlyphInfo, GlyphKeyHash> glyphs;
};

// Forgotten by every new context: its atlas may be another one at the same place.
GlyphTable& glyph_cache() {
  static GlyphTable table;
  return table;
}

// Every visible glyph of every font in the atlas, by its texture rectangle.
const std::unordered_map<GlyphKey, GlyphInfo, GlyphKeyHash>& glyph_table(ImFontAtlas* atlas) {
  GlyphTable& cache = glyph_cache();
  auto& table = cache.glyphs;
  if (cache.atlas == atlas && cache.height == atlas->TexHeight && !table.empty()) return table;
  table.clear();
  cache.atlas = atlas;
  cache.height = atlas->TexHeight;
  for (ImFont* font : atlas->Fonts) {
    const ImFontGlyph* space = font->FindGlyphNoFallback(' ');
    const float space_advance = space ? space->AdvanceX : font->FontSize * 0.3f;
    for (const ImFontGlyph& g : font->Glyphs) {
      if (!g.Visible) continue;
      table.emplace(GlyphKey{g.U0, g.V0, g.U1, g.V1},
                    GlyphInfo{g.Codepoint, g.X0, g.Y0, g.Y1, g.AdvanceX, space_advance});
    }
  }
  return table;
}

void append_utf8(std::string& out, unsigned int c) {
  char buffer[5] = {};
  ImTextCharToUtf8(buffer, c);
  out += buffer;
}

// Where a byte of the read-back text was painted; none for the spaces and
// line ends put between glyphs.
struct PaintedByte {
  std::optional<ImRect> glyph;
  ImRect clip;
};

// Reads the texts back from the glyph quads of a draw list: the quads of one
// text run follow each other; spaces are gaps wider than most of a space, and
// a pen that moves back or down starts a new line. With `within`, only the
// glyphs whose middle lies inside it; with `places`, where each byte was.
std::string read_list_texts(const ImDrawList* list, const ImRect* within = nullptr,
                            std::vector<PaintedByte>* places = nullptr) {
  std::string out;
  const ImTextureID font_texture = ImGui::GetIO().Fonts->TexID;
  const auto& table = glyph_table(ImGui::GetIO().Fonts);
  bool have_pen = false;
  float pen_x = 0, baseline = 0;
  for (const ImDrawCmd& cmd : list->CmdBuffer) {
    if (cmd.UserCallback || cmd.TextureId != font_texture) continue;
    const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = list->VtxBuffer.Data + cmd.VtxOffset;
    for (unsigned int j = 0; j + 6 <= cmd.ElemCount;) {
      const ImDrawIdx a = idx[j];
      const bool quad = idx[j + 1] == a + 1 && idx[j + 2] == a + 2 && idx[j + 3] == a &&
                        idx[j + 4] == a + 2 && idx[j + 5] == a + 3;
      if (!quad) {
        j += 3;
        continue;
      }
      const ImDrawVert& tl = vtx[a];
      const ImDrawVert& br = vtx[a + 2];
      const ImVec2 middle((tl.pos.x + br.pos.x) * 0.5f, (tl.pos.y + br.pos.y) * 0.5f);
      auto found = table.find(GlyphKey{tl.uv.x, tl.uv.y, br.uv.x, br.uv.y});
      if (found == table.end() || (within && !within->Contains(middle))) {
        j += 6;
        continue;
      }
      const GlyphInfo& g = found->second;
      const float height = g.y1 - g.y0;
      const float s = height > 0 ? (br.pos.y - tl.pos.y) / height : 1.0f;
      const float start = tl.pos.x - g.x0 * s;
      const float line = tl.pos.y - g.y0 * s;
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      if (have_pen) {
        if (std::fabs(line - baseline) > 2.0f || start < pen_x - 1.0f)
          out += '\n';
        else if (start - pen_x > 0.9f * g.space_advance * s)
          out += ' ';
      }
      if (places) places->resize(out.size(), PaintedByte{std::nullopt, clip});
      append_utf8(out, g.codepoint);
      if (places) places->resize(out.size(), PaintedByte{ImRect(tl.pos, br.pos), clip});
      have_pen = true;
      pen_x = start + g.advance * s;
      baseline = line;
      j += 6;
    }
  }
  out += '\n';
  if (places) places->resize(out.size());
  return out;
}

std::string read_drawn_texts(const ImDrawData* data) {
  std::string out;
  if (!data) return out;
  for (int l = 0; l < data->CmdListsCount; ++l) out += read_list_texts(data->CmdLists[l]);
  return out;
}

// Lines joined by single spaces, without the empty ones.
std::string one_line(const std::string& texts) {
  std::string out;
  std::size_t start = 0;
  while (start <= texts.size()) {
    std::size_t end = texts.find('\n', start);
    if (end == std::string::npos) end = texts.size();
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(texts, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

HeadlessUi::HeadlessUi(ImVec2 display, bool own_fonts)
    : own_atlas_(own_fonts ? std::make_unique<ImFontAtlas>() : nullptr), display_(display) {
  previous_ = ImGui::GetCurrentContext();
  glyph_cache() = GlyphTable{};
  context_ = ImGui::CreateContext(own_atlas_ ? own_atlas_.get() : shared_atlas());
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // The keyboard as a backend maps it; here each key is its own index.
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  apply_theme();
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  resources.host = &textures;
  bind_ui_resources(&resources);
}

HeadlessUi::~HeadlessUi() {
  unbind_ui_resources(&resources);
  resources.cache.clear();
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_);
}

std::string HeadlessUi::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display_;
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = mouse_;
  io.MouseDown[0] = mouse_down_;
  io.MouseWheel = std::exchange(wheel_, 0.0f);
  io.KeyShift = shift_;
  io.KeyCtrl = ctrl_;
  if (!io.Fonts->IsBuilt()) apply_theme();
  if (before_frame) before_frame(io);
  ImGui::NewFrame();
  if (draw) draw();
  ImGui::ErrorCheckEndFrameRecover(report_stack_error);
  ImGui::Render();
  return read_drawn_texts(ImGui::GetDrawData());
}

void HeadlessUi::set_key(ImGuiKey key, bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().KeysDown[key] = down;
}

void HeadlessUi::press_key(ImGuiKey key, const std::function<void()>& draw) {
  set_key(key, true);
  frame(draw);
  set_key(key, false);
  frame(draw);
}

void HeadlessUi::type(std::string_view text, const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  frame(draw);
}

std::optional<ImRect> HeadlessUi::focused_rect() const {
  const ImGuiContext& g = *context_;
  if (g.NavId == 0 || !g.NavWindow || !g.NavIdIsAlive) return std::nullopt;
  ImGui::SetCurrentContext(context_);
  return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
}

bool HeadlessUi::focus_shown() const { return focused_rect() && !context_->NavDisableHighlight; }

std::string HeadlessUi::focused_text() const {
  auto rect = focused_rect();
  if (!rect) return {};
  // The focused item's window and the areas it lies in (which may paint it),
  // but no other window: the texts of windows below lie in the same place.
  ImGui::SetCurrentContext(context_);
  std::string texts;
  for (ImGuiWindow* w = context_->NavWindow; w; w = w == w->RootWindow ? nullptr : w->ParentWindow)
    texts = read_list_texts(w->DrawList, &*rect) + texts;
  return one_line(texts);
}

void HeadlessUi::click(ImVec2 pos, const std::function<void()>& draw) {
  move_mouse(pos);
  frame(draw);  // hover first, as a real pointer arrives
  press(true);
  frame(draw);
  press(false);
  frame(draw);
}

std::optional<HeadlessUi::PaintedText> HeadlessUi::painted_text(std::string_view text) const {
  ImGui::SetCurrentContext(context_);
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data || text.empty()) return std::nullopt;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    std::vector<PaintedByte> places;
    const std::string texts = read_list_texts(data->CmdLists[l], nullptr, &places);
    const std::size_t at = texts.find(text);
    if (at == std::string::npos) continue;
    std::optional<PaintedText> found;
    for (std::size_t i = at; i < at + text.size(); ++i) {
      const PaintedByte& byte = places[i];
      if (!byte.glyph) continue;
      if (!found) {
        found = PaintedText{*byte.glyph, byte.clip};
      } else {
        found->bounds.Add(*byte.glyph);
      }
    }
    return found;
  }
  return std::nullopt;
}

bool drew(const std::string& texts, std::string_view needle) {
  return texts.find(needle) != std::string::npos;
}

}  // namespace vexa::testing
