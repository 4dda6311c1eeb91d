// ImGui 1.86 reads the keyboard as key states, once a frame: a key pressed and
// released between two frames (a quick tap, or a synthetic key event) would
// never be seen down. KeyTaps keeps such a tap down for one frame.
#pragma once

#include <imgui.h>

#include <vector>

namespace vexa {

class KeyTaps {
 public:
  // Every key event, as the window system reports it (`pressed` false: released).
  void on_key(int key, bool pressed);
  // Before ImGui::NewFrame, once a frame. True when a tap still owes a frame
  // (to be let go, or a second press of a key this frame saw down).
  bool before_frame(ImGuiIO& io);

 private:
  std::vector<int> pressed_;  // pressed since the last frame, or put off to the next
  std::vector<int> kept_;     // held down by us for the last frame
  bool down_[IM_ARRAYSIZE(ImGuiIO::KeysDown)] = {};
};

}  // namespace vexa
