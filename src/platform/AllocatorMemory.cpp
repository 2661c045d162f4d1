/*
 * Tunes glibc's allocator through mallopt and malloc_trim; with other C libraries the calls do
 * nothing.
 */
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

void keepLargeBlocksMapped(std::size_t bytes) {
#if defined(__GLIBC__)
  // A static's initializer runs once, even when first calls race.
  static const bool fixed = mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
  (void)fixed;
#else
  (void)bytes;
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quorvel::platform
