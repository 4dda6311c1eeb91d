// Draws the bundled pictures: the maker logo and one product picture per model.
// Not part of the build; run it by hand when a picture changes:
//   g++ -std=c++23 -O2 assets/generate/generate.cpp -o /tmp/generate && /tmp/generate assets
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <numbers>

#include "paint.h"

using namespace paint;

namespace {

constexpr float pi = std::numbers::pi_v<float>;

const Rgba teal = rgb(67, 221, 193);
const Rgba light = rgb(235, 240, 247);
const Rgba amber = rgb(244, 191, 99);
const Rgba coral = rgb(255, 123, 107);
const Rgba sky = rgb(96, 165, 250);
const Rgba violet = rgb(167, 139, 250);

// The box is a square, so for a shape wider than it is high the caller passes the larger half
// extent.
Box around(float cx, float cy, float r) { return {cx - r, cy - r, cx + r, cy + r}; }

// With softness set to blur, fill() fades the shadow out between blur inside the outline and blur
// outside it. The box must therefore reach beyond the shape, and two blurs on each side leave room
// to spare.
void soft_shadow(Canvas& c, float cx, float cy, float hw, float hh, float radius, float blur,
                 float alpha) {
  c.fill(
      {cx - hw - blur * 2, cy - hh - blur * 2, cx + hw + blur * 2, cy + hh + blur * 2},
      [=](float x, float y) { return rounded_box(x, y, cx, cy, hw, hh, radius); },
      rgb(0, 0, 0, alpha), blur);
}

// A device body seen from above: a dark shell with a lit bevel along its top edge.
void body(Canvas& c, float cx, float cy, float hw, float hh, float radius) {
  // The shadow goes down first because later fills blend over earlier ones. It sits lower than the
  // shell: for hh = 300 the offset is 18 + 14 = 32 pixels.
  soft_shadow(c, cx, cy + hh * 0.06f + 14, hw * 0.98f, hh, radius, 34, 0.55f);
  auto shape = [=](float x, float y) { return rounded_box(x, y, cx, cy, hw, hh, radius); };
  Box box{cx - hw, cy - hh, cx + hw, cy + hh};
  // The lighter tone fades out over the first 26 rows, and the clamp in smoothstep() keeps
  // everything below them dark.
  c.fill(box, shape, [=](float, float y) {
    return mix(rgb(58, 68, 84), rgb(30, 36, 46), smoothstep(cy - hh, cy - hh + 26, y));
  });
  // The face is inset 10 pixels at the sides. Moving its centre down by 5 while taking 14 off the
  // half height leaves 19 pixels of shell showing at the top and 9 at the bottom, which is what
  // makes the upper bevel look lit.
  auto top = [=](float x, float y) {
    return rounded_box(x, y, cx, cy + 5, hw - 10, hh - 14, radius - 10);
  };
  c.fill(box, top, [=](float x, float y) {
    float t = (y - (cy - hh)) / (2 * hh);
    Rgba base = mix(rgb(33, 39, 50), rgb(17, 21, 29), t);
    // The sheen has weight 0.35 in the top left corner and falls to zero towards both the right
    // edge and the bottom.
    return mix(base, rgb(40, 48, 61), 0.35f * (1 - (x - (cx - hw)) / (2 * hw)) * (1 - t));
  });
}

// A rotary knob with a ring of LEDs around it; lit is the share of LEDs that glow.
void knob(Canvas& c, float cx, float cy, float r, Rgba led, int leds, float lit,
          float pointer_angle) {
  // The LEDs sit outside r, so a caller has to leave room for about 1.22 r plus the width of the
  // dark track.
  float ring_r = r * 1.22f;
  float led_r = std::max(2.5f, r * 0.055f);
  c.fill(
      around(cx, cy, ring_r + led_r * 3),
      [=](float x, float y) { return ring(x, y, cx, cy, ring_r, led_r * 2.1f); }, rgb(6, 8, 12));
  // Angles grow clockwise on screen because y points down: the first LED is at 120 degrees, lower
  // left, and the last at 420, lower right. The step divides by leds - 1 so that both ends are
  // occupied, which requires at least two LEDs.
  for (int i = 0; i < leds; ++i) {
    // The ring spans 300 degrees with the gap at the bottom, as on the hardware.
    float a = pi * (0.5f + 1.0f / 6.0f) + (pi * 5.0f / 3.0f) * i / (leds - 1);
    float x = cx + ring_r * std::cos(a), y = cy + ring_r * std::sin(a);
    // Rounds to whole LEDs: 0.7 of 24 is 16.8, so 17 glow.
    bool on = i < std::lround(lit * leds);
    // The glow has to come before the dot, or it would wash over the dot's crisp edge.
    if (on) c.glow(x, y, led_r * 2.6f, {led.r, led.g, led.b, 0.55f});
    Rgba dot = on ? mix(led, light, 0.35f) : mix(rgb(20, 26, 32), led, 0.12f);
    c.fill(
        around(x, y, led_r), [=](float px, float py) { return circle(px, py, x, y, led_r); }, dot);
  }
  // Shadow under the cap, then the knurled skirt, then the brushed cap.
  c.fill(
      around(cx, cy + r * 0.06f, r * 1.1f),
      [=](float x, float y) { return circle(x, y, cx, cy + r * 0.06f, r * 0.98f); },
      rgb(0, 0, 0, 0.6f), r * 0.06f);
  // The skirt is shaded by angle alone. 72 is a whole number, so the ridges meet without a seam
  // where atan2 jumps from pi to -pi.
  c.fill(
      around(cx, cy, r), [=](float x, float y) { return circle(x, y, cx, cy, r); },
      [=](float x, float y) {
        float a = std::atan2(y - cy, x - cx);
        float ridge = 0.5f + 0.5f * std::cos(a * 72);
        // The sine reaches -1 at a = -135 degrees, which is up and to the left with y pointing
        // down, so lightness peaks there.
        float lightness = 0.5f - 0.5f * std::sin(a + pi * 0.25f);  // lit from the top left
        return scaled(mix(rgb(34, 39, 48), rgb(92, 102, 118), lightness), 0.78f + 0.22f * ridge);
      });
  // The cap leaves the outer 16 percent of the skirt visible as the knurled rim.
  float cap = r * 0.84f;
  c.fill(
      around(cx, cy, cap), [=](float x, float y) { return circle(x, y, cx, cy, cap); },
      [=](float x, float y) {
        // d runs from 0 at the centre to 1 at the cap's edge. The sine of d * 140 then gives about
        // 22 concentric rings that darken the metal by up to a tenth.
        float d = std::hypot(x - cx, y - cy) / cap;
        float hl = std::hypot(x - (cx - cap * 0.45f), y - (cy - cap * 0.5f)) / (cap * 1.6f);
        Rgba base = mix(rgb(78, 87, 102), rgb(30, 35, 44), hl);
        return scaled(base, 0.95f + 0.05f * std::sin(d * 140.0f));
      });
  c.fill(
      around(cx, cy, cap + 2),
      [=](float x, float y) { return ring(x, y, cx, cy, cap, std::max(0.8f, r * 0.008f)); },
      rgb(110, 122, 140, 0.7f));
  // The pointer uses the same angles as the LEDs. Callers pass 120 degrees plus 300 times the lit
  // share, so it aims at the end of the lit arc: a share of 0.7 gives 330 degrees, upper right.
  float pa = pointer_angle;
  float x0 = cx + std::cos(pa) * cap * 0.45f, y0 = cy + std::sin(pa) * cap * 0.45f;
  float x1 = cx + std::cos(pa) * cap * 0.82f, y1 = cy + std::sin(pa) * cap * 0.82f;
  float pw = std::max(1.5f, r * 0.045f);
  // The two ends can lie in either order depending on the angle, hence the min and max. The
  // padding by pw makes room for the round ends.
  c.fill(
      {std::min(x0, x1) - pw, std::min(y0, y1) - pw, std::max(x0, x1) + pw, std::max(y0, y1) + pw},
      [=](float x, float y) { return segment(x, y, x0, y0, x1, y1, pw); }, mix(light, led, 0.25f));
}

// A rubber pad lit from below in its colour.
void pad(Canvas& c, float cx, float cy, float half, Rgba colour, float brightness) {
  float radius = half * 0.22f;
  // Growing the corner radius by the same 3 pixels as the sides keeps the dark gap equally wide
  // round the corners.
  c.fill(
      around(cx, cy, half + 4),
      [=](float x, float y) { return rounded_box(x, y, cx, cy, half + 3, half + 3, radius + 3); },
      rgb(5, 7, 10));
  // The face painted next is opaque and hides the middle of this glow, so what remains is the
  // light spilling past the pad's edge.
  c.glow(cx, cy, half * 0.9f, {colour.r, colour.g, colour.b, 0.35f * brightness});
  c.fill(
      around(cx, cy, half),
      [=](float x, float y) { return rounded_box(x, y, cx, cy, half, half, radius); },
      [=](float x, float y) {
        // Dividing by 1.4 half widths puts d = 1 roughly at the corners. There the lit colour's
        // weight is down to 0.45 of the brightness.
        float d = std::hypot(x - cx, y - cy) / (half * 1.4f);
        Rgba dim = rgb(28, 33, 42);
        Rgba lit = mix(mix(colour, light, 0.25f), colour, d);
        return mix(dim, lit, brightness * (1 - 0.55f * d));
      });
  // The max of one distance and the negated other cuts the second box out of the first. The inner
  // box is smaller and shifted up by 2, so the highlight is 2 pixels thick at the top, 3 at the
  // sides and 6 at the bottom.
  c.fill(
      around(cx, cy, half),
      [=](float x, float y) {
        return std::max(rounded_box(x, y, cx, cy, half, half, radius),
                        -rounded_box(x, y, cx, cy - 2, half - 3, half - 4, radius));
      },
      rgb(255, 255, 255, 0.12f));
}

// The work boxes are squares sized from hw, so a button should be at least as wide as it is high.
// The LED lies 12 pixels above the top edge, outside hw and hh, and the caller has to leave space
// for it.
void small_button(Canvas& c, float cx, float cy, float hw, float hh, Rgba led, bool on) {
  c.fill(
      around(cx, cy, hw + 4),
      [=](float x, float y) { return rounded_box(x, y, cx, cy, hw + 2, hh + 2, hh); },
      rgb(5, 7, 10));
  c.fill(
      around(cx, cy, hw),
      [=](float x, float y) { return rounded_box(x, y, cx, cy, hw, hh, hh * 0.9f); },
      [=](float, float y) {
        return mix(rgb(64, 72, 86), rgb(36, 41, 50), (y - (cy - hh)) / (2 * hh));
      });
  float lx = cx, ly = cy - hh - 12;
  if (on) c.glow(lx, ly, 7, {led.r, led.g, led.b, 0.6f});
  c.fill(
      around(lx, ly, 4), [=](float x, float y) { return circle(x, y, lx, ly, 3.5f); },
      on ? mix(led, light, 0.3f) : rgb(30, 36, 44));
}

// The maker mark: a knob drawn as a Q, its LED ring sweeping round it.
Canvas logo() {
  const int s = 1254;
  Canvas c(s, s);
  float cx = s * 0.5f, cy = s * 0.5f;
  float half = s * 0.46f, corner = s * 0.21f;
  auto badge = [=](float x, float y) { return rounded_box(x, y, cx, cy, half, half, corner); };
  // t follows the diagonal, from 0 at the top left corner of the badge's bounds to 1 at the bottom
  // right.
  c.fill({0, 0, float(s), float(s)}, badge, [=](float x, float y) {
    float t = ((x - cx) + (y - cy)) / (4 * half) + 0.5f;
    return mix(rgb(24, 52, 74), rgb(8, 12, 22), t);
  });
  // A faint light in the upper left. Filling through the badge's own distance clips it to the
  // badge.
  float gx = cx - half * 0.45f, gy = cy - half * 0.5f, gr = half * 0.55f;
  c.fill({0, 0, float(s), float(s)}, badge, [=](float x, float y) {
    float d = std::hypot(x - gx, y - gy) / gr;
    return Rgba{teal.r, teal.g, teal.b, 0.16f * std::exp(-d * d)};
  });
  // abs(d + 5) - 5 is negative for d between -10 and 0, so this paints a 10 pixel rim just inside
  // the edge. It gets stronger from the bottom left (alpha 0.15) to the top right (0.55).
  c.fill(
      {0, 0, float(s), float(s)}, [=](float x, float y) { return std::abs(badge(x, y) + 5) - 5; },
      [=](float x, float y) {
        float t = ((x - cx) - (y - cy)) / (4 * half) + 0.5f;
        return rgb(140, 200, 220, 0.15f + 0.4f * t);
      });

  float qy = cy - s * 0.01f;
  float qr = s * 0.215f, qw = s * 0.052f;
  int dots = 24;
  for (int i = 0; i < dots; ++i) {
    // Starts at twelve o'clock and goes clockwise in steps of 15 degrees; deg is the same angle
    // brought into 0 to 360, so the top reads 270.
    float a = -pi / 2 + 2 * pi * i / dots;
    float deg = std::fmod(a * 180 / pi + 360, 360);
    // Drops the dots at 30, 45 and 60 degrees, which leaves 21.
    if (std::abs(deg - 45) < 24) continue;  // room for the tail
    float r = s * 0.335f;
    float x = cx + r * std::cos(a), y = qy + r * std::sin(a);
    // Lights the eight dots from 270 degrees through 0 to 15, ending just before the tail.
    bool lit = deg < 45 || deg > 260;
    Rgba dot = lit ? mix(teal, light, 0.2f) : rgb(52, 78, 96);
    if (lit) c.glow(x, y, s * 0.03f, {teal.r, teal.g, teal.b, 0.45f});
    c.fill(
        around(x, y, s * 0.02f),
        [=](float px, float py) { return circle(px, py, x, y, s * 0.0165f); }, dot);
  }
  c.fill(
      around(cx, qy, qr + qw + 4), [=](float x, float y) { return ring(x, y, cx, qy, qr, qw); },
      [=](float, float y) {
        return mix(rgb(250, 252, 255), rgb(196, 210, 226), (y - (qy - qr)) / (2 * qr));
      });
  // Equal offsets in x and y send the tail off at 45 degrees. It begins within the ring's band, at
  // about 0.78 qr from the centre, and ends at about 1.87 qr, crossing the circle of dots where
  // the gap was left.
  float tx0 = cx + qr * 0.55f, ty0 = qy + qr * 0.55f;
  float tx1 = cx + qr * 1.32f, ty1 = qy + qr * 1.32f;
  c.glow((tx0 + tx1) / 2, (ty0 + ty1) / 2, s * 0.07f, {teal.r, teal.g, teal.b, 0.3f});
  c.fill(
      {tx0 - qw * 2, ty0 - qw * 2, tx1 + qw * 2, ty1 + qw * 2},
      [=](float x, float y) { return segment(x, y, tx0, ty0, tx1, ty1, qw * 0.95f); }, teal);
  // These are y positions. They are written relative to cy, and subtracting cy - qy below moves
  // them to the ring's centre, so the pointer spans 0.62 to 0.2 of qr above qy.
  float px0 = cy - qr * 0.62f, px1 = cy - qr * 0.2f;
  c.fill(
      {cx - qw, qy - qr, cx + qw, qy},
      [=](float x, float y) {
        return segment(x, y, cx, px0 - (cy - qy), cx, px1 - (cy - qy), qw * 0.42f);
      },
      teal);
  return c;
}

// Torlu and mTorlu: one big rotary knob in a round base with a 24-LED ring.
Canvas torlu() {
  // The centre is slightly above the middle to make room for the shadow, which is dropped by 30
  // pixels and fades out at about y = 934 of 960.
  const int s = 960;
  Canvas c(s, s);
  float cx = s * 0.5f, cy = s * 0.48f;
  float base = s * 0.42f;
  c.fill(
      around(cx, cy + 30, base + 80),
      [=](float x, float y) { return circle(x, y, cx, cy + 30, base); }, rgb(0, 0, 0, 0.55f), 40);
  c.fill(
      around(cx, cy, base), [=](float x, float y) { return circle(x, y, cx, cy, base); },
      [=](float x, float y) {
        float t = std::hypot(x - (cx - base * 0.4f), y - (cy - base * 0.5f)) / (base * 1.9f);
        return mix(rgb(52, 61, 76), rgb(14, 18, 25), t);
      });
  // A half width of 1.5 around base - 1.5 keeps the 3 pixel rim wholly inside the base.
  c.fill(
      around(cx, cy, base), [=](float x, float y) { return ring(x, y, cx, cy, base - 1.5f, 1.5f); },
      rgb(120, 136, 158, 0.55f));
  c.fill(
      around(cx, cy, base - 14), [=](float x, float y) { return circle(x, y, cx, cy, base - 14); },
      [=](float, float y) {
        float t = (y - (cy - base)) / (2 * base);
        return mix(rgb(24, 29, 38), rgb(13, 16, 22), t);
      });
  knob(c, cx, cy, base * 0.66f, teal, 24, 0.7f, pi * 0.5f + pi / 6 + (pi * 5 / 3) * 0.7f);
  return c;
}

// Brenvolix: a MIDI controller with four knobs over two rows of pads.
Canvas brenvolix() {
  const int s = 960;
  Canvas c(s, s);
  float cx = s * 0.5f, cy = s * 0.5f;
  float hw = 430, hh = 300;
  body(c, cx, cy, hw, hh, 54);
  // Both tables are indexed by row * 4 + col, so the first four entries are the upper row.
  const Rgba pads[8] = {teal, teal, sky, violet, amber, teal, coral, sky};
  const float lit[8] = {1.0f, 0.35f, 0.9f, 0.3f, 0.85f, 1.0f, 0.3f, 0.6f};
  for (int i = 0; i < 4; ++i) {
    // Knobs and pads share these columns. The last is at 118 + 3 * 208 = 742 of the 860 pixel
    // width, leaving the same 118 on the right.
    float x = cx - hw + 118 + i * 208;
    knob(c, x, cy - 150, 52, teal, 15, 0.25f + 0.2f * i,
         pi * 0.5f + pi / 6 + (pi * 5 / 3) * (0.25f + 0.2f * i));
  }
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 4; ++col) {
      int i = row * 4 + col;
      pad(c, cx - hw + 118 + col * 208, cy + 42 + row * 168, 70, pads[i], lit[i]);
    }
  }
  return c;
}

// Hesto: a square grid of sixteen pads with a single knob.
Canvas hesto() {
  const int s = 960;
  Canvas c(s, s);
  float cx = s * 0.5f, cy = s * 0.5f;
  float half = 390;
  body(c, cx, cy, half, half, 60);
  const Rgba colours[4] = {coral, amber, teal, sky};
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      float x = cx - half + 142 + col * 166;
      float y = cy - half + 226 + row * 150;
      // The remainders run 0, 2, 4, 1, 3, giving brightnesses 0.2, 0.6, 1.0, 0.4 and 0.8. A cycle
      // of five over rows of four shifts the pattern from row to row, and the picture comes out
      // the same on every run.
      float brightness = ((row * 4 + col) * 7 % 5) / 4.0f * 0.8f + 0.2f;
      // col / 6 reaches at most 0.5, so a row drifts halfway to the next row's colour; the last
      // row wraps round to the first colour.
      pad(c, x, y, 58, mix(colours[row], colours[(row + 1) % 4], col / 6.0f), brightness);
    }
  }
  knob(c, cx + half - 110, cy - half + 92, 34, amber, 11, 0.6f,
       pi * 0.5f + pi / 6 + (pi * 5 / 3) * 0.6f);
  for (int i = 0; i < 3; ++i)
    small_button(c, cx - half + 120 + i * 110, cy - half + 100, 34, 14, teal, i == 0);
  return c;
}

// ORVY: a wide controller with three large LED-ring knobs and a row of buttons.
Canvas orvy() {
  const int s = 960;
  Canvas c(s, s);
  float cx = s * 0.5f, cy = s * 0.5f;
  float hw = 440, hh = 230;
  body(c, cx, cy, hw, hh, 70);
  const Rgba leds[3] = {teal, violet, amber};
  const float lit[3] = {0.8f, 0.45f, 0.6f};
  for (int i = 0; i < 3; ++i) {
    float x = cx - 290 + i * 290;
    // The same share drives the LEDs and the pointer, so the two agree. Of 19 LEDs, 15, 9 and 11
    // are lit.
    knob(c, x, cy - 40, 84, leds[i], 19, lit[i], pi * 0.5f + pi / 6 + (pi * 5 / 3) * lit[i]);
  }
  // The buttons go in pairs, one LED colour per pair, with the first of the two switched on.
  for (int i = 0; i < 6; ++i)
    small_button(c, cx - 325 + i * 130, cy + 160, 40, 15, leds[i / 2], i % 2 == 0);
  return c;
}

// Expects the target directory to exist, since stb opens the file but creates no directories. The
// last argument to stb is the row stride in bytes.
bool save(const Canvas& c, const std::string& path) {
  auto bytes = c.bytes();
  if (!stbi_write_png(path.c_str(), c.w, c.h, 4, bytes.data(), c.w * 4)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "assets";
  bool ok = save(logo(), dir + "/quendrel-logo.png");
  // save() stands before && ok so that it still runs after an earlier failure; the other way
  // round, one bad write would skip the remaining pictures.
  ok = save(torlu(), dir + "/torlu-mtorlu-representation.png") && ok;
  ok = save(brenvolix(), dir + "/brenvolix-representation.png") && ok;
  ok = save(hesto(), dir + "/hesto-representation.png") && ok;
  ok = save(orvy(), dir + "/orvy-representation.png") && ok;
  return ok ? 0 : 1;
}
