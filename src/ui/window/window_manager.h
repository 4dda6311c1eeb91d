// Whether a window manager runs that maximizes windows when asked. GLFW asks
// it (on X11 through _NET_WM_STATE) and does nothing where none answers, so
// the runner then maximizes by its own geometry change.
#pragma once

namespace vexa {

// Needs an initialized GLFW.
bool window_manager_maximizes();

}  // namespace vexa
