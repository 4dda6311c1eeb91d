/*
 * Computes the wall's pixels on the CPU: holes go into a one-byte mask, which is blurred for the
 * frosted variant and then darkens a wall colour mixed from two soft gradients. prepare_backdrops
 * can start both variants on threads ahead of time and leaves their futures in one shared record.
 * backdrop_texture looks in the cache first, then takes a matching future, and otherwise generates
 * on the calling thread before it uploads and caches the result. The shared record has no lock, so
 * only the UI thread may touch it, while the generator works on its own buffers and may run
 * anywhere.
 */
#include "ui/backdrop.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>

#include "base/thread.h"

namespace vexa {

namespace {

// No screen is this large; bounds the work and memory for absurd sizes.
constexpr float MAX_POINTS = 16384.0f;

float hash(std::uint32_t v) {
  v *= 0x27D4EB2Du;
  v ^= v >> 15;
  v *= 0x165667B1u;
  v ^= v >> 13;
  return static_cast<float>(v) * (1.0f / 4294967296.0f);
}

std::uint32_t row_term(std::uint32_t j) { return j * 0x85EBCA6Bu + 0x4C9686FDu; }

float lattice(std::uint32_t a, std::uint32_t b, std::uint32_t seed_term) {
  return hash(a ^ seed_term ^ row_term(b));
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so neighbouring noise cells
// meet without a crease.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

float octave(float x, float y, float frequency, std::uint32_t seed_term) {
  const float X = x * frequency;
  const float Y = y * frequency;
  // Floor, not truncation, keeps the fraction between 0 and 1 for negative input: -0.25 lies in
  // cell -1 with fraction 0.75.
  const std::int32_t i = saturate_i32(std::floor(X));
  const std::int32_t j = saturate_i32(std::floor(Y));
  const auto ui = static_cast<std::uint32_t>(i);
  const auto uj = static_cast<std::uint32_t>(j);
  const float su = smooth(X - static_cast<float>(i));
  const float sv = smooth(Y - static_cast<float>(j));
  const float top =
      lattice(ui + 1, uj + 1, seed_term) * su + lattice(ui, uj + 1, seed_term) * (1 - su);
  const float bottom = lattice(ui + 1, uj, seed_term) * su + lattice(ui, uj, seed_term) * (1 - su);
  return top * sv + bottom * (1 - sv);
}

// Clamp without branches; NaN becomes `lo` (0 wherever it is used).
inline float clampf(float v, float lo, float hi) {
  const float t = v > lo ? v : lo;
  return t < hi ? t : hi;
}

float bounded(float points) { return points > MAX_POINTS ? MAX_POINTS : points; }

// Integer part of a value clamped to [0, 255]; NaN gives 0.
inline std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(clampf(v, 0.0f, 255.0f)); }

// Applies the same limit as generate_backdrop, so backdrop_texture compares a cached texture with
// the size that would really be made: 20000 points count as 16384 and give 8192 texels.
int texels(float points) { return backdrop_extent(bounded(points)); }

// Plain assignment into the mask is enough: a radius is at most 7.6 points and a texel at most 2,
// so the boxes of two holes 20 points apart never meet. A larger radius or a closer grid would let
// one box erase its neighbour's edge.
void draw_holes(std::vector<std::uint8_t>& mask, float w, float h, int W, int H) {
  const float sx = w / static_cast<float>(W);
  const float sy = h / static_cast<float>(H);
  // A screen without area shows no holes (and divides by nothing below).
  if (!(sx > 0) || !(sy > 0)) return;
  const std::int32_t rows = saturate_i32(std::ceil(h / 20.0f));
  const std::int32_t cols = saturate_i32(std::ceil(w / 20.0f));
  if (rows < 0 || cols < 0) return;
  for (std::int32_t G = 0; G <= rows; ++G) {
    const std::uint32_t M = row_term(static_cast<std::uint32_t>(G));
    for (std::int32_t K = 0; K <= cols; ++K) {
      const auto uk = static_cast<std::uint32_t>(K);
      const float h1 = hash(uk ^ M ^ 0x9017BBFFu);
      const float h2 = hash(uk ^ M ^ 0x14F0F1E1u);
      // Folds h1 into a triangle, then pushes it towards 0 or 1: h1 = 0.125 gives O = 0.25 and P
      // of about 0.095, while h1 = 0.25 gives P = 0.5. Small and large holes thus outnumber
      // middling ones.
      const float O = 1.0f - std::fabs(2.0f * h1 - 1.0f);
      const float P = O < 0.5f ? 0.5f * std::pow(2.0f * O, 2.4f)
                               : 1.0f - 0.5f * std::pow(2.0f * (1.0f - O), 2.4f);
      const float fk = static_cast<float>(K);
      const float fg = static_cast<float>(G);
      const float S =
          0.45f * P + 0.55f * (0.6f * h2 + 0.4f * value_noise(956075, fk / 48, fg / 48));
      const float Z = 7.1f * S + 0.5f;
      const float cx = 20.0f * fk;
      const float cy = 20.0f * fg;

      const std::int32_t c0 = std::max(saturate_i32(std::floor((cx - Z) / sx)), 0);
      const std::int32_t c1 = std::min(saturate_i32(std::ceil((cx + Z) / sx)), W);
      const std::int32_t r0 = std::max(saturate_i32(std::floor((cy - Z) / sy)), 0);
      const std::int32_t r1 = std::min(saturate_i32(std::ceil((cy + Z) / sy)), H);
      if (r0 >= r1) continue;

      const float n = value_noise(956688, fk / 20 + 77.3f + 0.5f * std::sin(0.07f * fg),
                                  fg / 20 + 41.9f + 0.5f * std::cos(0.06f * fk));
      const float t = clampf((n - 0.06f) / 0.78f, 0, 1);
      const float s = t * t * (3 - 2 * t);
      // Larger holes are darker, and the slow noise fades whole patches. With S and s both 1 this
      // is 102 * 0.39, cut to 39 of 255; with both 0 it is 2.
      const float alpha = static_cast<float>(
          saturate_u8(clampf(255.0f * 0.4f * (0.29f * S + 0.1f) * (1 - 0.77f * (1 - s)), 0, 255)));
      if (c0 >= c1) continue;

      for (std::int32_t r = r0; r < r1; ++r) {
        const float py = (static_cast<float>(r) + 0.5f) * sy - cy;
        for (std::int32_t c = c0; c < c1; ++c) {
          const float px = (static_cast<float>(c) + 0.5f) * sx - cx;
          const float d = std::sqrt(px * px + py * py);
          // A soft edge one texel wide: a texel centred exactly on the rim is half covered, and
          // one half a texel further in is fully covered.
          const float cover = clampf((Z - d) / sx + 0.5f, 0, 1);
          mask[static_cast<std::size_t>(r) * W + c] = saturate_u8(clampf(cover * alpha, 0, 255));
        }
      }
    }
  }
}

// Separable Gaussian, edges clamped.
__attribute__((optimize("tree-vectorize"))) void blur(std::vector<std::uint8_t>& mask, int W, int H,
                                                      float sigma) {
  // Sigma must be above zero. 2.2 gives radius 7 and so 15 weights, which are then scaled to sum
  // to 1 so that even areas keep their value.
  const int radius = static_cast<int>(std::ceil(3.0f * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  float sum = 0;
  for (int k = -radius; k <= radius; ++k) {
    kernel[k + radius] = std::exp(-static_cast<float>(k * k) / (2 * sigma * sigma));
    sum += kernel[k + radius];
  }
  for (auto& k : kernel) k /= sum;

  const std::size_t n = mask.size();
  std::vector<float> line(static_cast<std::size_t>(std::max(W, H) + 2 * radius));
  std::vector<float> pass(n);
  for (int r = 0; r < H; ++r) {
    const std::uint8_t* row = &mask[static_cast<std::size_t>(r) * W];
    for (int i = 0; i < W + 2 * radius; ++i) line[i] = row[std::clamp(i - radius, 0, W - 1)];
    float* out = &pass[static_cast<std::size_t>(r) * W];
    for (int c = 0; c < W; ++c) {
      float acc = 0;
      for (int k = 0; k <= 2 * radius; ++k) acc += kernel[k] * line[c + k];
      out[c] = acc;
    }
  }
  std::vector<float> acc(static_cast<std::size_t>(W));
  for (int r = 0; r < H; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    // Adds whole weighted rows instead of walking down columns, which reads memory in order.
    // Overwriting the mask row by row is fine because this pass reads only from the finished
    // horizontal pass.
    for (int k = 0; k <= 2 * radius; ++k) {
      const float* src = &pass[static_cast<std::size_t>(std::clamp(r + k - radius, 0, H - 1)) * W];
      const float weight = kernel[k];
      for (int c = 0; c < W; ++c) acc[c] += weight * src[c];
    }
    std::uint8_t* out = &mask[static_cast<std::size_t>(r) * W];
    for (int c = 0; c < W; ++c) out[c] = to_byte(acc[c] + 0.5f);
  }
}

// The wall's colour with the holes darkening it. Hot: one pass over every
// texel, so the loops are kept simple enough to vectorise.
__attribute__((optimize("tree-vectorize"))) void paint_wall(std::vector<std::uint8_t>& rgba,
                                                            const std::vector<std::uint8_t>& mask,
                                                            int W, int H) {
  // The light and shade terms split into a row part and a column part.
  std::vector<float> light_x(W), shade_x(W), light_y(H), shade_y(H);
  for (int c = 0; c < W; ++c) {
    const float nx = (static_cast<float>(c) + 0.5f) / static_cast<float>(W);
    const float lb = (nx - 0.14f) / 1.2f, sb = nx - 0.88f;
    light_x[c] = lb * lb;
    shade_x[c] = sb * sb;
  }
  for (int r = 0; r < H; ++r) {
    const float ny = (static_cast<float>(r) + 0.5f) / static_cast<float>(H);
    const float la = (ny - 0.04f) / 0.9f, sa = (ny - 0.98f) / 0.8f;
    light_y[r] = la * la;
    shade_y[r] = sa * sa;
  }
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const float a = clampf(1 - std::sqrt(light_y[r] + light_x[c]) / 0.58f, 0, 1);
      const float b = clampf(1 - std::sqrt(shade_y[r] + shade_x[c]) / 0.62f, 0, 1);
      // Mixes three colours: plain wall (6, 16, 51), shade (2, 6, 23) towards the lower right and
      // light (15, 69, 83) towards the upper left. Where a is 1 the light hides the shade
      // completely.
      const float channels[3] = {15 * a + (2 * b + 6 * (1 - b)) * (1 - a),
                                 69 * a + (6 * b + 16 * (1 - b)) * (1 - a),
                                 83 * a + (23 * b + 51 * (1 - b)) * (1 - a)};
      const std::size_t i = static_cast<std::size_t>(r) * W + c;
      const float keep = 1.0f - static_cast<float>(mask[i]) / 255.0f;
      std::uint8_t* px = &rgba[i * 4];
      // The colour is cut to a whole byte before the hole darkens it, and cut again after: 51.9
      // becomes 51, and under a mask of 39 it ends as 43. Merging the two steps would change
      // pixels.
      for (int k = 0; k < 3; ++k) px[k] = to_byte(static_cast<float>(to_byte(channels[k])) * keep);
      px[3] = 255;
    }
  }
}

// Pixels made on other threads ahead of the first frame, for one screen
// size. UI thread only.
struct Prepared {
  float width = -1;
  float height = -1;
  std::future<BackdropPixels> sharp;
  std::future<BackdropPixels> frosted;
  int first_frame = -1;  // the toolkit frame that took the first of them
};

Prepared& prepared() {
  static Prepared backdrops;
  return backdrops;
}

// The future comes from a promise, not std::async, so dropping it does not wait for the thread;
// the thread finishes and its pixels are discarded.
std::future<BackdropPixels> generate_elsewhere(float w, float h, bool frosted) {
  std::promise<BackdropPixels> made;
  std::future<BackdropPixels> pixels = made.get_future();
  spawn_detached([made = std::move(made), w, h, frosted]() mutable {
    made.set_value(generate_backdrop(w, h, frosted));
  });
  return pixels;
}

// The prepared pixels when they are for this size; a stale one is dropped.
BackdropPixels backdrop_pixels(float w, float h, bool frosted) {
  Prepared& ahead = prepared();
  std::future<BackdropPixels>& pixels = frosted ? ahead.frosted : ahead.sharp;
  if (pixels.valid() && ahead.width == w && ahead.height == h) {
    // Remembers the frame for drop_unclaimed. The get() below blocks until the thread is done and
    // leaves the future invalid, so each prepared result is used once.
    if (ahead.first_frame < 0) ahead.first_frame = ImGui::GetFrameCount();
    return pixels.get();
  }
  pixels = {};
  return generate_backdrop(w, h, frosted);
}

// What the first frame did not take (a page without cards has no frosted
// glass) is not kept for later.
void drop_unclaimed() {
  Prepared& ahead = prepared();
  // Does nothing before the first take or during that same frame, so both variants can still be
  // claimed in it. The next frame's first call drops the rest.
  if (ahead.first_frame < 0 || ImGui::GetFrameCount() == ahead.first_frame) return;
  ahead.sharp = {};
  ahead.frosted = {};
  ahead.first_frame = -1;
}

}  // namespace

std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  // Converting an out-of-range value to an integer is undefined, so the limits are tested first. A
  // double holds both limits exactly, which a float could not do for the upper one.
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint8_t saturate_u8(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 255) return 255;
  return static_cast<std::uint8_t>(value);
}

float value_noise(std::uint32_t seed, float x, float y) {
  // Each octave gets its own seed term, so the three patterns differ. Their weights sum to 1,
  // which keeps the total within the range of a single octave.
  const std::uint32_t base = seed * 0xC2B2AE35u;
  return 0.62f * octave(x, y, 1.0f, base + 0xC2B2AE35u) +
         0.26f * octave(x, y, 2.1f, base + 0x159571A8u) +
         0.12f * octave(x, y, 4.7f, base + 0xA5C586E6u);
}

int backdrop_extent(float points) { return std::max(saturate_i32(std::ceil(points * 0.5f)), 1); }

BackdropPixels generate_backdrop(float w, float h, bool frosted) {
  w = bounded(w);
  h = bounded(h);
  BackdropPixels out;
  const int W = texels(w);
  const int H = texels(h);
  out.width = W;
  out.height = H;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(W) * H, 0);
  draw_holes(mask, w, h, W, H);
  if (frosted) blur(mask, W, H, 2.2f);

  out.rgba.resize(static_cast<std::size_t>(W) * H * 4);
  paint_wall(out.rgba, mask, W, H);
  return out;
}

Rect screen_rect() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  return {viewport->Pos,
          ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y)};
}

Texture backdrop_texture(const Rect& screen, bool frosted) {
  UiResources* resources = current_ui_resources();
  if (!resources || !resources->host) return {};
  drop_unclaimed();
  const char* name = frosted ? "frosted-room" : "sharp-room";
  const ImGuiID id = ImHashStr(name);
  const float w = screen.width();
  const float h = screen.height();
  // Sizes are compared in texels, so 1001 and 1002 points share one 501-texel texture. Each
  // variant has one fixed id, so a new size replaces the old entry instead of adding one.
  if (Texture cached = resources->cache.find(id);
      cached && cached.size().x == static_cast<float>(texels(w)) &&
      cached.size().y == static_cast<float>(texels(h)))
    return cached;
  BackdropPixels pixels = backdrop_pixels(w, h, frosted);
  RgbaImage image{pixels.width, pixels.height, std::move(pixels.rgba)};
  Texture texture(*resources->host, image, TextureFilter::Linear);
  resources->cache.store(id, texture);  // the old one goes with its last handle
  return texture;
}

void prepare_backdrops(float width, float height) {
  Prepared& ahead = prepared();
  // The size is later compared exactly as floats, so it must be the very size the first screen
  // rectangle will have; otherwise the prepared pixels are dropped and made again on the UI
  // thread.
  ahead.width = width;
  ahead.height = height;
  ahead.sharp = generate_elsewhere(width, height, false);
  ahead.frosted = generate_elsewhere(width, height, true);
}

}  // namespace vexa
