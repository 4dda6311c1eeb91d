// The perforated navy wall behind everything, made procedurally and cached per
// window size.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "ui/style.h"
#include "ui/textures.h"

namespace vexa {

// Three-octave value noise in [0, 1). All integer arithmetic wraps in 32 bits.
float value_noise(std::uint32_t seed, float x, float y);

struct BackdropPixels {
  int width = 0;  // texels
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Texture size for a screen of w × h points: half resolution, at least 1.
int backdrop_extent(float points);

// The pure pixel generator of "sharp-room" (frosted false) / "frosted-room".
BackdropPixels generate_backdrop(float width, float height, bool frosted);

// Saturating float→int: NaN is 0, out-of-range values clamp.
std::int32_t saturate_i32(double value);
std::uint8_t saturate_u8(double value);

// The cached texture for the screen rectangle; empty without UI resources.
Texture backdrop_texture(const Rect& screen, bool frosted);
// Starts making both textures' pixels for a screen of that many points on
// threads of their own; the first backdrop_texture of that size takes them
// (the window start calls this once the window's size is known).
void prepare_backdrops(float width, float height);
// The whole screen: the main viewport's rectangle.
Rect screen_rect();

}  // namespace vexa
