#include "ui/window/key_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace vexa {

namespace {

// The modifier bit a key holds, or 0 for any other key.
int modifier_of(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
      return GLFW_MOD_SHIFT;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
      return GLFW_MOD_CONTROL;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
      return GLFW_MOD_ALT;
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
      return GLFW_MOD_SUPER;
    default:
      return 0;
  }
}

// The other key of a modifier's pair.
int twin_of(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
      return GLFW_KEY_RIGHT_SHIFT;
    case GLFW_KEY_RIGHT_SHIFT:
      return GLFW_KEY_LEFT_SHIFT;
    case GLFW_KEY_LEFT_CONTROL:
      return GLFW_KEY_RIGHT_CONTROL;
    case GLFW_KEY_RIGHT_CONTROL:
      return GLFW_KEY_LEFT_CONTROL;
    case GLFW_KEY_LEFT_ALT:
      return GLFW_KEY_RIGHT_ALT;
    case GLFW_KEY_RIGHT_ALT:
      return GLFW_KEY_LEFT_ALT;
    case GLFW_KEY_LEFT_SUPER:
      return GLFW_KEY_RIGHT_SUPER;
    case GLFW_KEY_RIGHT_SUPER:
      return GLFW_KEY_LEFT_SUPER;
    default:
      return key;
  }
}

constexpr int kModBits = GLFW_MOD_SHIFT | GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;

}  // namespace

void KeyQueue::on_key(int key, int action, int mods) {
  if (key < 0 || key >= kKeys) return;  // GLFW_KEY_UNKNOWN, or none ImGui can hold
  const Kind kind = action == GLFW_PRESS     ? Kind::Press
                    : action == GLFW_RELEASE ? Kind::Release
                                             : Kind::Repeat;
  events_.push_back({kind, key, mods & kModBits});
}

void KeyQueue::on_char(unsigned int codepoint) {
  events_.push_back({Kind::Character, static_cast<int>(codepoint), 0});
}

bool KeyQueue::before_frame(ImGuiIO& io, bool settled) {
  // ImGui may go on acting on a press for a frame or two (a Tab's focus lands
  // in the next, a text field it reaches opens for typing and drops what it
  // is sent then): the next press or character waits for it, never for long.
  constexpr int kMostUnsettled = 4;
  const bool settling = !settled && unsettled_frames_ < kMostUnsettled;
  unsettled_frames_ = settling ? unsettled_frames_ + 1 : 0;
  std::bitset<kKeys> changed;
  bool pressed = false;  // a key press taken in this frame
  bool typed = false;    // a character taken in this frame
  while (!events_.empty()) {
    const Event& e = events_.front();
    if (e.kind == Kind::Character) {
      if (settling) break;
      io.AddInputCharacter(static_cast<unsigned int>(e.key));
      typed = true;
    } else if (e.kind != Kind::Repeat) {
      // A repeat changes no key: ImGui repeats a held key by its own clock, and
      // never activates a control twice because Enter or Space was held.
      const int modifier = modifier_of(e.key);
      const bool press = e.kind == Kind::Press;
      // Seen in one frame, a key's second change would undo its first.
      if (changed[e.key]) break;
      // Two presses in one frame act in ImGui's order, not in the typist's.
      if (press && !modifier && (pressed || typed || settling)) break;
      // A modifier changed after a press would change how the press reads.
      if (modifier && pressed) break;
      io.KeysDown[e.key] = press;
      down_[e.key] = press;
      changed.set(e.key);
      if (modifier) {
        const bool held = down_[e.key] || down_[twin_of(e.key)];
        mods_ = (e.mods & ~modifier) | (held ? modifier : 0);
      } else {
        mods_ = e.mods;  // the window system's modifiers at this key
      }
      if (press && !modifier) pressed = true;
    }
    events_.pop_front();
  }
  io.KeyShift = (mods_ & GLFW_MOD_SHIFT) != 0;
  io.KeyCtrl = (mods_ & GLFW_MOD_CONTROL) != 0;
  io.KeyAlt = (mods_ & GLFW_MOD_ALT) != 0;
  io.KeySuper = (mods_ & GLFW_MOD_SUPER) != 0;
  return !events_.empty();
}

}  // namespace vexa
