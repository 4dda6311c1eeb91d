// The program's fonts: DejaVu Sans and DejaVu Sans Bold at every size the
// pages draw, and a monospace face, baked into one atlas; and the characters
// devices and news posts bring, added to that atlas while the program runs.
#pragma once

#include <imgui.h>

#include <memory>
#include <string_view>

#include "base/repaint.h"
#include "ui/window/host.h"

namespace vexa {

// Bakes every face into `atlas` (cleared first), several faces at once on
// their own threads, and leaves the atlas built with its one-channel pixels.
// Needs no toolkit context, and none may be current while it runs: the
// toolkit counts allocations in the current context without a lock.
void bake_fonts(ImFontAtlas& atlas);

// True when `atlas` holds what `bake_fonts` makes.
bool holds_program_fonts(const ImFontAtlas& atlas);

// The fonts of the current context's atlas, at the baked size nearest to
// `size`; the toolkit's current font when the atlas holds other fonts.
ImFont* ui_font(float size, bool strong = false);
ImFont* mono_font();

// Glyphs on demand for the current toolkit context, whose atlas `bake_fonts`
// made. The characters of the texts asked for that DejaVu Sans or Sans Bold
// carries and the atlas lacks are baked, as a frame ends, on a thread of this
// object's for every face device texts and news posts are drawn in; the
// atlas takes them in before a later frame begins, in one new texture made
// through `textures` (its pixels freed, as at the start). Until then they
// draw as U+FFFD. UI thread.
class GlyphSupply {
 public:
  GlyphSupply(TextureHost* textures, RepaintHandle repaint);
  ~GlyphSupply();  // waits for a bake under way
  GlyphSupply(const GlyphSupply&) = delete;
  GlyphSupply& operator=(const GlyphSupply&) = delete;

  void want(std::string_view text);
  // A bake runs or waits to be taken in.
  [[nodiscard]] bool busy() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The current context's supply wants the glyphs of `text`; without one,
// nothing happens.
void want_glyphs(std::string_view text);

}  // namespace vexa
