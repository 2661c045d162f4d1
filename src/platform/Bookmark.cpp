#include "platform/Bookmark.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/FileIdentity.h"
#include "platform/JsonNesting.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kVolumeUuidKey = "volumeUUID";
constexpr std::string_view kFileNumberKey = "fileNumber";

using Identity = Bookmark::Identity;

[[noreturn]] void fail(std::int64_t code, const std::string& description) {
  throw BookmarkError(code, description);
}

// One spelling per place: "/a/./b/" and "/a/b" name the same entry.
std::string pathKey(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Throws std::system_error when the entry or its volume cannot be read.
Identity entryIdentity(const fs::path& path) {
  const FileIdentityAttributes attributes = fileIdentityAttributes(path);
  return {volumeUuidString(attributes), attributes.fileNumber};
}

// The volume is read only when the number matches, since reading it means reading the mount table.
bool hasIdentity(const fs::path& path, const Identity& wanted) {
  try {
    const FileIdentityAttributes attributes = fileIdentityAttributes(path);
    return attributes.fileNumber == wanted.fileNumber && volumeUuidString(attributes) == wanted.volumeUuid;
  } catch (const std::system_error&) {
    return false;
  }
}

// A link at the path that leads to the entry: a folder moved and linked back to its old place is
// still found there, at the path it was chosen by.
bool leadsTo(const fs::path& path, const Identity& wanted) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return false;
  const fs::path target = fs::canonical(path, error);
  return !error && hasIdentity(target, wanted);
}

struct Recorded {
  fs::path path;
  Identity identity;
};

Recorded parse(std::span<const std::uint8_t> data) {
  constexpr std::string_view kMalformed = "Bookmark data is malformed or of an unknown version";
  const nlohmann::json json = parseBoundedJson(data);
  if (!json.is_object()) fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  const auto version = json.find(kVersionKey);
  const auto path = json.find(kPathKey);
  const auto volume = json.find(kVolumeUuidKey);
  const auto number = json.find(kFileNumberKey);
  if (version == json.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != Bookmark::kFormatVersion || path == json.end() || !path->is_string() ||
      volume == json.end() || !volume->is_string() || number == json.end() || !number->is_number_unsigned()) {
    fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  }
  Recorded recorded{fs::path(path->get<std::string>()),
                    {volume->get<std::string>(), number->get<std::uint64_t>()}};
  if (!recorded.path.is_absolute() || recorded.identity.volumeUuid.empty() ||
      recorded.identity.fileNumber == 0) {
    fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  }
  return recorded;
}

// Paths marked scoped by a resolution, and the accesses open on each.
class ScopeRegistry {
 public:
  static ScopeRegistry& shared() {
    // Never destroyed: a scan on another thread may still end its access at exit.
    static auto* const registry = new ScopeRegistry;
    return *registry;
  }

  void markScoped(const fs::path& path) {
    std::lock_guard lock(mutex_);
    scoped_.insert(pathKey(path));
  }

  bool start(const fs::path& path) {
    const std::string key = pathKey(path);
    std::lock_guard lock(mutex_);
    if (!scoped_.contains(key)) return false;
    ++counts_[key];
    return true;
  }

  void stop(const fs::path& path) {
    const std::string key = pathKey(path);
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    if (found == counts_.end()) return;
    if (--found->second == 0) counts_.erase(found);
  }

  std::int64_t count(const fs::path& path) const {
    const std::string key = pathKey(path);
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(key);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> scoped_;
  std::unordered_map<std::string, std::int64_t> counts_;
};

}  // namespace

Bookmark::Data Bookmark::create(const fs::path& path) {
  if (!path.is_absolute()) fail(kCreationFailedCode, "A bookmark needs an absolute path: " + path.string());
  const fs::path normalized(pathKey(path));
  Identity identity;
  try {
    identity = entryIdentity(normalized);
  } catch (const std::system_error& error) {
    fail(kCreationFailedCode, error.what());
  }
  // Without a number the entry could never be recognised again.
  if (identity.fileNumber == 0) fail(kCreationFailedCode, "No file number for " + normalized.string());

  nlohmann::json json = {{kVersionKey, kFormatVersion},
                         {kPathKey, normalized.string()},
                         {kVolumeUuidKey, identity.volumeUuid},
                         {kFileNumberKey, identity.fileNumber}};
  std::string text;
  try {
    text = json.dump();
  } catch (const nlohmann::json::type_error&) {
    // A path that is not UTF-8 cannot be written as JSON text without changing it.
    fail(kCreationFailedCode, "A bookmark needs a path in UTF-8: " + normalized.string());
  }
  return Data(text.begin(), text.end());
}

Bookmark::Resolution Bookmark::resolve(std::span<const std::uint8_t> data) {
  const Recorded recorded = parse(data);
  if (hasIdentity(recorded.path, recorded.identity) || leadsTo(recorded.path, recorded.identity)) {
    ScopeRegistry::shared().markScoped(recorded.path);
    return {recorded.path, false};
  }

  // Renaming keeps a file's number and volume, so a folder renamed in place is still in its parent.
  std::error_code error;
  for (fs::directory_iterator it(recorded.path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path() == recorded.path || !hasIdentity(it->path(), recorded.identity)) continue;
    ScopeRegistry::shared().markScoped(it->path());
    return {it->path(), true};
  }
  fail(kUnresolvableCode, "Bookmark could not be resolved: " + recorded.path.string());
}

std::optional<Bookmark::Identity> Bookmark::recordedIdentity(std::span<const std::uint8_t> data) {
  try {
    return parse(data).identity;
  } catch (const BookmarkError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Bookmark::Identity> Bookmark::identityOf(const fs::path& path) {
  try {
    return entryIdentity(fs::path(pathKey(path)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool Bookmark::startAccessing(const fs::path& path) { return ScopeRegistry::shared().start(path); }

void Bookmark::stopAccessing(const fs::path& path) { ScopeRegistry::shared().stop(path); }

std::int64_t Bookmark::accessCount(const fs::path& path) { return ScopeRegistry::shared().count(path); }

}  // namespace quorvel::platform
