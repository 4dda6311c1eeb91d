// The window's position, size and maximized state, kept between runs in the
// user's application-support folder under the application identifier. The
// file is outside input: it is checked on load and ignored when it is wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexa {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

struct SizeLimits {
  int min_width = 1;
  int min_height = 1;
};

// The stored text of a geometry, and its checked reading (absent when the
// text is not a plausible geometry; a size below the limits is raised to them).
std::string format_geometry(const WindowGeometry& geometry);
std::optional<WindowGeometry> parse_geometry(std::string_view text, SizeLimits limits);

class GeometryStore {
 public:
  // The store of `application_id` under `home`/.local/share. A preview run,
  // a missing or relative home folder, or an identifier that is not a plain
  // folder name give a store that keeps nothing.
  static GeometryStore open(std::string_view application_id, bool preview, const char* home);

  [[nodiscard]] bool enabled() const { return !file_.empty(); }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  [[nodiscard]] std::optional<WindowGeometry> load(SizeLimits limits) const;
  // Replaces the file atomically (a reader sees the old or the new one).
  Status save(const WindowGeometry& geometry) const;

 private:
  std::filesystem::path file_;
};

}  // namespace vexa
