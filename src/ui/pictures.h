// The pictures carried inside the executable: which model gets which product
// picture, the picture made into a texture once per session, and the maker
// logo. Each is uploaded at the largest size it is drawn at.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "ui/image.h"
#include "ui/textures.h"
#include "ui/window/host.h"

namespace vexa {

// The device picture panel draws a picture inside this many points.
inline constexpr ImageSize PICTURE_BOUND{200, 170};
// The sidebar draws the logo this many points square.
inline constexpr int LOGO_SIZE = 66;

// The picture name (also the texture name and, with ".png", the embedded
// file) for a device, or none for a model without a picture.
std::optional<std::string_view> choose_picture(const DeviceIdentity& identity);

// Lower-cased ASCII with "_", "-" and spaces removed, as model names compare.
std::string normalise_model_name(std::string_view text);

// The embedded picture decoded and fitted inside PICTURE_BOUND (Lanczos, 3
// lobes). A picture that does not decode stops the program: it is part of
// the build.
RgbaImage load_picture(std::string_view name);

// The picture as a texture through the current UI resources; empty when no
// texture host is bound (nothing is decoded then).
Texture picture_texture(std::string_view name);

// Decodes the embedded maker logo once, on a thread of its own, and scales it
// to LOGO_SIZE for logo_texture; then hands `also` the decoded picture (or the
// decoder's error) on that thread. The window start calls this before opening
// the window, so the App finds the logo made.
void prepare_logo(std::function<void(const Result<RgbaImage>& decoded)> also = {});

// The logo as the texture "quendrel-logo": what prepare_logo made, or made
// here. Empty without a texture host (the logo is still decoded). A logo that
// does not decode stops the program: it is part of the build.
Texture logo_texture(TextureHost* host);

}  // namespace vexa
