#include "ui/pictures.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/embedded.h"

namespace vexa {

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
  ImageSize fitted = fit_within({decoded->width, decoded->height}, {PICTURE_BOUND, PICTURE_BOUND});
  if (fitted == ImageSize{decoded->width, decoded->height}) return std::move(*decoded);
  return resize_lanczos3(*decoded, fitted.width, fitted.height);
}

Texture picture_texture(std::string_view name) {
  UiResources* resources = current_ui_resources();
  if (!resources || !resources->host) return {};
  return Texture(*resources->host, load_picture(name), TextureFilter::Linear);
}

}  // namespace vexa
