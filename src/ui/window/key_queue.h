// The keyboard in the order it was typed. ImGui 1.86 reads the keys as states
// once a frame: two changes of one key between two frames would never be
// seen, and two presses in one frame would act together, in the toolkit's
// order rather than the typist's. The queue keeps every key event and typed
// character as the window system reports them and hands them to ImGui a few
// at a time, each frame only what it can show in order.
#pragma once

#include <imgui.h>

#include <bitset>
#include <deque>

namespace vexa {

class KeyQueue {
 public:
  // A key event as GLFW reports it: `action` GLFW_PRESS, GLFW_RELEASE or
  // GLFW_REPEAT, `mods` the GLFW_MOD_* bits the window system gave with it.
  void on_key(int key, int action, int mods);
  // A typed character (a Unicode code point).
  void on_char(unsigned int codepoint);

  // Before ImGui::NewFrame, once a frame: moves the events from the head into
  // `io`, in order, up to the first that needs a frame of its own. A press or
  // a typed character also waits while the toolkit has not `settled` on the
  // last (a few frames at most). True when events still wait, so the next
  // frame is owed at once.
  bool before_frame(ImGuiIO& io, bool settled = true);

  [[nodiscard]] bool empty() const { return events_.empty(); }

 private:
  enum class Kind : unsigned char { Press, Release, Repeat, Character };
  struct Event {
    Kind kind;
    int key = 0;   // the GLFW key; the code point for a character
    int mods = 0;  // GLFW_MOD_* bits
  };

  static constexpr int kKeys = IM_ARRAYSIZE(ImGuiIO::KeysDown);

  std::deque<Event> events_;
  std::bitset<kKeys> down_;   // as the last event taken left each key
  int mods_ = 0;              // the modifiers the frames show
  int unsettled_frames_ = 0;  // frames a press has waited for the toolkit
};

}  // namespace vexa
