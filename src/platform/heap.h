// How the process's heap gives memory back to the system.
#pragma once

namespace vexa {

// Freed memory at the top of any thread's heap goes back at once, so the
// window start's big scratch buffers (the font bake, the decoded logo) do not
// stay resident once freed. Called before other threads start.
void return_freed_memory_promptly();

// Gives back the freed pages the heaps still hold between live blocks; for
// the end of the window start.
void release_freed_memory();

}  // namespace vexa
