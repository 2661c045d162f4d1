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
constexpr std::string_view kBornAtKey = "bornAt";
constexpr std::string_view kLinkTargetKey = "linkTarget";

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
  return {volumeUuidString(attributes), attributes.fileNumber, attributes.bornAtNanoseconds};
}

// The volume is read only when the number matches, since reading it means reading the mount table.
bool hasIdentity(const fs::path& path, const Identity& wanted) {
  try {
    const FileIdentityAttributes attributes = fileIdentityAttributes(path);
    if (attributes.fileNumber != wanted.fileNumber) return false;
    const Identity found{volumeUuidString(attributes), attributes.fileNumber, attributes.bornAtNanoseconds};
    return Bookmark::agreement(wanted, found) != Bookmark::Agreement::different;
  } catch (const std::system_error&) {
    return false;
  }
}

// The folder a link leads to, when the path is a link to a folder.
std::optional<Identity> linkTargetIdentity(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return std::nullopt;
  const fs::path target = fs::canonical(path, error);
  if (error || !fs::is_directory(fs::symlink_status(target, error)) || error) return std::nullopt;
  try {
    Identity identity = entryIdentity(target);
    if (identity.fileNumber == 0) return std::nullopt;
    return identity;
  } catch (const std::system_error&) {
    return std::nullopt;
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

struct Parsed {
  fs::path path;
  Bookmark::Recorded recorded;
};

constexpr std::string_view kMalformed = "Bookmark data is malformed or of an unknown version";

// The identity held by the object's keys; a birth time is optional, as bookmarks made before it was
// recorded have none.
Identity parseIdentity(const nlohmann::json& json) {
  const auto volume = json.find(kVolumeUuidKey);
  const auto number = json.find(kFileNumberKey);
  const auto born = json.find(kBornAtKey);
  if (volume == json.end() || !volume->is_string() || number == json.end() || !number->is_number_unsigned() ||
      (born != json.end() && !born->is_number_integer())) {
    fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  }
  Identity identity{volume->get<std::string>(), number->get<std::uint64_t>(), std::nullopt};
  if (born != json.end()) identity.bornAtNanoseconds = born->get<std::int64_t>();
  if (identity.volumeUuid.empty() || identity.fileNumber == 0) {
    fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  }
  return identity;
}

void writeIdentity(nlohmann::json& json, const Identity& identity) {
  json[kVolumeUuidKey] = identity.volumeUuid;
  json[kFileNumberKey] = identity.fileNumber;
  if (identity.bornAtNanoseconds) json[kBornAtKey] = *identity.bornAtNanoseconds;
}

Parsed parse(std::span<const std::uint8_t> data) {
  const nlohmann::json json = parseBoundedJson(data);
  if (!json.is_object()) fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  const auto version = json.find(kVersionKey);
  const auto path = json.find(kPathKey);
  if (version == json.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != Bookmark::kFormatVersion || path == json.end() || !path->is_string()) {
    fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  }
  Parsed parsed{fs::path(path->get<std::string>()), {parseIdentity(json), std::nullopt}};
  if (const auto target = json.find(kLinkTargetKey); target != json.end()) {
    if (!target->is_object()) fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
    parsed.recorded.linkTarget = parseIdentity(*target);
  }
  if (!parsed.path.is_absolute()) fail(Bookmark::kMalformedDataCode, std::string(kMalformed));
  return parsed;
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

Bookmark::Agreement Bookmark::agreement(const Identity& recorded, const Identity& found) {
  if (recorded.volumeUuid != found.volumeUuid || recorded.fileNumber != found.fileNumber) {
    return Agreement::different;
  }
  if (!recorded.bornAtNanoseconds || !found.bornAtNanoseconds) return Agreement::numberOnly;
  return *recorded.bornAtNanoseconds == *found.bornAtNanoseconds ? Agreement::same : Agreement::different;
}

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

  nlohmann::json json = {{kVersionKey, kFormatVersion}, {kPathKey, normalized.string()}};
  writeIdentity(json, identity);
  // A link is chosen for the folder it leads to: that folder is the one to know again, whatever
  // another link put at the path in its place would lead to.
  if (const std::optional<Identity> target = linkTargetIdentity(normalized)) {
    nlohmann::json targetJson = nlohmann::json::object();
    writeIdentity(targetJson, *target);
    json[kLinkTargetKey] = std::move(targetJson);
  }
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
  const Parsed parsed = parse(data);
  const fs::path& path = parsed.path;
  const Identity& wanted = parsed.recorded.entry;
  if (hasIdentity(path, wanted) || leadsTo(path, wanted)) {
    ScopeRegistry::shared().markScoped(path);
    return {path, false};
  }

  // Renaming keeps a file's number and volume, so a folder renamed in place is still in its parent.
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (it->path() == path || !hasIdentity(it->path(), wanted)) continue;
    ScopeRegistry::shared().markScoped(it->path());
    return {it->path(), true};
  }
  fail(kUnresolvableCode, "Bookmark could not be resolved: " + path.string());
}

std::optional<Bookmark::Identity> Bookmark::recordedIdentity(std::span<const std::uint8_t> data) {
  std::optional<Recorded> identities = recorded(data);
  if (!identities) return std::nullopt;
  return std::move(identities->entry);
}

std::optional<Bookmark::Recorded> Bookmark::recorded(std::span<const std::uint8_t> data) {
  try {
    return parse(data).recorded;
  } catch (const BookmarkError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Bookmark::Recorded> Bookmark::recordedOf(const fs::path& path) {
  std::optional<Identity> entry = identityOf(path);
  if (!entry) return std::nullopt;
  return Recorded{std::move(*entry), linkTargetIdentity(fs::path(pathKey(path)))};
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
