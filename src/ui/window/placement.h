// Where the window is and how it gets elsewhere: the normal (unmaximized)
// rectangle that is kept between runs, maximize and restore, and the moves
// and resizes that follow the pointer. Free of GLFW, so tests drive it with a
// scripted window system.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/geometry_store.h"
#include "ui/window/host.h"

namespace vexa {

// The inner window, in screen coordinates.
struct WindowRect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// What the placement needs of the window system.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  [[nodiscard]] virtual WindowRect rect() const = 0;
  virtual void set_rect(const WindowRect& r) = 0;
  // The work area of the monitor under the middle of `r`; none without one.
  [[nodiscard]] virtual std::optional<WindowRect> work_area(const WindowRect& r) const = 0;
  // Whether a window manager runs that maximizes windows on request, and
  // what it says of this one.
  [[nodiscard]] virtual bool manager_maximizes() const = 0;
  [[nodiscard]] virtual bool manager_maximized() const = 0;
  virtual void manager_maximize(bool on) = 0;
  [[nodiscard]] virtual Point pointer() const = 0;  // screen coordinates
  [[nodiscard]] virtual bool primary_down() const = 0;
};

class WindowPlacement {
 public:
  // `normal` is the rectangle the window was opened with.
  WindowPlacement(WindowSystem& system, SizeLimits limits, const WindowRect& normal);

  // Input as the event callbacks deliver it, in window coordinates, so a
  // gesture starts where the button went down, not where the pointer is by
  // the time the frame asks for it.
  void pointer_moved(double x, double y);
  void primary_pressed();
  // The last press, in window coordinates, once: the frame after it sees the
  // pointer there, however far it has moved since.
  std::optional<Point> take_press();

  // Once a loop pass, after the events: follows the gesture and notes the
  // normal rectangle.
  void update();

  [[nodiscard]] bool maximized() const;
  void set_maximized(bool on);
  // From the last primary press, until the button goes up; not while maximized.
  void begin_drag();
  void begin_resize(ResizeDirection direction);
  [[nodiscard]] bool following() const { return gesture_.has_value(); }

  // What to keep between runs: the normal rectangle and the maximized state.
  [[nodiscard]] WindowGeometry geometry() const;

 private:
  struct Gesture {
    std::optional<ResizeDirection> resize;  // none: a move
    Point start_pointer;
    WindowRect start;
  };
  void begin(std::optional<ResizeDirection> resize);
  [[nodiscard]] WindowRect follow(const Gesture& g, Point pointer) const;

  WindowSystem& system_;
  SizeLimits limits_;
  WindowRect normal_;
  bool self_maximized_ = false;        // by our own geometry change, with no window manager to ask
  std::optional<Point> pointer_;       // window coordinates, from the events
  std::optional<Point> press_;         // screen coordinates
  std::optional<Point> unseen_press_;  // window coordinates
  std::optional<Gesture> gesture_;
};

}  // namespace vexa
