// Keeps a file's memory map from ending the process when another process cuts the file short: a
// read or write of a mapped page past the file's new end raises SIGBUS, which for a guarded range
// puts a page of zeros in that page's place (the access then goes on, on memory of its own) and
// tells the range's owner, through a flag and an eventfd, that the map no longer shows the file.
// Faults outside every guarded range go to the handler that was there before (by default the
// process ends, as without the guard). The library's file layer guards the maps SQLite makes of the
// database file and of its shared memory. Any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorvel::platform {

class MappedFileGuard {
 public:
  // Ranges guarded at once, over every owner in the process; one more is left unguarded.
  static constexpr int kSlots = 512;

  // Told of a fault in one of its ranges, from the signal handler: faulted is set, and 8 bytes are
  // written to wake (an eventfd) when it is not -1. Both must outlive every range of the owner.
  struct Owner {
    std::atomic<bool>* faulted = nullptr;
    int wake = -1;
  };

  // The guarded range [start, start + length), its slot; -1 when every slot is taken. The handler
  // is installed with the first range.
  static int guard(const void* start, std::size_t length, const Owner& owner);
  // The slot's range moved or grew (a map made again larger).
  static void update(int slot, const void* start, std::size_t length);
  // The range is no longer guarded; before its map goes.
  static void release(int slot);

  MappedFileGuard() = delete;
};

}  // namespace quorvel::platform
