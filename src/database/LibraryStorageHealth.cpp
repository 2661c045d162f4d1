/*
 * Keeps the library's current storage fault and leads the way back from it. A refused write sets
 * the fault under the mutex and posts the change; for a fault that can pass, a job on the probe
 * executor then tries a write after growing delays, and the first success clears the fault, which
 * waitUntilWritable notices at its next poll. Final faults are neither probed nor cleared. The
 * probe delay, timer, last recovery and stopped_ are used without the mutex, so the probing steps
 * and stop() must not run at the same time.
 */
#include "database/LibraryStorageHealth.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "core/diagnostics/LogManager.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"

namespace quorvel {

namespace {

constexpr std::string_view kFaultChanged = "libraryStorageFaultChanged";
constexpr std::string_view kRoomShortage = "libraryStorageRoomShortage";

// The final faults share the general sentence at the end: beginProbing, which logs these texts,
// returns before it for them.
std::string_view faultDescription(StorageFault fault) {
  switch (fault) {
    case StorageFault::diskFull:
      return "The disk that holds the library is full";
    case StorageFault::ioError:
      return "The disk that holds the library reported an I/O error";
    case StorageFault::readOnly:
      return "The library's folder, file or disk is read-only";
    case StorageFault::replaced:
    case StorageFault::lockLost:
      break;
  }
  return "The library takes no more writes";
}

}  // namespace

std::string_view toString(StorageFault fault) {
  switch (fault) {
    case StorageFault::diskFull:
      return "diskFull";
    case StorageFault::ioError:
      return "ioError";
    case StorageFault::readOnly:
      return "readOnly";
    case StorageFault::replaced:
      return "replaced";
    case StorageFault::lockLost:
      return "lockLost";
  }
  return "diskFull";
}

bool isFinal(StorageFault fault) {
  return fault == StorageFault::replaced || fault == StorageFault::lockLost;
}

LibraryStorageHealth::LibraryStorageHealth(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

LibraryStorageHealth::~LibraryStorageHealth() = default;

std::optional<StorageFault> LibraryStorageHealth::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

std::uint64_t LibraryStorageHealth::faultsBegun() const {
  std::lock_guard lock(mutex_);
  return faultsBegun_;
}

asio::awaitable<bool> LibraryStorageHealth::waitUntilWritable() {
  // Without a fault this answers true at once, with no sleep and no look at cancellation. True is
  // only a snapshot: a new fault may begin right after it.
  while (fault()) {
    try {
      co_await collaborators_.clock->sleep(kWaitPollInterval);
    } catch (const std::system_error&) {
      co_return false;
    }
    // A sleep may also return normally in a cancelled coroutine; without this the caller could be
    // told true after its cancellation.
    if (co_await platform::isCancelled()) co_return false;
  }
  co_return true;
}

LibraryStorageHealth::Observation LibraryStorageHealth::observe(asio::any_io_executor deliverOn,
                                                                Observer observer) {
  return changes_.addObserver(std::string(kFaultChanged), std::move(deliverOn),
                              [observer = std::move(observer)](const platform::Notification& change) {
                                // The type has to match what publishLocked posts: an optional,
                                // empty when the fault has ended.
                                observer(*change.payloadAs<std::optional<StorageFault>>());
                              });
}

std::optional<std::uintmax_t> LibraryStorageHealth::freeBytes() const {
  {
    std::lock_guard lock(mutex_);
    if (freeBytesForTesting_) return freeBytesForTesting_;
  }
  // Called with the mutex released. No value means the room is unknown, which probe() does not
  // take as a lack of room.
  return collaborators_.freeBytes ? collaborators_.freeBytes() : std::nullopt;
}

void LibraryStorageHealth::setFreeBytesForTesting(std::optional<std::uintmax_t> bytes) {
  std::lock_guard lock(mutex_);
  freeBytesForTesting_ = bytes;
}

LibraryStorageHealth::Observation LibraryStorageHealth::observeRoomShortages(asio::any_io_executor deliverOn,
                                                                             RoomObserver observer) {
  return changes_.addObserver(std::string(kRoomShortage), std::move(deliverOn),
                              [observer = std::move(observer)](const platform::Notification& shortage) {
                                observer(*shortage.payloadAs<RoomShortage>());
                              });
}

void LibraryStorageHealth::noteRoomShortage(RoomShortage shortage) {
  // Whole megabytes, rounded down: 1,572,864 bytes are logged as 1 MB. Logged before the post,
  // which moves the shortage away.
  LogError(shortage.work + " needs " + std::to_string(shortage.neededBytes / (1024 * 1024)) +
               " MB free on the library's disk, which has " +
               std::to_string(shortage.freeBytes / (1024 * 1024)) + " MB: it waits until there is room",
           LogCategory::database);
  changes_.post(kRoomShortage, std::move(shortage));
}

// The caller holds mutex_, so changes are posted in the order the fault took them.
void LibraryStorageHealth::publishLocked(std::optional<StorageFault> fault) {
  changes_.post(kFaultChanged, fault);
}

void LibraryStorageHealth::noteLibraryFileChange(LibraryFileChange change) {
  std::lock_guard lock(mutex_);
  // The first one ended the writes; what came after it changes nothing.
  if (!libraryFileChange_) libraryFileChange_ = std::move(change);
}

std::optional<LibraryFileChange> LibraryStorageHealth::libraryFileChange() const {
  std::lock_guard lock(mutex_);
  return libraryFileChange_;
}

void LibraryStorageHealth::noteRefusedWrite(StorageFault fault) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load(std::memory_order_acquire)) return;
    // Only a final fault replaces one that stands, and nothing replaces a final one: ioError after
    // diskFull is dropped, replaced after diskFull is taken, lockLost after replaced is dropped. A
    // passing fault thus gets further only when there was none, so each starts a single chain of
    // probes.
    if (fault_ && (isFinal(*fault_) || !isFinal(fault))) return;
    const bool began = !fault_;
    fault_ = fault;
    // A passing fault that turns final still counts as one.
    if (began) ++faultsBegun_;
    // Before anyone hears of it: from now on the file layer lets no write through.
    if (isFinal(fault)) writesEnded_.store(true, std::memory_order_release);
    publishLocked(fault);
    // Nothing ends it: no probe is tried.
    if (isFinal(fault)) {
      LogError("The library takes no more writes in this run (" + std::string(toString(fault)) + ")",
               LogCategory::database);
      return;
    }
  }
  // Out of SQLite's call: the probes begin on the write queue, after the job that met the refusal.
  asio::post(collaborators_.probeExecutor, [this] { beginProbing(); });
}

void LibraryStorageHealth::beginProbing() {
  if (stopped_) return;
  const std::optional<StorageFault> current = fault();
  // A final fault may have taken the place of the passing one between the post and this job.
  if (!current || isFinal(*current)) return;
  const auto now = collaborators_.clock->steadyNow();
  // probeDelay_ still holds the delay the last fault ended with. A fault back within the window
  // goes on from there: recovered at four times the first delay, it starts at eight times, up to
  // the longest.
  const bool recurred = lastRecovery_ && now - *lastRecovery_ < kRecurrenceWindow;
  probeDelay_ = recurred ? std::min<std::chrono::nanoseconds>(probeDelay_ * 2, kLongestProbeDelay)
                         : std::chrono::nanoseconds(kFirstProbeDelay);
  LogError(
      std::string(faultDescription(*current)) + "; storing and processing wait until it takes writes again",
      LogCategory::database);
  armProbe(probeDelay_);
}

void LibraryStorageHealth::armProbe(std::chrono::nanoseconds delay) {
  if (stopped_) return;
  probeTimer_ = collaborators_.clock->makeTimer(collaborators_.probeExecutor);
  probeTimer_->expiresAfter(delay);
  probeTimer_->asyncWait([this](std::error_code error) {
    if (error) return;
    probe();
  });
}

void LibraryStorageHealth::probe() {
  if (stopped_) return;
  const std::optional<StorageFault> current = fault();
  if (!current || isFinal(*current)) return;
  bool writable = false;
  const std::optional<std::uintmax_t> free = freeBytes();
  // On a full disk known to have too little room the write is not even tried, and this counts as a
  // failed probe. Other faults, or unknown room, always lead to a try.
  if (*current != StorageFault::diskFull || !free || *free >= kLeastFreeBytesToProbe) {
    writable = collaborators_.probeWrite && collaborators_.probeWrite();
  }
  if (!writable) {
    probeDelay_ = std::min<std::chrono::nanoseconds>(probeDelay_ * 2, kLongestProbeDelay);
    armProbe(probeDelay_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A final fault met meanwhile stands.
    if (fault_ && isFinal(*fault_)) return;
    fault_.reset();
    publishLocked(std::nullopt);
  }
  // Noted after the fault is cleared: a refusal in between only posts beginProbing, which waits
  // behind this job on a serial executor and so reads the new time.
  lastRecovery_ = collaborators_.clock->steadyNow();
  LogInfo("The disk that holds the library takes writes again", LogCategory::database);
}

void LibraryStorageHealth::stop() {
  // Two flags: the atomic one turns away refusals from other threads, the plain one the probing
  // jobs already queued. The fault itself stays, so a wait under way ends by its cancellation, not
  // by this.
  stopping_.store(true, std::memory_order_release);
  stopped_ = true;
  probeTimer_.reset();
}

}  // namespace quorvel
