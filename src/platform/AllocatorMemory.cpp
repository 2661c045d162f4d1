#include "platform/AllocatorMemory.h"

#include <malloc.h>

namespace quorvel::platform {

void boundAllocatorArenas(int arenas) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorvel::platform
