#include "ui/keyboard.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "ui/textures.h"

namespace vexa {

namespace {

constexpr float RING_THICKNESS = 2.0f;
constexpr float RING_DISTANCE = 3.0f;

// What the frame hooks remember between frames.
struct NavigationState {
  bool focus_alive = false;  // the focused item was drawn in the last frame
};

bool just_pressed(const ImGuiIO& io, ImGuiKey key) {
  const int index = io.KeyMap[key];
  if (index < 0 || index >= IM_ARRAYSIZE(io.KeysDown)) return false;
  // Before NewFrame the durations are still the last frame's.
  return io.KeysDown[index] && io.KeysDownDuration[index] < 0.0f;
}

void before_new_frame(ImGuiContext* context, ImGuiContextHook*) {
  ImGuiContext& g = *context;
  ImGuiIO& io = g.IO;
  // A forward Tab whose focused item is no tab stop (it went disabled, or is
  // gone) never meets it and would find nothing: it goes to the first control.
  if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) && g.NavTabbingDir == +1 &&
      g.NavTabbingCounter < 0 && g.NavMoveResultLocal.ID == 0 && g.NavMoveResultOther.ID == 0)
    g.NavTabbingDir = 0;
  if (g.ActiveId != 0) return;  // a text field or a dragged slider has the keys
  // 1.86 gives Enter to text input only; here it activates whatever has the
  // focus, as Space does.
  if (just_pressed(io, ImGuiKey_Enter) || just_pressed(io, ImGuiKey_KeyPadEnter))
    io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  // Ctrl+Tab would open the toolkit's own list of windows, which knows them
  // only as "(Untitled)": the keys stay in the window or dialog they are in.
  if (io.KeyCtrl && just_pressed(io, ImGuiKey_Tab)) io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
  // Escape in a child area would move the focus onto the area itself, which
  // is no control and from which Tab finds nothing: it only hides the ring.
  if (g.NavWindow && (g.NavWindow->Flags & ImGuiWindowFlags_NavFlattened) &&
      just_pressed(io, ImGuiKey_Escape)) {
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = false;
    g.NavDisableHighlight = true;
  }
}

void after_new_frame(ImGuiContext* context, ImGuiContextHook* hook) {
  ImGuiContext& g = *context;
  const auto& state = *static_cast<NavigationState*>(hook->UserData);
  // 1.86 stops Tab only at text fields, sliders and drag boxes: every item is
  // made a tab stop. Disabled items still are none.
  g.CurrentItemFlags |= ImGuiItemFlags_Inputable;
  if (!g.ItemFlagsStack.empty()) g.ItemFlagsStack.back() |= ImGuiItemFlags_Inputable;

  if (!g.NavMoveSubmitted || !(g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) return;
  if (g.NavId != 0 && state.focus_alive) {
    if (g.NavDisableHighlight && g.ActiveId == 0) {
      // The first Tab after pointer use shows where the focus is.
      ImGui::NavMoveRequestCancel();
    } else {
      // 1.86 tabs from the focused item only while a text field is active.
      g.NavTabbingDir = g.IO.KeyShift ? -1 : +1;
    }
  }
  // 1.86 keeps the ring hidden when Tab lands on a tab stop.
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
}

void before_end_frame(ImGuiContext* context, ImGuiContextHook* hook) {
  static_cast<NavigationState*>(hook->UserData)->focus_alive =
      context->NavId != 0 && context->NavIdIsAlive;
}

void on_shutdown(ImGuiContext*, ImGuiContextHook* hook) {
  delete static_cast<NavigationState*>(hook->UserData);
  hook->UserData = nullptr;
}

void add_hook(ImGuiContextHookType type, ImGuiContextHookCallback callback, void* state) {
  ImGuiContextHook hook;
  hook.Type = type;
  hook.Callback = callback;
  hook.UserData = state;
  ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
}

struct StashedActivation {
  ImGuiID id, down, pressed, input;
};

thread_local std::vector<StashedActivation> stashed;

}  // namespace

bool focus_settled() {
  const ImGuiContext& g = *GImGui;
  if (g.NavMoveSubmitted || g.NavNextActivateId != 0) return false;
  if (g.NavInitRequest || g.NavInitResultId != 0) return false;
  return !g.NavWindow || g.NavWindow->Active;
}

void enable_keyboard_navigation() {
  ImGuiIO& io = ImGui::GetIO();
  if (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) return;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  auto* state = new NavigationState();
  add_hook(ImGuiContextHookType_NewFramePre, before_new_frame, state);
  add_hook(ImGuiContextHookType_NewFramePost, after_new_frame, state);
  add_hook(ImGuiContextHookType_EndFramePre, before_end_frame, state);
  add_hook(ImGuiContextHookType_Shutdown, on_shutdown, state);
}

void begin_disabled(bool disabled) {
  ImGui::BeginDisabled(disabled);
  ImGuiContext& g = *GImGui;
  stashed.push_back(
      {g.NavActivateId, g.NavActivateDownId, g.NavActivatePressedId, g.NavActivateInputId});
  // The activation is only hidden from the items inside, so a focused control
  // after the disabled block still takes its key.
  if (g.CurrentItemFlags & ImGuiItemFlags_Disabled)
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavActivateInputId = 0;
}

void end_disabled() {
  ImGuiContext& g = *GImGui;
  if (!stashed.empty()) {
    const StashedActivation s = stashed.back();
    stashed.pop_back();
    g.NavActivateId = s.id;
    g.NavActivateDownId = s.down;
    g.NavActivatePressedId = s.pressed;
    g.NavActivateInputId = s.input;
  }
  ImGui::EndDisabled();
}

bool shows_focus() {
  const ImGuiContext& g = *GImGui;
  return g.NavId != 0 && g.LastItemData.ID == g.NavId && !g.NavDisableHighlight &&
         !(g.LastItemData.InFlags & ImGuiItemFlags_Disabled);
}

bool pointer_hovers() {
  const ImGuiContext& g = *GImGui;
  return ImGui::IsItemHovered() && !(g.NavDisableMouseHover && !g.NavDisableHighlight);
}

void paint_focus_ring(ImDrawList* list, const Rect& item, float rounding, ImDrawFlags corners) {
  // The stroke's middle runs RING_DISTANCE outside the item.
  const float d = RING_DISTANCE;
  list->AddRect(ImVec2(item.min.x - d, item.min.y - d), ImVec2(item.max.x + d, item.max.y + d),
                im_color(palette::teal), rounding > 0 ? rounding + d : 0.0f, corners,
                RING_THICKNESS);
}

void focus_ring(float rounding) {
  if (!shows_focus()) return;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImRect visible(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  visible.ClipWith(window->ClipRect);
  if (visible.Min.x >= visible.Max.x || visible.Min.y >= visible.Max.y) return;  // out of sight
  ImRect reach = visible;
  reach.Expand(RING_DISTANCE + RING_THICKNESS);
  window->DrawList->PushClipRect(reach.Min, reach.Max);
  paint_focus_ring(window->DrawList, Rect(visible), rounding);
  window->DrawList->PopClipRect();
}

namespace {

// The lines of `boxes`, each as wide as its pieces, in reading order.
std::vector<Rect> lines_of(const std::vector<Rect>& boxes) {
  std::vector<Rect> lines;
  for (const Rect& b : boxes) {
    if (!lines.empty() && b.min.y < lines.back().max.y && b.max.y > lines.back().min.y) {
      Rect& line = lines.back();
      line.min = ImVec2(std::min(line.min.x, b.min.x), std::min(line.min.y, b.min.y));
      line.max = ImVec2(std::max(line.max.x, b.max.x), std::max(line.max.y, b.max.y));
    } else {
      lines.push_back(b);
    }
  }
  return lines;
}

// The outline, `d` outside, of lines that follow each other down: one
// closed path for each run of lines that overlap side by side, stepping where
// they meet (half way between them), clockwise from the top-left corner.
std::vector<std::vector<ImVec2>> outlines_of(const std::vector<Rect>& lines, float d) {
  std::vector<std::vector<ImVec2>> out;
  std::size_t first = 0;
  while (first < lines.size()) {
    std::size_t last = first;
    while (last + 1 < lines.size() && lines[last + 1].min.x < lines[last].max.x + 2 * d &&
           lines[last].min.x < lines[last + 1].max.x + 2 * d)
      ++last;
    auto left = [&](std::size_t i) { return lines[i].min.x - d; };
    auto right = [&](std::size_t i) { return lines[i].max.x + d; };
    auto meet = [&](std::size_t i) { return (lines[i].max.y + lines[i + 1].min.y) / 2; };
    std::vector<ImVec2> path;
    path.emplace_back(left(first), lines[first].min.y - d);
    path.emplace_back(right(first), lines[first].min.y - d);
    for (std::size_t i = first; i < last; ++i) {
      path.emplace_back(right(i), meet(i));
      path.emplace_back(right(i + 1), meet(i));
    }
    path.emplace_back(right(last), lines[last].max.y + d);
    path.emplace_back(left(last), lines[last].max.y + d);
    for (std::size_t i = last; i > first; --i) {
      path.emplace_back(left(i), meet(i - 1));
      path.emplace_back(left(i - 1), meet(i - 1));
    }
    // Steps of no width are no corners.
    std::vector<ImVec2> corners;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const ImVec2 a = corners.empty() ? path.back() : corners.back(), b = path[i],
                   c = path[(i + 1) % path.size()];
      const bool straight = (a.x == b.x && b.x == c.x) || (a.y == b.y && b.y == c.y);
      if (!straight) corners.push_back(b);
    }
    out.push_back(std::move(corners));
    first = last + 1;
  }
  return out;
}

}  // namespace

void focus_ring_around(const std::vector<Rect>& boxes, float rounding) {
  // As `focus_ring`: around what shows of the lines, not cut off by the edge
  // of their area.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  std::vector<Rect> lines;
  ImRect reach(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
  for (const Rect& line : lines_of(boxes)) {
    ImRect visible = line;
    visible.ClipWith(window->ClipRect);
    if (visible.Min.x >= visible.Max.x || visible.Min.y >= visible.Max.y) continue;
    lines.emplace_back(visible);
    reach.Add(visible);
  }
  if (lines.empty()) return;
  reach.Expand(RING_DISTANCE + RING_THICKNESS);
  ImDrawList* list = window->DrawList;
  list->PushClipRect(reach.Min, reach.Max);
  if (lines.size() == 1) {
    paint_focus_ring(list, lines[0], rounding);
    list->PopClipRect();
    return;
  }
  const float d = RING_DISTANCE;
  for (const std::vector<ImVec2>& corners : outlines_of(lines, d)) {
    const std::size_t n = corners.size();
    // Each corner rounded within half of its shorter side.
    for (std::size_t i = 0; i < n; ++i) {
      const ImVec2 a = corners[(i + n - 1) % n], b = corners[i], c = corners[(i + 1) % n];
      const float in = std::fabs(b.x - a.x) + std::fabs(b.y - a.y);
      const float out = std::fabs(c.x - b.x) + std::fabs(c.y - b.y);
      const float r = std::min({rounding + d, in / 2, out / 2});
      // The point `len` from `from` along the side toward `to`.
      auto toward = [](ImVec2 from, ImVec2 to, float len) {
        auto along = [len](float f, float t) { return f + (t > f ? len : t < f ? -len : 0.0f); };
        return ImVec2(along(from.x, to.x), along(from.y, to.y));
      };
      list->PathLineTo(toward(b, a, r));
      list->PathBezierQuadraticCurveTo(b, toward(b, c, r));
    }
    list->PathStroke(im_color(palette::teal), ImDrawFlags_Closed, RING_THICKNESS);
  }
  list->PopClipRect();
}

void default_focus() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (!window->Appearing) return;
  if (window->Flags & ImGuiWindowFlags_ChildWindow) {
    // An area appearing in a window gets no focus of its own: it takes the
    // window's, over whatever the window would focus first, and keeps where
    // it was for `return_focus`.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    storage->SetInt(ImGui::GetID("##focus-before"), static_cast<int>(GImGui->NavId));
    storage->SetVoidPtr(ImGui::GetID("##focus-window-before"), GImGui->NavWindow);
    ImGui::SetFocusID(GImGui->LastItemData.ID, window);
    ImGui::FocusWindow(window);
    GImGui->NavInitRequest = false;
    GImGui->NavInitResultId = 0;
  } else {
    ImGui::SetItemDefaultFocus();
  }
  GImGui->NavDisableHighlight = false;
}

void return_focus() {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const auto id = static_cast<ImGuiID>(storage->GetInt(ImGui::GetID("##focus-before")));
  auto* window =
      static_cast<ImGuiWindow*>(storage->GetVoidPtr(ImGui::GetID("##focus-window-before")));
  if (id == 0 || !window || !window->WasActive) return;
  ImGui::SetFocusID(id, window);
  ImGui::FocusWindow(window);
}

void show_whole_on_focus(const Rect& whole) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (g.NavJustMovedToId == 0 || g.NavJustMovedToId != g.NavId || !g.NavIdIsAlive ||
      g.NavWindow != window)
    return;
  const ImRect item = ImGui::WindowRectRelToAbs(window, window->NavRectRel[g.NavLayer]);
  if (!ImRect(whole).Contains(item)) return;
  // The toolkit has scrolled to the item as this frame began; this goes on
  // from there in the next.
  ImGui::ScrollToRectEx(window, whole, ImGuiScrollFlags_KeepVisibleEdgeY);
  if (UiResources* resources = current_ui_resources()) resources->repaint.request();
}

}  // namespace vexa
