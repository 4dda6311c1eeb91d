#include <malloc.h>

#include "platform/heap.h"

namespace vexa {

void return_freed_memory_promptly() {
  // glibc raises both thresholds after each large block it frees, and a
  // thread's heap is then never trimmed; fixing them at the default keeps
  // them where they start.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace vexa
