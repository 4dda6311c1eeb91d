#include "ui/window/key_taps.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <utility>

namespace vexa {

namespace {

bool valid(int key) { return key >= 0 && key < IM_ARRAYSIZE(ImGuiIO::KeysDown); }

// As the backend derives the modifiers from the keys at each event.
void derive_modifiers(ImGuiIO& io) {
  const bool* down = io.KeysDown;
  io.KeyShift = down[GLFW_KEY_LEFT_SHIFT] || down[GLFW_KEY_RIGHT_SHIFT];
  io.KeyCtrl = down[GLFW_KEY_LEFT_CONTROL] || down[GLFW_KEY_RIGHT_CONTROL];
  io.KeyAlt = down[GLFW_KEY_LEFT_ALT] || down[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = down[GLFW_KEY_LEFT_SUPER] || down[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace

void KeyTaps::on_key(int key, bool pressed) {
  if (!valid(key)) return;
  down_[key] = pressed;
  if (pressed) pressed_.push_back(key);
}

bool KeyTaps::before_frame(ImGuiIO& io) {
  const bool changed = !kept_.empty() || !pressed_.empty();
  const std::vector<int> was_kept = std::exchange(kept_, {});
  for (int key : was_kept)
    if (!down_[key]) io.KeysDown[key] = false;
  const std::vector<int> pressed = std::exchange(pressed_, {});
  auto in = [](const std::vector<int>& keys, int key) {
    return std::ranges::find(keys, key) != keys.end();
  };
  for (int key : pressed) {
    // ImGui counts a press only where a key goes down: a key it saw down in
    // the last frame, or that an earlier tap holds in this one, is seen up
    // now and pressed again in the next.
    if (in(was_kept, key) || in(kept_, key)) {
      if (!in(kept_, key)) io.KeysDown[key] = false;
      pressed_.push_back(key);
      continue;
    }
    if (io.KeysDown[key]) continue;  // still held: ImGui sees it anyway
    io.KeysDown[key] = true;
    kept_.push_back(key);
  }
  // A tap of Shift+Tab keeps its Shift.
  if (changed) derive_modifiers(io);
  return !kept_.empty() || !pressed_.empty();
}

}  // namespace vexa
