// What the C library's allocator keeps of the memory the program frees. glibc gives each thread
// that meets a locked arena an arena of its own (up to eight per core) and keeps the pages freed
// inside an arena for later; a whole-library build on a database reader or a build thread leaves
// hundreds of megabytes free in arenas of its own that the next build, on another thread, does
// not reuse. Bounding the arenas lets the threads share what is freed, and a trim after a large
// build hands the free pages back to the system.
#pragma once

#include <cstddef>

namespace quorvel::platform {

// The most arenas the allocator makes from now on (those made already stay). Best called before
// the program starts its threads.
void boundAllocatorArenas(int arenas);

// Blocks of at least bytes are mapped on their own and unmapped when freed, from now on. glibc
// otherwise raises its threshold to the size of each mapped block that is freed, so after one
// large block has come and gone later ones come from a heap that is not given back. The first
// call sets it; later calls leave it.
void keepLargeBlocksMapped(std::size_t bytes);

// Hands the free pages of every arena back to the system. It walks every arena under its lock:
// after a large build, never per item.
void releaseFreedMemory();

}  // namespace quorvel::platform
