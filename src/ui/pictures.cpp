/*
 * Matches a device to a bundled picture by its family or product name, decodes and shrinks that
 * picture, and wraps it in a texture. The maker logo takes a second path: prepare_logo decodes it
 * on a detached thread and passes the scaled result through one shared future, and logo_texture
 * collects it or makes the logo itself when there is nothing to collect. An asset that fails to
 * decode ends the program, on either path, once its pixels are asked for.
 */
#include "ui/pictures.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/embedded.h"
#include "base/thread.h"

namespace vexa {

namespace {

// Where the window start's logo is made; UI thread only.
std::future<Result<RgbaImage>>& prepared_logo() {
  // Built on first use and then kept for the whole run. A default future is not valid, which both
  // users read as "nothing prepared".
  static std::future<Result<RgbaImage>> logo;
  return logo;
}

Result<RgbaImage> decode_logo() { return decode_image(embedded_file("quendrel-logo.png")); }

Result<RgbaImage> sidebar_logo(const Result<RgbaImage>& decoded) {
  if (!decoded) return fail(decoded.error());
  ImageSize fitted = fit_within({decoded->width, decoded->height}, {LOGO_SIZE, LOGO_SIZE});
  return resize_lanczos3(*decoded, fitted.width, fitted.height);
}

}  // namespace

std::string normalise_model_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::string_view> choose_picture(const DeviceIdentity& identity) {
  std::string fam = normalise_model_name(identity.family);
  std::string_view product = identity.product;
  // Without a dot, find gives npos and the whole name is kept. "mTorlu · X" is cut to "mTorlu ",
  // and normalising drops the trailing space.
  product = product.substr(0, product.find("·"));
  std::string prod = normalise_model_name(product);
  auto any = [](const std::string& v, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (v == n) return true;
    }
    return false;
  };
  if (any(fam, {"brenvolix", "legacy920a"}) || prod == "brenvolix")
    return "brenvolix-representation";
  if (any(fam, {"torlu", "mtorlu", "mtorluhr", "legacy9209", "legacy920b"}) ||
      any(prod, {"mtorluhr", "mtorlu", "torlu"})) {
    return "torlu-mtorlu-representation";
  }
  if (any(fam, {"hesto", "legacy920d"}) || prod == "hesto") return "hesto-representation";
  if (any(fam, {"orvy", "legacy920c"}) || prod == "orvy") return "orvy-representation";
  return std::nullopt;
}

RgbaImage load_picture(std::string_view name) {
  auto decoded = decode_image(embedded_file(std::string(name) + ".png"));
  if (!decoded) {
    std::fputs("Bundled device representation must be a valid PNG\n", stderr);
    std::abort();
  }
  ImageSize fitted = fit_within({decoded->width, decoded->height}, PICTURE_BOUND);
  if (fitted == ImageSize{decoded->width, decoded->height}) return std::move(*decoded);
  return resize_lanczos3(*decoded, fitted.width, fitted.height);
}

Texture picture_texture(std::string_view name) {
  UiResources* resources = current_ui_resources();
  if (!resources || !resources->host) return {};
  return Texture(*resources->host, load_picture(name), TextureFilter::Linear);
}

void prepare_logo(std::function<void(const Result<RgbaImage>&)> also) {
  std::future<Result<RgbaImage>>& slot = prepared_logo();
  // While a result waits here, a further call returns without running its `also`.
  if (slot.valid()) return;
  std::promise<Result<RgbaImage>> made;
  slot = made.get_future();
  spawn_detached([made = std::move(made), also = std::move(also)]() mutable {
    const Result<RgbaImage> decoded = decode_logo();
    // Fulfilled before `also` runs, so a waiting logo_texture is not held up by the callback.
    made.set_value(sidebar_logo(decoded));
    if (also) also(decoded);
  });
}

Texture logo_texture(TextureHost* host) {
  // get() blocks until the thread has delivered and leaves the future invalid, so a second call
  // decodes the logo again on the calling thread.
  std::future<Result<RgbaImage>>& slot = prepared_logo();
  // Started before the window opened, it is done long before the App asks.
  Result<RgbaImage> logo = slot.valid() ? slot.get() : sidebar_logo(decode_logo());
  if (!logo) {
    // Only a broken build gets here.
    std::fputs("Bundled Quendrel logo must be a valid PNG\n", stderr);
    std::abort();
  }
  if (!host) return {};
  return Texture(*host, *logo, TextureFilter::Linear);
}

}  // namespace vexa
