/*
 * Feeds the key queue bursts of GLFW events that arrive between two frames and checks what ImGui
 * sees frame by frame. The helper frames puts the whole burst into the queue, then calls
 * before_frame on one ImGuiIO until no further frame is asked for, and writes each frame as a
 * short text. The cases compare these texts with the expected sequence, also when the toolkit is
 * still acting on an earlier key.
 */
#include "ui/window/key_queue.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

// One event as GLFW reports it: a key with its action and modifiers, or a
// typed character.
struct Input {
  int key = GLFW_KEY_UNKNOWN;
  int action = GLFW_PRESS;
  int mods = 0;
  // Non-zero makes the event a typed character; key, action and mods are then ignored.
  char typed = 0;
};

Input down(int key, int mods = 0) { return {key, GLFW_PRESS, mods}; }
Input up(int key, int mods = 0) { return {key, GLFW_RELEASE, mods}; }
Input held(int key, int mods = 0) { return {key, GLFW_REPEAT, mods}; }
Input typed(char c) { return {GLFW_KEY_UNKNOWN, GLFW_PRESS, 0, c}; }

constexpr int TAB = GLFW_KEY_TAB, ENTER = GLFW_KEY_ENTER, A = GLFW_KEY_A, B = GLFW_KEY_B,
              SHIFT = GLFW_KEY_LEFT_SHIFT;
constexpr int S = GLFW_MOD_SHIFT;

// How the toolkit goes on acting on a key: not at all, for the frame after a
// Tab (its focus lands then), or forever.
enum class Toolkit { Settled, MovingAfterTab, NeverSettles };

// What ImGui sees in each frame the runner draws for `inputs` arriving all at
// once: the modifiers, the keys down and the characters typed, or "-".
std::vector<std::string> frames(const std::vector<Input>& inputs,
                                Toolkit toolkit = Toolkit::Settled) {
  KeyQueue queue;
  for (const Input& in : inputs) {
    if (in.typed)
      queue.on_char(static_cast<unsigned char>(in.typed));
    else
      queue.on_key(in.key, in.action, in.mods);
  }
  ImGuiIO io;
  std::vector<std::string> seen;
  bool owed = true, tab_pressed = false;
  // The first frame is always drawn, later ones while before_frame returns true. The cap of 20
  // ends the loop should the queue keep asking; the check for an empty queue then reports events
  // left behind.
  while (owed && seen.size() < 20) {
    // Read before before_frame changes the table, so that tab_pressed is true only for the frame
    // where Tab goes down. In MovingAfterTab the frame after that one is then reported as
    // unsettled.
    const bool tab_was_down = io.KeysDown[TAB];
    owed = queue.before_frame(
        io, toolkit == Toolkit::Settled || (toolkit == Toolkit::MovingAfterTab && !tab_pressed));
    tab_pressed = io.KeysDown[TAB] && !tab_was_down;
    std::string frame;
    auto add = [&](const std::string& part) { frame += (frame.empty() ? "" : " ") + part; };
    if (io.KeyShift) add("Shift");
    if (io.KeyCtrl) add("Ctrl");
    // The order of the parts is fixed: modifiers, then Tab, Enter, A, B, then the text in quotes.
    // Expected frames must be written the same way.
    for (auto [key, name] : {std::pair{TAB, "Tab"}, {ENTER, "Enter"}, {A, "A"}, {B, "B"}})
      if (io.KeysDown[key]) add(name);
    if (!io.InputQueueCharacters.empty()) {
      std::string text;
      for (ImWchar c : io.InputQueueCharacters) text += static_cast<char>(c);
      add("'" + text + "'");
    }
    io.InputQueueCharacters.resize(0);  // as the frame's end does
    seen.push_back(frame.empty() ? "-" : frame);
  }
  EXPECT_TRUE(queue.empty());
  return seen;
}

using Frames = std::vector<std::string>;

TEST(KeyQueue, EveryEventIsSeenInTheOrderTyped) {
  struct Case {
    const char* what;
    std::vector<Input> inputs;
    Frames frames;
    Toolkit toolkit = Toolkit::Settled;
  };
  const Case cases[] = {
      {"a tap between two frames is down for one", {down(TAB), up(TAB)}, {"Tab", "-"}},
      {"two taps are two presses",
       {down(TAB), up(TAB), down(TAB), up(TAB)},
       {"Tab", "-", "Tab", "-"}},
      {"Tab, Tab, Return: each press meets the focus the one before moved",
       {down(TAB), up(TAB), down(TAB), up(TAB), down(ENTER), up(ENTER)},
       {"Tab", "-", "Tab", "-", "Enter", "-"},
       Toolkit::MovingAfterTab},
      {"a character comes with its key, and once the focus has moved",
       {down(A), typed('a'), up(A), down(TAB), up(TAB), down(B), typed('b'), up(B)},
       {"A 'a'", "Tab", "-", "B 'b'", "-"},
       Toolkit::MovingAfterTab},
      {"a character typed before a key goes first",
       {typed('x'), down(TAB), up(TAB)},
       {"'x'", "Tab", "-"}},
      {"overlapping keys keep their order",
       {down(A), typed('a'), down(B), typed('b'), up(A), up(B)},
       {"A 'a'", "B 'b'", "-"}},
      {"Shift+Tab", {down(SHIFT), down(TAB, S), up(TAB, S), up(SHIFT, S)}, {"Shift Tab", "-"}},
      {"Shift let go before Tab still gave Shift+Tab",
       {down(SHIFT), down(TAB, S), up(SHIFT, S), up(TAB)},
       {"Shift Tab", "-"}},
      {"Shift held since before the window had the keys",
       {down(TAB, S), up(TAB, S)},
       {"Shift Tab", "Shift"}},
      {"a repeat changes no key but keeps its place",
       {down(A), typed('a'), held(A), typed('a'), up(A), down(TAB)},
       {"A 'aa'", "Tab"}},
      {"a key outside ImGui's table is left out", {down(GLFW_KEY_UNKNOWN), down(TAB)}, {"Tab"}},
      {"a toolkit that never settles holds a press back four frames, no more",
       {down(TAB), up(TAB), down(TAB), up(TAB)},
       {"-", "-", "-", "-", "Tab", "-", "-", "-", "-", "Tab", "-"},
       Toolkit::NeverSettles},
  };
  // With NeverSettles, before_frame is told false each time: four frames show "-" and the fifth
  // brings Tab down. The release comes in the very next frame, which already counts as the first
  // of the four before the second press.
  for (const Case& c : cases) EXPECT_EQ(frames(c.inputs, c.toolkit), c.frames) << c.what;
}

}  // namespace
}  // namespace vexa
