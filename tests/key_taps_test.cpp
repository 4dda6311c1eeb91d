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
    owed = taps.before_frame(io);
    return io.KeysDown[key];
  }

  KeyTaps taps;
  ImGuiIO io;
  bool owed = false;  // the last frame asked for another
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
}

// ImGui counts a press only on a frame where the key goes down, so every tap
// gets a frame down after one up, however close the taps come.
TEST(KeyTaps, EveryTapIsAPressOfItsOwn) {
  Keyboard keys;
  auto tap = [&] {
    keys.event(TAB, true);
    keys.event(TAB, false);
  };
  // Two taps between two frames.
  tap();
  tap();
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.owed);
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.owed) << "the second press is put off, and its frame asked for";
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.owed);

  // A tap kept down, then tapped again before the next frame.
  tap();
  EXPECT_TRUE(keys.frame_sees(TAB));
  tap();
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.frame_sees(TAB));
  EXPECT_FALSE(keys.frame_sees(TAB));

  // A tap kept down, then pressed again and held: up for one frame, then held
  // as the backend has it.
  tap();
  EXPECT_TRUE(keys.frame_sees(TAB));
  keys.event(TAB, true);
  EXPECT_FALSE(keys.frame_sees(TAB));
  EXPECT_TRUE(keys.frame_sees(TAB));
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
