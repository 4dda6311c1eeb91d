/*
 * Turns pointer events and window-system state into moves, resizes and maximizing, and remembers
 * the last unmaximized rectangle. A press records its screen position, begin() pairs that with the
 * window's current rectangle as a gesture, and each update() works out the window anew from the
 * pair until the button goes up or the window is maximized. After construction normal_ changes
 * only in update(), and only while unmaximized, so geometry() and restoring are as fresh as the
 * last update().
 */
#include "ui/window/placement.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vexa {

WindowPlacement::WindowPlacement(WindowSystem& system, SizeLimits limits, const WindowRect& normal)
    : system_(system), limits_(limits), normal_(normal) {}

void WindowPlacement::pointer_moved(double x, double y) { pointer_ = Point{x, y}; }

void WindowPlacement::primary_pressed() {
  const WindowRect r = system_.rect();
  // No motion event has come yet, so the press is taken from the system's screen position and
  // converted back to window coordinates.
  if (!pointer_) {
    press_ = system_.pointer();
    pointer_ = Point{press_->x - r.x, press_->y - r.y};
  } else {
    press_ = Point{r.x + pointer_->x, r.y + pointer_->y};
  }
  unseen_press_ = pointer_;
}

std::optional<Point> WindowPlacement::take_press() { return std::exchange(unseen_press_, {}); }

void WindowPlacement::update() {
  if (gesture_ && (!system_.primary_down() || maximized())) gesture_.reset();
  if (gesture_) system_.set_rect(follow(*gesture_, system_.pointer()));
  // A maximized rectangle is never the normal one, whoever maximized.
  if (maximized()) return;
  WindowRect now = system_.rect();
  // Some window managers resize below the minimum the window asks for
  // (fluxbox does); it grows back, in place.
  if (now.w < limits_.min_width || now.h < limits_.min_height) {
    now.w = std::max(now.w, limits_.min_width);
    now.h = std::max(now.h, limits_.min_height);
    system_.set_rect(now);
  }
  normal_ = now;
}

bool WindowPlacement::maximized() const { return self_maximized_ || system_.manager_maximized(); }

void WindowPlacement::set_maximized(bool on) {
  if (on == maximized()) return;
  if (!on) {
    // update() left normal_ alone while maximized, so it still holds the rectangle to return to.
    if (self_maximized_) {
      self_maximized_ = false;
      system_.set_rect(normal_);
    } else {
      system_.manager_maximize(false);
    }
    return;
  }
  // Where a window manager answers, it maximizes, so that it knows the window
  // is maximized and restores it itself.
  if (system_.manager_maximizes()) {
    system_.manager_maximize(true);
    return;
  }
  auto area = system_.work_area(normal_);
  // Without a usable work area the window stays as it is and self_maximized_ stays false.
  if (!area || area->w <= 0 || area->h <= 0) return;
  self_maximized_ = true;
  system_.set_rect(*area);
}

void WindowPlacement::begin_drag() { begin(std::nullopt); }

void WindowPlacement::begin_resize(ResizeDirection direction) { begin(direction); }

WindowGeometry WindowPlacement::geometry() const {
  return {normal_.x, normal_.y, normal_.w, normal_.h, maximized(), false};
}

void WindowPlacement::begin(std::optional<ResizeDirection> resize) {
  if (maximized()) return;
  gesture_ = Gesture{resize, press_ ? *press_ : system_.pointer(), system_.rect()};
}

// Offsets count from the gesture's start, not from the last pass, so rounding never adds up and a
// size held at its minimum grows again once the pointer comes back.
WindowRect WindowPlacement::follow(const Gesture& g, Point pointer) const {
  const int dx = static_cast<int>(std::lround(pointer.x - g.start_pointer.x));
  const int dy = static_cast<int>(std::lround(pointer.y - g.start_pointer.y));
  const WindowRect s = g.start;
  WindowRect r = s;
  if (!g.resize) {
    r.x += dx, r.y += dy;
    return r;
  }
  using D = ResizeDirection;
  const D d = *g.resize;
  const bool west = d == D::West || d == D::NorthWest || d == D::SouthWest;
  const bool east = d == D::East || d == D::NorthEast || d == D::SouthEast;
  const bool north = d == D::North || d == D::NorthWest || d == D::NorthEast;
  const bool south = d == D::South || d == D::SouthWest || d == D::SouthEast;
  if (east) r.w = std::max(limits_.min_width, s.w + dx);
  if (south) r.h = std::max(limits_.min_height, s.h + dy);
  // With x 100, width 400, minimum 300 and dx 150, the width stops at 300 and x becomes 200, so
  // the east edge remains at 500.
  if (west) {
    r.w = std::max(limits_.min_width, s.w - dx);
    r.x = s.x + s.w - r.w;  // the east edge stays put
  }
  if (north) {
    r.h = std::max(limits_.min_height, s.h - dy);
    r.y = s.y + s.h - r.h;
  }
  return r;
}

}  // namespace vexa
