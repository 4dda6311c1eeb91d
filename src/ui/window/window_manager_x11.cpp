#include "ui/window/window_manager.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace vexa {
namespace {

bool g_request_failed = false;

int note_failure(Display*, XErrorEvent*) {
  g_request_failed = true;
  return 0;
}

// A property of 32-bit items; empty when it is missing or the window is gone
// (Xlib's own handler would end the process on the latter).
std::vector<unsigned long> property(Display* display, Window window, const char* name, Atom type) {
  const Atom atom = XInternAtom(display, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  g_request_failed = false;
  XErrorHandler previous = XSetErrorHandler(note_failure);
  const int status = XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actual,
                                        &format, &count, &after, &data);
  XSync(display, False);
  XSetErrorHandler(previous);
  std::vector<unsigned long> items;
  if (status == Success && !g_request_failed && data && actual == type && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return items;
}

}  // namespace

// The same question GLFW asks when it starts.
bool window_manager_maximizes() {
  Display* display = glfwGetX11Display();
  if (!display) return false;
  const Window root = DefaultRootWindow(display);
  const auto check = property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.size() != 1) return false;
  // A window manager that went away leaves its check window's id behind.
  const auto own = property(display, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (own.size() != 1 || own[0] != check[0]) return false;
  const auto supported = property(display, root, "_NET_SUPPORTED", XA_ATOM);
  auto has = [&](const char* name) {
    const Atom atom = XInternAtom(display, name, True);
    return atom != None && std::ranges::find(supported, atom) != supported.end();
  };
  return has("_NET_WM_STATE") && has("_NET_WM_STATE_MAXIMIZED_VERT") &&
         has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

}  // namespace vexa
