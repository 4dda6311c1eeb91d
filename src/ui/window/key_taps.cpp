#include "ui/window/key_taps.h"

namespace vexa {

namespace {

bool valid(int key) { return key >= 0 && key < IM_ARRAYSIZE(ImGuiIO::KeysDown); }

}  // namespace

void KeyTaps::on_key(int key, bool pressed) {
  if (!valid(key)) return;
  down_[key] = pressed;
  if (pressed) pressed_.push_back(key);
}

void KeyTaps::before_frame(ImGuiIO& io) {
  for (int key : kept_)
    if (!down_[key]) io.KeysDown[key] = false;
  kept_.clear();
  for (int key : pressed_) {
    if (io.KeysDown[key]) continue;  // still held: ImGui sees it anyway
    io.KeysDown[key] = true;
    kept_.push_back(key);
  }
  pressed_.clear();
}

}  // namespace vexa
