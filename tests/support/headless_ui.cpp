#include "support/headless_ui.h"

#include <imgui_internal.h>

#include "ui/style.h"

namespace vexa::testing {

namespace {

// One atlas for every headless context of the process: the fonts are baked once.
ImFontAtlas* shared_atlas() {
  static ImFontAtlas* atlas = new ImFontAtlas();
  return atlas;
}

}  // namespace

HeadlessUi::HeadlessUi(ImVec2 display) : display_(display) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext(shared_atlas());
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  apply_theme();
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  resources.host = &textures;
  bind_ui_resources(&resources);
}

HeadlessUi::~HeadlessUi() {
  unbind_ui_resources(&resources);
  resources.cache.clear();
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_);
}

std::string HeadlessUi::frame(const std::function<void()>& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = display_;
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = mouse_;
  io.MouseDown[0] = mouse_down_;
  if (!io.Fonts->IsBuilt()) apply_theme();
  ImGui::NewFrame();
  // Depth 0: logging must not auto-open tree nodes.
  ImGui::LogToBuffer(0);
  if (draw) draw();
  std::string texts = GImGui->LogBuffer.c_str();
  ImGui::LogFinish();
  ImGui::Render();
  return texts;
}

void HeadlessUi::click(ImVec2 pos, const std::function<void()>& draw) {
  move_mouse(pos);
  frame(draw);  // hover first, as a real pointer arrives
  press(true);
  frame(draw);
  press(false);
  frame(draw);
}

bool drew(const std::string& texts, std::string_view needle) {
  return texts.find(needle) != std::string::npos;
}

}  // namespace vexa::testing
