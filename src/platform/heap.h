// How the process's heap gives memory back to the system.
#pragma once

namespace vexa {

// Large blocks get mappings of their own, which go back to the system when
// freed, and freed memory at the top of a heap is trimmed: the window
// start's big scratch buffers (the font bake, decoded pictures) do not stay
// resident once it is done. Called before other threads start.
void return_freed_memory_promptly();

}  // namespace vexa
