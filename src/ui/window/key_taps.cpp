#include "ui/window/key_taps.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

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

void KeyTaps::before_frame(ImGuiIO& io) {
  const bool changed = !kept_.empty() || !pressed_.empty();
  for (int key : kept_)
    if (!down_[key]) io.KeysDown[key] = false;
  kept_.clear();
  for (int key : pressed_) {
    if (io.KeysDown[key]) continue;  // still held: ImGui sees it anyway
    io.KeysDown[key] = true;
    kept_.push_back(key);
  }
  pressed_.clear();
  // A tap of Shift+Tab keeps its Shift.
  if (changed) derive_modifiers(io);
}

}  // namespace vexa
