// A tiny signed-distance painter for the bundled pictures: every shape is a
// distance function, so edges are anti-aliased analytically at any size.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace paint {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;  // unpremultiplied, 0..1
};

// Channels are given as 0 to 255, but alpha as 0 to 1.
inline Rgba rgb(int r, int g, int b, float a = 1.0f) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a};
}

// Clamping t lets callers pass gradients that run past their ends. Alpha is interpolated too.
inline Rgba mix(Rgba x, Rgba y, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

// Leaves alpha alone and does not clamp; bytes() limits the range at the end.
inline Rgba scaled(Rgba c, float k) { return {c.r * k, c.g * k, c.b * k, c.a}; }

// Needs e0 and e1 to differ, as it divides by their distance.
inline float smoothstep(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Distance functions, negative inside.
inline float circle(float x, float y, float cx, float cy, float r) {
  return std::hypot(x - cx, y - cy) - r;
}

// q is measured from the centre of the corner arc. Outside it the distance is to that arc, inside
// it to the nearest side. With hw = hh = 10 and r = 2, the centre gives -8 - 2 = -10 and the
// middle of a side 2 - 2 = 0. r should not exceed the smaller half extent.
inline float rounded_box(float x, float y, float cx, float cy, float hw, float hh, float r) {
  float qx = std::abs(x - cx) - hw + r;
  float qy = std::abs(y - cy) - hh + r;
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - r;
}

// h is the nearest point's position along the line; clamping it to 0..1 gives the round ends. The
// two end points must differ, or the division is 0 / 0.
inline float segment(float x, float y, float ax, float ay, float bx, float by, float r) {
  float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  float h = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(px - dx * h, py - dy * h) - r;
}

inline float ring(float x, float y, float cx, float cy, float r, float half_width) {
  return std::abs(circle(x, y, cx, cy, r)) - half_width;
}

struct Box {
  float x0, y0, x1, y1;
};

// Holds four floats per pixel, row by row, starting fully transparent. Shapes are laid over what
// is already there, so the order of calls is the stacking order, and bytes() converts the result
// for saving.
class Canvas {
 public:
  Canvas(int width, int height)
      : w(width), h(height), px(static_cast<size_t>(width) * height * 4, 0.0f) {}

  // Paints colour(x, y) wherever distance(x, y) < 0, with a one-pixel soft edge
  // (or a wider one for shadows); box limits the work to the shape's bounds.
  void fill(Box box, const std::function<float(float, float)>& distance,
            const std::function<Rgba(float, float)>& colour, float softness = 1.0f) {
    // Clamping to the canvas lets shapes hang over its edge; the two extra pixels keep the soft
    // edge from being cut off.
    int x0 = std::max(0, static_cast<int>(std::floor(box.x0)) - 2);
    int y0 = std::max(0, static_cast<int>(std::floor(box.y0)) - 2);
    int x1 = std::min(w, static_cast<int>(std::ceil(box.x1)) + 2);
    int y1 = std::min(h, static_cast<int>(std::ceil(box.y1)) + 2);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        float fx = x + 0.5f, fy = y + 0.5f;
        float d = distance(fx, fy);
        // The edge itself gets half cover. A hard shape goes from full to none between d = -0.5
        // and 0.5, a soft one between -softness and softness, so its box must include that outer
        // fade.
        float cover = softness <= 1.0f ? std::clamp(0.5f - d, 0.0f, 1.0f)
                                       : 1.0f - smoothstep(-softness, softness, d);
        if (cover <= 0.0f) continue;
        blend(x, y, colour(fx, fy), cover);
      }
    }
  }

  void fill(Box box, const std::function<float(float, float)>& distance, Rgba colour,
            float softness = 1.0f) {
    fill(
        box, distance, [colour](float, float) { return colour; }, softness);
  }

  // A round glow whose alpha falls off like a Gaussian.
  void glow(float cx, float cy, float radius, Rgba colour) {
    // At 2.5 radii the falloff is exp(-6.25), about 0.002, so the cut-off does not show.
    Box box{cx - radius * 2.5f, cy - radius * 2.5f, cx + radius * 2.5f, cy + radius * 2.5f};
    fill(
        box, [&](float x, float y) { return circle(x, y, cx, cy, radius * 2.5f); },
        [&](float x, float y) {
          float d = std::hypot(x - cx, y - cy) / radius;
          Rgba c = colour;
          c.a *= std::exp(-d * d);
          return c;
        });
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out(px.size());
    for (size_t i = 0; i < px.size(); i += 4) {
      float a = px[i + 3];
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication, since PNG stores straight alpha. Untouched pixels have a =
        // 0 and become transparent black instead of dividing by zero.
        float v = a > 0 ? px[i + c] / a : 0.0f;
        out[i + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
      }
      out[i + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
    }
    return out;
  }

  int w, h;

 private:
  // Source-over blending: half-covering white on an empty pixel stores 0.5 in all four channels,
  // which bytes() turns back into 255 with alpha 128. The caller must keep x and y inside the
  // canvas.
  void blend(int x, int y, Rgba c, float cover) {
    float a = std::clamp(c.a * cover, 0.0f, 1.0f);
    float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    p[0] = c.r * a + p[0] * (1 - a);
    p[1] = c.g * a + p[1] * (1 - a);
    p[2] = c.b * a + p[2] * (1 - a);
    p[3] = a + p[3] * (1 - a);
  }

  std::vector<float> px;  // premultiplied while painting
};

}  // namespace paint
