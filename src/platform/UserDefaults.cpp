#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <asio/post.hpp>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FatalError.h"
#include "platform/GlobalQueue.h"
#include "platform/JsonNesting.h"
#include "platform/SystemPaths.h"
#include "platform/WholeFile.h"

namespace quorvel::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStandardFileStem = "settings";

// "settings" is refused too: its file is the standard store's, and two stores on one file would
// overwrite each other's changes.
bool isSafeSuiteName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != kStandardFileStem;
}

std::string lowercaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Numeric text with surrounding blanks allowed; parsed without the locale, so "1.5" reads the same
// whichever decimal separator the user's locale has.
std::string_view trimmedNumberText(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <class Number>
std::optional<Number> parseWhole(std::string_view text) {
  text = trimmedNumberText(text);
  Number parsed{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return parsed;
}

std::optional<double> numberFrom(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parseWhole<double>(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Keeps an unreadable settings file under a name no earlier unreadable file holds, so repeated
// corruption never destroys what an earlier one kept. Where it went; nothing when it could not move.
std::optional<fs::path> moveAside(const fs::path& file) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path aside = file.string() + ".unreadable";
    if (attempt > 0) aside += "-" + std::to_string(attempt);
    std::error_code error;
    if (fs::symlink_status(aside, error).type() != fs::file_type::not_found) continue;
    fs::rename(file, aside, error);
    if (error) return std::nullopt;
    return aside;
  }
  return std::nullopt;
}

// One line per key with its value compact: pretty-printing every level would indent each line by
// its depth, which for a deeply nested value makes the file quadratic in that depth.
std::string settingsFileText(const json& values) {
  if (values.empty()) return "{}";
  // Invalid UTF-8 in a string is written as U+FFFD: with the default handler dump() throws, and
  // the bad value would make every later write fail too.
  const auto compact = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string text = "{";
  for (const auto& [key, value] : values.items()) {
    text += text.size() == 1 ? "\n  " : ",\n  ";
    text += compact(json(key));
    text += ": ";
    text += compact(value);
  }
  text += "\n}";
  return text;
}

// A writer killed between creating its temporary file and renaming it leaves the file behind. One
// that old cannot belong to a write still running in another process.
void removeStaleTemporaryFiles(const fs::path& target) {
  constexpr auto kStaleAfter = std::chrono::minutes(10);
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code statError;
    if (!it->is_regular_file(statError)) continue;
    const auto modified = it->last_write_time(statError);
    if (statError || now - modified < kStaleAfter) continue;
    fs::remove(it->path(), statError);
  }
}

}  // namespace

fs::path UserDefaults::standardFilePath() {
  const fs::path base = configDirectory().value_or(temporaryDirectory());
  return base / "Quorvel" / (std::string(kStandardFileStem) + ".json");
}

UserDefaults& UserDefaults::standard() {
  // Never destroyed: other threads may still change settings while the process ends. What is still
  // unwritten at a normal exit is written by an exit handler, registered once the crypto library's
  // own is (the atomic write draws its temporary name from it), so that it runs before that one.
  static UserDefaults* const store = [] {
    auto* made = new UserDefaults(standardFilePath());
    try {
      (void)randomBytes(1);
    } catch (const std::exception&) {
      // A random source that fails now fails the write at exit too: that write then reports it.
    }
    std::atexit([] { standard().synchronize(); });
    return made;
  }();
  return *store;
}

std::unique_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (!isSafeSuiteName(name)) return nullptr;
  return std::make_unique<UserDefaults>(standardFilePath().parent_path() / (std::string(name) + ".json"));
}

struct KeyObservation::Entry {
  std::string key;
  asio::any_io_executor executor;
  UserDefaults::KeyHandler handler;
  std::atomic<bool> active{true};
};

KeyObservation::KeyObservation(std::weak_ptr<UserDefaults*> store, std::shared_ptr<Entry> entry)
    : store_(std::move(store)), entry_(std::move(entry)) {}

KeyObservation& KeyObservation::operator=(KeyObservation&& other) noexcept {
  if (this != &other) {
    reset();
    store_ = std::move(other.store_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

KeyObservation::~KeyObservation() { reset(); }

void KeyObservation::reset() {
  if (!entry_) return;
  // Cleared first: a delivery already posted checks it before calling the handler.
  entry_->active = false;
  if (auto store = store_.lock()) (*store)->removeObserver(entry_);
  entry_.reset();
  store_.reset();
}

UserDefaults::UserDefaults(fs::path file) : UserDefaults(std::move(file), Clock::system(), {}) {}

UserDefaults::UserDefaults(fs::path file, Clock& clock, asio::any_io_executor writeExecutor)
    : file_(std::move(file)),
      clock_(clock),
      writeExecutor_(std::move(writeExecutor)),
      writeTarget_(std::make_shared<WriteTarget>()),
      self_(std::make_shared<UserDefaults*>(this)) {
  writeTarget_->store = this;
  removeStaleTemporaryFiles(file_);
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Nested past the bound of outside JSON it is as unreadable as a broken file: copying its values,
  // or writing them, would recurse once per level.
  json parsed = parseBoundedJson(buffer.str());
  if (parsed.is_object()) {
    values_ = std::move(parsed);
    return;
  }
  setAside_ = moveAside(file_);
  if (!setAside_) setAside_ = file_;
}

UserDefaults::~UserDefaults() {
  {
    // Waits for a delayed write that is running; none starts afterwards.
    std::lock_guard cutOff(writeTarget_->mutex);
    writeTarget_->store = nullptr;
  }
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : observers_) entry->active = false;
    self_.reset();
    stopping_ = true;
    timer = std::move(writeTimer_);
  }
  timer.reset();  // cancels its wait
  writeNow();
}

std::optional<json> UserDefaults::lookupLocked(std::string_view key) const {
  const std::string name(key);
  if (auto it = values_.find(name); it != values_.end()) return *it;
  if (auto it = defaults_.find(name); it != defaults_.end()) return *it;
  return std::nullopt;
}

std::optional<json> UserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return lookupLocked(key);
}

bool UserDefaults::contains(std::string_view key) const { return object(key).has_value(); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto value = object(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool UserDefaults::boolean(std::string_view key) const {
  auto value = object(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    const std::string text = lowercaseAscii(value->get<std::string>());
    return text == "true" || text == "yes" || text == "1";
  }
  return false;
}

std::optional<std::int64_t> UserDefaults::optionalInteger(std::string_view key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Whole-number text is read exactly; going through double would round past 2^53.
  if (value->is_string()) {
    if (auto whole = parseWhole<std::int64_t>(value->get_ref<const std::string&>())) return whole;
  }
  auto number = numberFrom(*value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  if (*number >= 9.2e18 || *number <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*number));
}

std::int64_t UserDefaults::integer(std::string_view key) const { return optionalInteger(key).value_or(0); }

double UserDefaults::doubleValue(std::string_view key) const {
  auto value = object(key);
  if (!value) return 0.0;
  return numberFrom(*value).value_or(0.0);
}

std::optional<UserDefaults::Date> UserDefaults::date(std::string_view key) const {
  auto value = object(key);
  if (!value || !value->is_number()) return std::nullopt;
  const double seconds = value->get<double>();
  // Beyond this the clock's nanosecond count overflows, which is undefined behaviour.
  constexpr double kLimitSeconds = 9.2e9;
  if (!std::isfinite(seconds) || seconds >= kLimitSeconds || seconds <= -kLimitSeconds) return std::nullopt;
  // Rounded, not truncated: a double just below a whole tick would otherwise lose one.
  return Date(std::chrono::round<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(std::string_view key) const {
  auto value = string(key);
  if (!value) return std::nullopt;
  return base64Decode(*value);
}

void UserDefaults::storeLocked(std::string_view key, json value, std::chrono::nanoseconds writeDelay) {
  std::optional<json> before;
  if (!observers_.empty()) before = lookupLocked(key);
  values_[std::string(key)] = std::move(value);
  scheduleWriteLocked(writeDelay);
  publishLocked(key, before);
}

void UserDefaults::deliver(const std::shared_ptr<KeyObservation::Entry>& entry, std::optional<json> value) {
  asio::post(entry->executor, [entry, value = std::move(value)] {
    if (entry->active) entry->handler(value);
  });
}

void UserDefaults::publishLocked(std::string_view key, const std::optional<json>& before) {
  if (observers_.empty()) return;
  const std::optional<json> after = lookupLocked(key);
  if (after == before) return;
  // Posted under the lock: two threads writing one key deliver in the order their writes took
  // effect, so the last value delivered is the value the store holds.
  for (const auto& entry : observers_) {
    if (entry->key == key) deliver(entry, after);
  }
}

KeyObservation UserDefaults::observe(std::string key, asio::any_io_executor deliverOn, KeyHandler handler) {
  // Delivering on the writer's thread would call the handler under the store's lock.
  if (!deliverOn) fatalError("UserDefaults.observe needs an executor to deliver on: " + key);
  auto entry = std::make_shared<KeyObservation::Entry>();
  entry->key = std::move(key);
  entry->executor = std::move(deliverOn);
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  observers_.push_back(entry);
  deliver(entry, lookupLocked(entry->key));
  return KeyObservation(self_, entry);
}

void UserDefaults::removeObserver(const std::shared_ptr<KeyObservation::Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, entry);
}

void UserDefaults::scheduleWriteLocked(std::chrono::nanoseconds writeDelay) {
  ++change_;
  armWriteLocked(writeDelay);
}

void UserDefaults::armWriteLocked(std::chrono::nanoseconds writeDelay) {
  if (stopping_) return;
  const auto due = clock_.steadyNow() + writeDelay;
  // Later changes do not put the write off: it goes at the time the first one set, or sooner for a
  // change that may wait less (a setting after a counter). A timer of its own for each write, so a
  // new one is never set while the last one's handler may still run; replacing the last one
  // cancels its wait.
  if (writeScheduled_ && writeDue_ <= due) return;
  writeScheduled_ = true;
  writeDue_ = due;
  // The global queue's threads start with its first use: a store that is only read starts none.
  if (!writeExecutor_) writeExecutor_ = GlobalQueue::shared().executor();
  writeTimer_ = clock_.makeTimer(writeExecutor_);
  writeTimer_->expiresAt(due);
  writeTimer_->asyncWait([target = writeTarget_](std::error_code error) {
    if (error) return;
    std::lock_guard lock(target->mutex);
    if (target->store != nullptr) target->store->writeNow();
  });
}

bool UserDefaults::writeNow() {
  // What the owner is told, once the locks are let go: a spell of failures begun, or ended.
  std::optional<std::optional<std::string>> tell;
  WriteFailureHandler handler;
  bool written = false;
  {
    std::lock_guard writing(writeMutex_);
    std::string text;
    std::uint64_t change = 0;
    {
      std::lock_guard lock(mutex_);
      writeScheduled_ = false;
      if (change_ == writtenChange_ && !lastWriteError_) return true;
      change = change_;
      text = settingsFileText(values_);
    }
    std::optional<std::string> failure;
    try {
      if (fileWriter_) {
        fileWriter_(file_, text);
      } else {
        fs::create_directories(file_.parent_path());
        writeFileAtomically(file_, text);
      }
    } catch (const std::system_error& error) {
      // The cause alone: the call and the path name a temporary file the owner never sees.
      failure = error.code().message();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    std::lock_guard lock(mutex_);
    const bool wasFailing = lastWriteError_.has_value();
    lastWriteError_ = failure;
    if (failure) {
      if (!wasFailing) tell = failure;
      // The values stay unwritten until a write succeeds: without a retry they would wait for the
      // next change, and be lost if the program ended first.
      retryDelay_ = retryDelay_.count() == 0
                        ? std::chrono::nanoseconds(kFirstRetryDelay)
                        : std::min<std::chrono::nanoseconds>(2 * retryDelay_, kLongestRetryDelay);
      armWriteLocked(retryDelay_);
    } else {
      writtenChange_ = change;
      retryDelay_ = std::chrono::nanoseconds(0);
      if (wasFailing) tell = std::optional<std::string>();
    }
    handler = writeFailureHandler_;
    written = !failure;
  }
  if (tell && handler) handler(*tell);
  return written;
}

void UserDefaults::setWriteFailureHandler(WriteFailureHandler handler) {
  std::lock_guard lock(mutex_);
  writeFailureHandler_ = std::move(handler);
}

void UserDefaults::setFileWriterForTesting(FileWriter writer) {
  std::lock_guard writing(writeMutex_);
  fileWriter_ = std::move(writer);
}

void UserDefaults::setObject(std::string_view key, json value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, std::move(value));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  setObject(key, std::string(value));
}
void UserDefaults::setBool(std::string_view key, bool value) { setObject(key, value); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) { setObject(key, value); }
void UserDefaults::setDouble(std::string_view key, double value) { setObject(key, value); }

void UserDefaults::setCounter(std::string_view key, std::int64_t value) {
  std::lock_guard lock(mutex_);
  storeLocked(key, value, kCounterWriteDelay);
}

void UserDefaults::setDate(std::string_view key, Date value) {
  setObject(key, std::chrono::duration<double>(value.time_since_epoch()).count());
}

void UserDefaults::setData(std::string_view key, const std::vector<std::uint8_t>& value) {
  setObject(key, base64Encode(value));
}

void UserDefaults::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::optional<json> before;
  if (!observers_.empty()) before = lookupLocked(key);
  if (values_.erase(std::string(key)) == 0) return;
  scheduleWriteLocked();
  publishLocked(key, before);
}

std::vector<std::pair<std::string, std::optional<json>>> UserDefaults::observedValuesLocked(
    const json* onlyKeysOf) const {
  // Only observed keys can need a delivery; a key observed twice is compared once.
  std::vector<std::pair<std::string, std::optional<json>>> values;
  for (const auto& entry : observers_) {
    if (onlyKeysOf != nullptr && !onlyKeysOf->contains(entry->key)) continue;
    const bool seen = std::any_of(values.begin(), values.end(),
                                  [&](const auto& earlier) { return earlier.first == entry->key; });
    if (!seen) values.emplace_back(entry->key, lookupLocked(entry->key));
  }
  return values;
}

void UserDefaults::registerDefaults(const json& defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(mutex_);
  const auto before = observedValuesLocked(&defaults);
  for (const auto& [key, value] : defaults.items()) defaults_[key] = value;
  for (const auto& [key, value] : before) publishLocked(key, value);
}

json UserDefaults::storedValues() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void UserDefaults::replaceStoredValues(json values) {
  if (!values.is_object()) return;
  {
    std::lock_guard lock(mutex_);
    const auto before = observedValuesLocked(nullptr);
    values_ = std::move(values);
    ++change_;
    for (const auto& [key, value] : before) publishLocked(key, value);
  }
  writeNow();
}

std::optional<fs::path> UserDefaults::unreadableFileSetAside() const { return setAside_; }

std::optional<std::string> UserDefaults::lastWriteError() const {
  std::lock_guard lock(mutex_);
  return lastWriteError_;
}

bool UserDefaults::synchronize() { return writeNow(); }

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    text.push_back(kBase64Alphabet[(triple >> 18) & 0x3f]);
    text.push_back(kBase64Alphabet[(triple >> 12) & 0x3f]);
    text.push_back(i + 1 < bytes.size() ? kBase64Alphabet[(triple >> 6) & 0x3f] : '=');
    text.push_back(i + 2 < bytes.size() ? kBase64Alphabet[triple & 0x3f] : '=');
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  std::array<int, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const unsigned char c = static_cast<unsigned char>(text[i + j]);
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        values[j] = 0;
        ++padding;
      } else if (padding > 0 || table[c] < 0) {
        return std::nullopt;
      } else {
        values[j] = table[c];
      }
    }
    const std::uint32_t triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    bytes.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>((triple >> 8) & 0xff));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(triple & 0xff));
  }
  return bytes;
}

}  // namespace quorvel::platform
