#include <malloc.h>

#include "platform/heap.h"

namespace vexa {

void return_freed_memory_promptly() {
  // glibc raises its trim threshold after each large block it frees, and a
  // thread's heap then keeps its freed top for good. The trim threshold stays
  // at glibc's default; large blocks stay in the heaps, as they would once
  // the threshold had risen (mapping each one of its own slows the start).
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void release_freed_memory() { malloc_trim(0); }

}  // namespace vexa
