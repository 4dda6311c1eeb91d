/*
 * Runs ImGui without a window or renderer and reads back what a page drew. The constructor makes a
 * private context current and binds the UI resources; each frame then runs a draw callback inside
 * one full-size window and keeps the logged text. Colour searches walk the draw data left by the
 * latest ImGui::Render, so they need a finished frame and describe that one alone.
 */
#include "support/page_frames.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "ui/style.h"

namespace vexa::testing {

PageFrames::PageFrames(ImVec2 size) : size_(size) {
  previous_ = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = size;
  io.DeltaTime = 1.0f / 60.0f;
  apply_theme();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Asking for the pixels builds the font atlas, which ImGui needs before NewFrame; the pixels
  // themselves go unused.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  resources_.host = &textures;
  bind_ui_resources(&resources_);
}

// Nested instances must end in reverse order, since each one puts back the context it found.
PageFrames::~PageFrames() {
  unbind_ui_resources(&resources_);
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous_);
}

void PageFrames::frame(const Draw& draw) {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(size_);
  ImGui::Begin("##page", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Logging belongs to the window it starts in; ending another one ends it.
  ImGui::LogToBuffer();
  draw();
  // Copied here because LogFinish empties the buffer.
  texts_ = GImGui->LogBuffer.c_str();
  ImGui::LogFinish();
  ImGui::End();
  ImGui::Render();
}

void PageFrames::click(ImVec2 at, const Draw& draw) {
  move(at);
  frame(draw);
  set_button(true);
  frame(draw);
  set_button(false);
  frame(draw);
}

std::vector<Shape> painted_shapes(ImU32 colour) {
  std::vector<Shape> out;
  ImDrawData* data = ImGui::GetDrawData();
  if (!data) return out;
  // Anti-aliased shapes interleave their colour with a transparent fringe of
  // the same RGB: a shape is a run of vertices of that RGB.
  const ImU32 rgb_mask = 0x00FFFFFF;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.ElemCount == 0 || cmd.ClipRect.z <= cmd.ClipRect.x ||
          cmd.ClipRect.w <= cmd.ClipRect.y)
        continue;
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      unsigned first = ~0u, last = 0;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        // Indices count from the command's own vertex offset.
        unsigned v = list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset;
        first = std::min(first, v);
        last = std::max(last, v);
      }
      bool inside = false;
      ImRect bounds(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
      auto finish = [&] {
        if (inside) out.push_back({bounds, clip});
        inside = false;
        bounds = ImRect(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
      };
      for (unsigned v = first; v <= last && v < static_cast<unsigned>(list->VtxBuffer.Size); ++v) {
        const ImDrawVert& vertex = list->VtxBuffer[v];
        // Vertices of the same RGB but another alpha neither widen the shape nor end it, so two
        // touching runs of one colour count as one shape.
        if (vertex.col == colour) {
          inside = true;
          bounds.Add(vertex.pos);
        } else if ((vertex.col & rgb_mask) != (colour & rgb_mask)) {
          finish();
        }
      }
      finish();
    }
  }
  return out;
}

std::optional<ImVec2> PageFrames::find_colour(ImU32 colour, int occurrence) const {
  int seen = 0;
  for (const Shape& shape : painted_shapes(colour)) {
    const ImVec2 centre = shape.bounds.GetCenter();
    const bool visible = centre.x >= shape.clip.Min.x && centre.x < shape.clip.Max.x &&
                         centre.y >= shape.clip.Min.y && centre.y < shape.clip.Max.y;
    // Counts from 0 and only over shapes with a visible centre: occurrence 1 is the second such
    // shape.
    if (visible && seen++ == occurrence) return centre;
  }
  return std::nullopt;
}

ImGuiID PageFrames::hovered() const { return GImGui->HoveredIdPreviousFrame; }

}  // namespace vexa::testing
