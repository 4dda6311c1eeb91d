/*
 * Keeps textures by id, links the drawing helpers' resources to the current toolkit context and
 * counts textures in runs without a renderer.
 */
#include "ui/textures.h"

#include <cstdint>
#include <vector>

namespace vexa {

namespace {

// Neither pointer is owned: resources have to be unbound before they are destroyed.
struct Binding {
  ImGuiContext* context;
  UiResources* resources;
};

// UI thread only: one binding per toolkit context.
std::vector<Binding>& bindings() {
  static std::vector<Binding> all;
  return all;
}

}  // namespace

Texture TextureCache::find(ImGuiID id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? Texture() : it->second;
}

void TextureCache::store(ImGuiID id, Texture texture) { entries_[id] = std::move(texture); }

void bind_ui_resources(UiResources* resources) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  auto& all = bindings();
  // A context has at most one binding, so a new one replaces the old.
  std::erase_if(all, [&](const Binding& b) { return b.context == context; });
  all.push_back({context, resources});
}

void unbind_ui_resources(UiResources* resources) {
  std::erase_if(bindings(), [&](const Binding& b) { return b.resources == resources; });
}

UiResources* current_ui_resources() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  for (const auto& b : bindings())
    if (b.context == context) return b.resources;
  return nullptr;
}

ImTextureID HeadlessTextureHost::create(const RgbaImage&, TextureFilter) {
  ++created_;
  // The counter was raised just before, so the first id is 0x1001 and none of them is null.
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(0x1000 + created_));
}

void HeadlessTextureHost::destroy(ImTextureID) { ++destroyed_; }

}  // namespace vexa
