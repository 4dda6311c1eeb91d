#include "main/window_start.h"

namespace vexa {

Status start_window(const std::vector<std::string>&) {
  return fail("The window is not available in this build yet");
}

}  // namespace vexa
