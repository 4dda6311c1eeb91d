// Textures the drawing helpers keep for the run (the backdrops), and the
// stand-in texture host of headless runs. The cache is bound to one toolkit
// context and lives on the UI thread.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/repaint.h"
#include "ui/image.h"
#include "ui/window/host.h"

namespace vexa {

// Textures kept under an id derived from their name.
class TextureCache {
 public:
  [[nodiscard]] Texture find(ImGuiID id) const;
  void store(ImGuiID id, Texture texture);
  void clear() { entries_.clear(); }

 private:
  std::unordered_map<ImGuiID, Texture> entries_;
};

// What the drawing helpers need from the window: the texture host, the cache
// and the repaint handle animations ask for their next frame through.
struct UiResources {
  TextureHost* host = nullptr;
  TextureCache cache;
  RepaintHandle repaint;
};

// Binds resources to the current toolkit context until unbound (the App does
// this; headless tests too). Without them textured painting is skipped.
void bind_ui_resources(UiResources* resources);
void unbind_ui_resources(UiResources* resources);
UiResources* current_ui_resources();

// Hands out ids that are never dereferenced: no renderer draws them.
class HeadlessTextureHost final : public TextureHost {
 public:
  ImTextureID create(const RgbaImage& image, TextureFilter filter) override;
  void destroy(ImTextureID id) override;
  [[nodiscard]] int created() const { return created_; }
  [[nodiscard]] int alive() const { return created_ - destroyed_; }

 private:
  int created_ = 0;
  int destroyed_ = 0;
};

}  // namespace vexa
