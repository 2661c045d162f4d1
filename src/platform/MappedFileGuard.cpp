/*
 * Shares a fixed table of slots between ordinary threads and a SIGBUS handler, using atomics in
 * place of a lock. guard() claims a slot, fills in its owner and then publishes the range; a
 * non-zero start is what makes the slot count for the handler. The first guard() also installs the
 * handler and keeps the previous action for faults that no slot covers.
 */
#include "platform/MappedFileGuard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace quorvel::platform {

namespace {

// Read by the signal handler: lock-free atomics only.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> start{0};  // 0: no range
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> faulted{nullptr};
  std::atomic<int> wake{-1};
};

Slot slots[MappedFileGuard::kSlots];
struct sigaction previousAction {};
std::uintptr_t pageSize = 4096;
std::once_flag installed;

// Hands the fault to whoever handled SIGBUS before; by default the access faults again with the
// default action and ends the process.
void passOn(int signal, siginfo_t* info, void* context) {
  // SA_SIGINFO tells which of the two handler signatures was registered, and so which field may be
  // called.
  if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
    previousAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void onBusFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only a fault the kernel raised for an access names the address (not a kill(2)).
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {
    for (Slot& slot : slots) {
      const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
      // The end is exclusive: for a range 0x1000 to 0x3000, address 0x2fff matches and 0x3000 does
      // not.
      if (start == 0 || address < start || address >= slot.end.load(std::memory_order_acquire)) continue;
      // Rounds down to the page start: with 4096-byte pages, 0x5123 becomes 0x5000.
      void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
      // MAP_FIXED replaces just this page, so the interrupted access finds memory when it is
      // retried after the return.
      if (::mmap(page, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
          MAP_FAILED) {
        break;
      }
      if (std::atomic<bool>* faulted = slot.faulted.load(std::memory_order_acquire)) {
        faulted->store(true, std::memory_order_release);
      }
      if (const int wake = slot.wake.load(std::memory_order_acquire); wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
      }
      // mmap and write may have changed errno, which the interrupted code could be about to read.
      errno = savedErrno;
      return;
    }
  }
  errno = savedErrno;
  passOn(signal, info, context);
}

void install() {
  // Set before the handler is installed, since the handler masks addresses with it.
  pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = onBusFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previousAction);
}

// An atomic built on a lock could deadlock if the signal interrupted the thread holding that lock.
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

}  // namespace

int MappedFileGuard::guard(const void* start, std::size_t length, const Owner& owner) {
  if (start == nullptr || length == 0) return -1;
  std::call_once(installed, install);
  for (int index = 0; index < kSlots; ++index) {
    Slot& slot = slots[index];
    // Reset on each pass, because a failed exchange overwrites it with true.
    bool free = false;
    if (!slot.taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    // The owner goes in before the range, so a fault that matches the range finds whom to tell.
    slot.faulted.store(owner.faulted, std::memory_order_release);
    slot.wake.store(owner.wake, std::memory_order_release);
    update(index, start, length);
    return index;
  }
  return -1;
}

void MappedFileGuard::update(int slot, const void* start, std::size_t length) {
  if (slot < 0 || slot >= kSlots) return;
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  // No range while the two ends change: the handler never sees half of each.
  slots[slot].start.store(0, std::memory_order_release);
  slots[slot].end.store(from + length, std::memory_order_release);
  slots[slot].start.store(from, std::memory_order_release);
}

void MappedFileGuard::release(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].start.store(0, std::memory_order_release);
  slots[slot].end.store(0, std::memory_order_release);
  slots[slot].faulted.store(nullptr, std::memory_order_release);
  slots[slot].wake.store(-1, std::memory_order_release);
  // Freed last: a guard() claiming the slot earlier could have its new values wiped by the resets
  // above.
  slots[slot].taken.store(false, std::memory_order_release);
}

}  // namespace quorvel::platform
