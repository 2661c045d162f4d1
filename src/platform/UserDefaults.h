// The settings store: typed values under string keys, registered defaults that are never written,
// and one JSON file replaced atomically, so a crash leaves the old or the new file. A change takes
// effect in memory at once and is written shortly after, off the caller's thread: the changes of
// that window go to the file in one write. A usage counter (setCounter) waits longer, up to
// kCounterWriteDelay, so counters raised on every web request cost at most one write in that time;
// they go sooner with any other change's write. synchronize() writes at once and waits; so do a
// store's destruction and the program's quit. A change made within its window before a crash may
// be lost, never half-written. A write that fails (a full disk, a folder that cannot be written) is
// tried again after a second, then twice as long each time up to a minute, until one succeeds; the
// store's owner hears of it once per spell of failures. The program uses standard(); tests build
// their own store on a temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace quorvel::platform {

class Clock;
class Timer;
class UserDefaults;

// Ends the observation of one settings key when destroyed or reset. Once reset() has returned, no
// delivery starts any more, even one already posted; a delivery already running on another thread
// may still finish. It may outlive its store.
class KeyObservation {
 public:
  KeyObservation() = default;
  KeyObservation(KeyObservation&& other) noexcept = default;
  KeyObservation& operator=(KeyObservation&& other) noexcept;
  KeyObservation(const KeyObservation&) = delete;
  KeyObservation& operator=(const KeyObservation&) = delete;
  ~KeyObservation();

  void reset();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class UserDefaults;
  struct Entry;
  KeyObservation(std::weak_ptr<UserDefaults*> store, std::shared_ptr<Entry> entry);

  std::weak_ptr<UserDefaults*> store_;
  std::shared_ptr<Entry> entry_;
};

class UserDefaults {
 public:
  using Date = std::chrono::system_clock::time_point;
  using KeyObservation = platform::KeyObservation;
  // The key's value as object() reads it: stored, else registered, else nothing.
  using KeyHandler = std::function<void(const std::optional<nlohmann::json>& value)>;

  // $XDG_CONFIG_HOME/Quorvel/settings.json.
  static UserDefaults& standard();
  // A named suite, stored as <name>.json beside the standard file; nothing for a name that is
  // empty, starts with "." or holds "/" or NUL, and for "settings" (the standard file's own name).
  // Each call makes a new store: keep one per suite, or two would overwrite each other's changes.
  static std::unique_ptr<UserDefaults> suite(std::string_view name);
  static std::filesystem::path standardFilePath();

  // How long after a change its write waits for the changes that follow it.
  static constexpr std::chrono::milliseconds kWriteDelay{250};
  // How long a counter's change may wait for its write.
  static constexpr std::chrono::seconds kCounterWriteDelay{30};
  // How long a failed write waits before it is tried again: twice as long after each failure, from
  // the first delay up to the longest, until one succeeds.
  static constexpr std::chrono::seconds kFirstRetryDelay{1};
  static constexpr std::chrono::seconds kLongestRetryDelay{60};

  // Told when a write fails after the last one succeeded (why, in the system's words) and when one
  // succeeds again after failures (nothing): once per spell of failures, however often it is
  // retried meanwhile. Called on the writing thread, outside the store's locks.
  using WriteFailureHandler = std::function<void(const std::optional<std::string>& failure)>;
  // Test seam: writes the file's whole text in place of the atomic write; it throws to fail.
  using FileWriter = std::function<void(const std::filesystem::path& file, const std::string& text)>;

  // Loads the file when it exists. A file that cannot be parsed (or nests deeper than the bound of
  // outside JSON) is moved aside to "<name>.unreadable" (or "<name>.unreadable-N" when that is
  // taken) so that the next write does not destroy what it held, and the store starts empty. Temporary files
  // of writes killed more than ten minutes ago are removed. The delayed writes run on the global queue at the
  // system clock's time (reached at the first of them).
  explicit UserDefaults(std::filesystem::path file);
  // The same with the delayed writes timed by clock and run on writeExecutor (tests: virtual time).
  UserDefaults(std::filesystem::path file, Clock& clock, asio::any_io_executor writeExecutor);
  // Writes what is still unwritten and waits for it.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::filesystem::path& filePath() const { return file_; }

  // Reads look at the stored value first, then at the registered default.
  std::optional<nlohmann::json> object(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Text only for a stored string (numbers are not turned into text).
  std::optional<std::string> string(std::string_view key) const;
  // Booleans read true from true, a non-zero number or "true"/"yes"/"1" in any case; else false.
  bool boolean(std::string_view key) const;
  // Numbers (integers truncate toward zero) and numeric strings (read without the locale); else 0.
  std::int64_t integer(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  // Dates are stored as seconds since 1970; nothing for a number the clock cannot hold.
  std::optional<Date> date(std::string_view key) const;
  // Binary data is stored as base64 text.
  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;

  // Text that is not valid UTF-8 is written to the file with U+FFFD in place of the bad bytes.
  void setObject(std::string_view key, nlohmann::json value);
  void setString(std::string_view key, std::string_view value);
  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setDouble(std::string_view key, double value);
  void setDate(std::string_view key, Date value);
  // setInteger for a usage counter, whose write may wait kCounterWriteDelay.
  void setCounter(std::string_view key, std::int64_t value);
  void setData(std::string_view key, const std::vector<std::uint8_t>& value);
  void remove(std::string_view key);

  // Merges a JSON object of defaults; later registrations replace earlier ones key by key.
  void registerDefaults(const nlohmann::json& defaults);

  // Posts the key's current value to deliverOn at once, then its new value after every change of
  // that value written through this store (a set, a remove, or a registerDefaults that changes
  // what the key reads). Writes that leave the value as it was deliver nothing. Deliveries keep
  // the order of the writes, also across threads. deliverOn must name an executor.
  [[nodiscard]] KeyObservation observe(std::string key, asio::any_io_executor deliverOn, KeyHandler handler);

  // Every stored key and value (not the defaults), for export.
  nlohmann::json storedValues() const;
  // Replaces every stored key and value with those of the object in one write of the file, made
  // before it returns, so a crash leaves either the old settings or the new ones, never a mix.
  // Registered defaults stay. Observers of keys whose value changed are told as after a set or a
  // remove. Anything but an object changes nothing.
  void replaceStoredValues(nlohmann::json values);

  // Where the file the store could not read at its start was moved (the file itself when it could
  // not be moved); nothing when it read its file or found none.
  std::optional<std::filesystem::path> unreadableFileSetAside() const;

  // The error text of the last failed write, or nothing when the last write succeeded.
  std::optional<std::string> lastWriteError() const;
  void setWriteFailureHandler(WriteFailureHandler handler);
  void setFileWriterForTesting(FileWriter writer);
  // Writes the values in memory at once when the file does not hold them yet (a change still
  // waiting for its write, or a write that failed) and waits for the write. True when the file
  // now holds them.
  bool synchronize();

 private:
  friend KeyObservation;

  std::optional<nlohmann::json> lookupLocked(std::string_view key) const;
  void storeLocked(std::string_view key, nlohmann::json value,
                   std::chrono::nanoseconds writeDelay = kWriteDelay);
  // Marks the values changed and sets a timer to write them after the delay, unless a write is
  // already due by then.
  void scheduleWriteLocked(std::chrono::nanoseconds writeDelay = kWriteDelay);
  // Sets the timer of a write after the delay, unless one is due by then or the store is ending.
  void armWriteLocked(std::chrono::nanoseconds writeDelay);
  // Writes the values as they are now unless the file already holds them; false when it failed.
  // Takes writeMutex_, then mutex_: never called with mutex_ held.
  bool writeNow();
  // What each observed key reads now (only the keys of onlyKeysOf when given), once per key.
  std::vector<std::pair<std::string, std::optional<nlohmann::json>>> observedValuesLocked(
      const nlohmann::json* onlyKeysOf) const;
  // Delivers the key's value to its observers when it is no longer what it was before the write.
  void publishLocked(std::string_view key, const std::optional<nlohmann::json>& before);
  void removeObserver(const std::shared_ptr<KeyObservation::Entry>& entry);
  static void deliver(const std::shared_ptr<KeyObservation::Entry>& entry,
                      std::optional<nlohmann::json> value);

  // What a delayed write reaches the store through: cleared at the store's end, under the mutex
  // that a running delayed write holds.
  struct WriteTarget {
    std::mutex mutex;
    UserDefaults* store = nullptr;
  };

  std::filesystem::path file_;
  Clock& clock_;
  // Empty until the first delayed write of a store on the global queue; guarded by mutex_.
  asio::any_io_executor writeExecutor_;
  mutable std::mutex mutex_;
  // One write at a time, in the order the values were taken: taken before mutex_.
  std::mutex writeMutex_;
  nlohmann::json values_ = nlohmann::json::object();
  nlohmann::json defaults_ = nlohmann::json::object();
  std::optional<std::string> lastWriteError_;
  // Set once, by the constructor.
  std::optional<std::filesystem::path> setAside_;
  // Under mutex_: the wait before the next retry of a failed write; zero while writes succeed.
  std::chrono::nanoseconds retryDelay_{0};
  WriteFailureHandler writeFailureHandler_;
  // Under writeMutex_.
  FileWriter fileWriter_;
  // Raised by every change; the file holds the values of writtenChange_.
  std::uint64_t change_ = 0;
  std::uint64_t writtenChange_ = 0;
  // Under mutex_: the timer of the write that the changes since the last one wait for, and when
  // it is due.
  bool writeScheduled_ = false;
  std::chrono::steady_clock::time_point writeDue_;
  bool stopping_ = false;
  std::unique_ptr<Timer> writeTimer_;
  std::shared_ptr<WriteTarget> writeTarget_;
  std::vector<std::shared_ptr<KeyObservation::Entry>> observers_;
  // What tokens reach the store through; emptied when the store goes, so a later reset() does not
  // touch it.
  std::shared_ptr<UserDefaults*> self_;
};

// Base64 (standard alphabet, padded) used for binary settings values.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace quorvel::platform
