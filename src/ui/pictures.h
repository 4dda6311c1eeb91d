// The product pictures carried inside the executable: which model gets which
// picture, and the picture made into a texture once per session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "ui/image.h"
#include "ui/textures.h"
#include "ui/window/host.h"

namespace vexa {

inline constexpr int PICTURE_BOUND = 480;

// The picture name (also the texture name and, with ".png", the embedded
// file) for a device, or none for a model without a picture.
std::optional<std::string_view> choose_picture(const DeviceIdentity& identity);

// Lower-cased ASCII with "_", "-" and spaces removed, as model names compare.
std::string normalise_model_name(std::string_view text);

// The embedded picture decoded and fitted inside 480 × 480 (Lanczos, 3 lobes).
// A picture that does not decode stops the program: it is part of the build.
RgbaImage load_picture(std::string_view name);

// The picture as a texture through the current UI resources; empty when no
// texture host is bound (nothing is decoded then).
Texture picture_texture(std::string_view name);

}  // namespace vexa
