// Whether the disk that holds the library takes writes. The engine's file layer reports every
// write the disk refuses; from the first refusal the library counts as faulted (no space left on
// its disk, an I/O error, or a folder, file or file system that takes no writes) and the engine
// tries one small write on its write queue now and then, a second after the refusal and then twice
// as long each time up to ten seconds, until one succeeds, which ends the fault. A library whose
// file was replaced under the program, or whose lock another copy took, is faulted for the rest of
// the run: nothing is tried and nothing ends it. Storing and processing wait for that with
// waitUntilWritable(); the program tells the user through an observer. Owned by the engine and
// reached as SourcesDatabase::storageHealth(). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/NotificationCenter.h"

namespace quorvel {

namespace platform {
class Clock;
class Timer;
}  // namespace platform

// Why the library takes no write: its disk is full (SQLite's SQLITE_FULL, the system's ENOSPC or
// EDQUOT), it reported an I/O error, or the library's folder, file or file system is read-only
// (SQLITE_READONLY, EROFS, EACCES); for good: the library's file at its place is no longer the one
// the program has open (replaced or removed), or the library's lock was lost to another copy.
enum class StorageFault { diskFull, ioError, readOnly, replaced, lockLost };

// What happened to one of the library's files (by its file name: "sources.db", its "-wal" or its
// "-shm") that ended the library's writes for good, as StorageFault::replaced.
struct LibraryFileChange {
  enum class Kind { replaced, removed, written };
  std::string name;
  Kind kind = Kind::replaced;
  // For a log or shared memory gone or replaced under the open database file: whether what the log
  // held was folded into it before the writes ended; why not, when it was not.
  bool folded = false;
  std::optional<std::string> foldFailure;
  // Written by another copy of the program, which holds the library's lock now: the library was
  // taken over (StorageFault::lockLost), not replaced.
  bool byAnotherCopy = false;
  bool operator==(const LibraryFileChange&) const = default;
};

// "diskFull", "ioError", "readOnly", "replaced", "lockLost".
std::string_view toString(StorageFault fault);
// Whether the fault lasts for the rest of the run: replaced, lockLost.
bool isFinal(StorageFault fault);

class LibraryStorageHealth {
 public:
  static constexpr std::chrono::seconds kFirstProbeDelay{1};
  // Short: a probe costs one page of the log, and a user who freed space waits for it.
  static constexpr std::chrono::seconds kLongestProbeDelay{10};
  // A fault that comes back this soon after the last one ended goes on with that one's delays, so
  // a disk that takes a small write and refuses the next big one is not tried every second.
  static constexpr std::chrono::seconds kRecurrenceWindow{60};
  // How often a waiter looks again.
  static constexpr std::chrono::milliseconds kWaitPollInterval{250};
  // A full disk with less free space than this is not tried at all: SQLite reuses the room inside
  // its log, where a small write can succeed on a disk that takes no more.
  static constexpr std::uintmax_t kLeastFreeBytesToProbe = 1024 * 1024;

  // Told the fault when one begins and nothing when it ends, on the executor it was registered
  // with, in the order of the changes.
  using Observer = std::function<void(std::optional<StorageFault>)>;

  // Ends one observation when destroyed; no delivery starts afterwards. May outlive the health.
  using Observation = platform::NotificationCenter::Observation;

  struct Collaborators {
    platform::Clock* clock = nullptr;
    // The write queue's executor: the probes run there.
    asio::any_io_executor probeExecutor;
    // On the write queue: true when one small write reached the disk and committed.
    std::function<bool()> probeWrite;
    // The free space of the library's disk; nothing when it cannot be read.
    std::function<std::optional<std::uintmax_t>()> freeBytes;
  };

  explicit LibraryStorageHealth(Collaborators collaborators);
  ~LibraryStorageHealth();
  LibraryStorageHealth(const LibraryStorageHealth&) = delete;
  LibraryStorageHealth& operator=(const LibraryStorageHealth&) = delete;

  // The current fault; nothing while the disk takes writes.
  std::optional<StorageFault> fault() const;
  // How many faults have begun so far: work that compares it before and after knows whether the
  // disk refused a write meanwhile, whether or not the fault has ended since.
  std::uint64_t faultsBegun() const;
  // Completes once the disk takes writes (at once when it does): true; false when the awaiting
  // task is cancelled first. Waits on the clock, on the caller's executor.
  asio::awaitable<bool> waitUntilWritable();
  [[nodiscard]] Observation observe(asio::any_io_executor deliverOn, Observer observer);

  // The free space of the library's disk; nothing when it cannot be read.
  std::optional<std::uintmax_t> freeBytes() const;

  // Work that needs more room on the library's disk than the disk has, and waits for it rather than
  // filling the disk (a rebuild of the search index, whose new rows wait in the log until it
  // commits): what it is, in words, and the room it needs and finds.
  struct RoomShortage {
    std::string work;
    std::uintmax_t neededBytes = 0;
    std::uintmax_t freeBytes = 0;
    bool operator==(const RoomShortage&) const = default;
  };
  using RoomObserver = std::function<void(const RoomShortage&)>;
  [[nodiscard]] Observation observeRoomShortages(asio::any_io_executor deliverOn, RoomObserver observer);
  // Any thread: tells the observers of room shortages.
  void noteRoomShortage(RoomShortage shortage);
  // Test seam: the disk reports this much free space (nothing: what it reports).
  void setFreeBytesForTesting(std::optional<std::uintmax_t> bytes);

  // ---- The engine's side ----------------------------------------------------------------------------

  // A write the disk refused; any thread, also inside SQLite's call: it only records and posts. A
  // final fault takes the place of a passing one, and nothing takes the place of a final one; from
  // then on the engine's file layer lets no write of the library through, and no connection opens.
  void noteRefusedWrite(StorageFault fault);
  // The change of the library's files behind the replaced fault, noted before it; any thread.
  void noteLibraryFileChange(LibraryFileChange change);
  std::optional<LibraryFileChange> libraryFileChange() const;
  // Whether a final fault was noted (any thread).
  bool writesEnded() const { return writesEnded_.load(std::memory_order_acquire); }
  // On the write queue, before the engine's queues drain at its end: no probe runs afterwards.
  void stop();

 private:
  // Write queue.
  void beginProbing();
  void armProbe(std::chrono::nanoseconds delay);
  void probe();
  void publishLocked(std::optional<StorageFault> fault);

  Collaborators collaborators_;
  mutable std::mutex mutex_;
  std::optional<StorageFault> fault_;
  std::optional<LibraryFileChange> libraryFileChange_;
  std::uint64_t faultsBegun_ = 0;
  std::optional<std::uintmax_t> freeBytesForTesting_;
  // The changes of the fault, to the observers; posted under the mutex, so in their order.
  platform::NotificationCenter changes_;
  // Write queue only.
  std::unique_ptr<platform::Timer> probeTimer_;
  std::chrono::nanoseconds probeDelay_{kFirstProbeDelay};
  std::optional<std::chrono::steady_clock::time_point> lastRecovery_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> writesEnded_{false};
};

}  // namespace quorvel
