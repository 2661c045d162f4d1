// What the C library's allocator keeps of the memory the program frees. glibc gives each thread
// that meets a locked arena an arena of its own (up to eight per core) and keeps the pages freed
// inside an arena for later; a whole-library build on a database reader or a build thread leaves
// hundreds of megabytes free in arenas of its own that the next build, on another thread, does
// not reuse. Bounding the arenas lets the threads share what is freed, and a trim after a large
// build hands the free pages back to the system.
#pragma once

namespace quorvel::platform {

// The most arenas the allocator makes from now on (those made already stay). Best called before
// the program starts its threads.
void boundAllocatorArenas(int arenas);

// Hands the free pages of every arena back to the system. It walks every arena under its lock:
// after a large build, never per item.
void releaseFreedMemory();

}  // namespace quorvel::platform
