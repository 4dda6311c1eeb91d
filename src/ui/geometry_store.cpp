/*
 * Turns the window's geometry into a small JSON object and back. `open` decides once whether there
 * is a file: the path stays empty when there is not, and then `load` yields nothing and `save`
 * returns without writing. Reading goes through `parse_geometry`, which accepts the text as a
 * whole or not at all, so a caller never gets a half-filled geometry.
 */
#include "ui/geometry_store.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"

namespace vexa {
namespace {

constexpr std::size_t kMaxFileSize = 4096;
constexpr int kMaxSide = 32768;
constexpr int kMaxOffset = 1 << 20;

// The name becomes one component of a path, so separators are refused, and the ban on a leading
// dot covers ".." as well.
bool plain_folder_name(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string format_geometry(const WindowGeometry& g) {
  nlohmann::json j = {{"x", g.x},
                      {"y", g.y},
                      {"width", g.width},
                      {"height", g.height},
                      {"maximized", g.maximized},
                      {"fullscreen", g.fullscreen}};
  return j.dump(2) + "\n";
}

std::optional<WindowGeometry> parse_geometry(std::string_view text, SizeLimits limits) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto integer = [&](const char* key, int lo, int hi) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // Read wide so that a number such as 5000000000 fails the range test instead of being cut to
    // fit an `int` first.
    auto v = it->get<long long>();
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    // A missing flag counts as false, but one of another type, such as 1, refuses the whole text.
    if (it == j.end()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto x = integer("x", -kMaxOffset, kMaxOffset), y = integer("y", -kMaxOffset, kMaxOffset);
  // With a `min_width` of 800, a stored width of 300 is raised to 800 below, while 0 is refused.
  auto w = integer("width", 1, kMaxSide), h = integer("height", 1, kMaxSide);
  auto maximized = flag("maximized"), fullscreen = flag("fullscreen");
  if (!x || !y || !w || !h || !maximized || !fullscreen) return std::nullopt;
  // A window manager that let the window shrink below its minimum (fluxbox
  // does) had it stored so; the place and state still hold.
  return WindowGeometry{
      *x,         *y,         std::max(*w, limits.min_width), std::max(*h, limits.min_height),
      *maximized, *fullscreen};
}

GeometryStore GeometryStore::open(std::string_view application_id, bool preview, const char* home) {
  GeometryStore store;
  if (preview || !home || !*home || !plain_folder_name(application_id)) return store;
  std::filesystem::path base(home);
  // A relative path would change its meaning with the working directory.
  if (!base.is_absolute()) return store;
  store.file_ = base / ".local" / "share" / std::string(application_id) / "window.json";
  return store;
}

std::optional<WindowGeometry> GeometryStore::load(SizeLimits limits) const {
  if (!enabled()) return std::nullopt;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed is asked for, so a file of 4097 bytes or more shows itself by `got`
  // without being read whole.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxFileSize) return std::nullopt;
  text.resize(got);
  return parse_geometry(text, limits);
}

Status GeometryStore::save(const WindowGeometry& geometry) const {
  if (!enabled()) return {};
  const std::string text = format_geometry(geometry);
  return write_file_atomically(
      file_, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace vexa
