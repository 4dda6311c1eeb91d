// The program's fonts: DejaVu Sans and DejaVu Sans Bold at every size the
// pages draw, and a monospace face, baked into one atlas.
#pragma once

#include <imgui.h>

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

}  // namespace vexa
