#include "ui/window/key_taps.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

namespace vexa {
namespace {

// Key events as GLFW reports them, each seen by the taps and then by ImGui's
// backend, which keeps only the latest state; then the frames' view of it.
class Keyboard {
 public:
  void event(int key, bool pressed) {
    taps.on_key(key, pressed);
    io.KeysDown[key] = pressed;
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT];
  }
  bool frame_sees(int key) {
    taps.before_frame(io);
    return io.KeysDown[key];
  }

  KeyTaps taps;
  ImGuiIO io;
};

constexpr int TAB = GLFW_KEY_TAB;

TEST(KeyTaps, ATapBetweenFramesIsDownForOneFrame) {
  Keyboard keys;
  keys.event(TAB, true);
  keys.event(TAB, false);
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.frame_sees(TAB));
}

TEST(KeyTaps, AShiftTabTapKeepsItsShift) {
  Keyboard keys;
  keys.event(GLFW_KEY_LEFT_SHIFT, true);
  keys.event(TAB, true);
  keys.event(TAB, false);
  keys.event(GLFW_KEY_LEFT_SHIFT, false);
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.io.KeyShift);
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.io.KeyShift);
}

TEST(KeyTaps, AHeldKeyIsLeftAsTheBackendHasIt) {
  Keyboard keys;
  keys.event(TAB, true);
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.frame_sees(TAB));
  keys.event(TAB, false);
  EXPECT_FALSE(keys.frame_sees(TAB));
  // A tap kept down, then pressed again before the next frame: still held.
  keys.event(TAB, true);
  keys.event(TAB, false);
  EXPECT_TRUE(keys.frame_sees(TAB));
  keys.event(TAB, true);
  EXPECT_TRUE(keys.frame_sees(TAB));
  keys.event(TAB, false);
  EXPECT_FALSE(keys.frame_sees(TAB));
}

TEST(KeyTaps, KeysOutsideImGuisTableAreIgnored) {
  Keyboard keys;
  keys.taps.on_key(-1, true);  // GLFW_KEY_UNKNOWN
  keys.taps.on_key(100000, true);
  keys.taps.before_frame(keys.io);
  for (bool down : keys.io.KeysDown) EXPECT_FALSE(down);
}

}  // namespace
}  // namespace vexa
