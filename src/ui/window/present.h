// Presenting only what changed: a frame whose draw data is what the screen
// already shows is neither rendered nor swapped. Free of GL, so the decision
// is tested headless.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace vexa {

// Where finished frames go: clear, render and show the draw data, reading the
// frame back before showing it when asked.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  virtual void present(ImDrawData& data, bool read_back) = 0;
};

// A fingerprint of what the draw data puts on screen (vertices, indices,
// commands with their textures and clip rectangles, display size), together
// with `state`: whatever else decides the picture (the runner's clear colour,
// framebuffer size, texture uploads).
std::uint64_t frame_fingerprint(const ImDrawData& data, std::initializer_list<std::uint64_t> state);

class Presenter {
 public:
  explicit Presenter(FrameOutput& output) : output_(output) {}

  // Hands the frame to the output unless the screen shows it already; a
  // frame to read back always goes. True when it went.
  bool finish(ImDrawData& data, std::initializer_list<std::uint64_t> state, bool read_back);

  // The screen lost what it showed (exposed, moved): the next frame goes.
  void invalidate() { shown_.reset(); }

 private:
  FrameOutput& output_;
  std::optional<std::uint64_t> shown_;
};

}  // namespace vexa
