/*
 * Builds a source watcher from a type text and a JSON configuration. createWatcher is the guarded
 * entry: it hands its arguments to build, which picks a branch by type, and it turns a thrown
 * failure into a logged null. The branches that read the JSON here do so through small typed
 * readers that answer nothing for an absent key or a value of the wrong kind, so both cases take
 * the same path. Folder and vault watchers also receive the recorded root identity and the
 * remembered drives before they are handed back.
 */
#include "sources/watchers/SourceWatcherFactory.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/clips/ChromeClipStorage.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/Url.h"
#include "core/settings/MailSourceConfig.h"
#include "sources/clips/BrowserClipsRuntime.h"
#include "sources/feedbin/FeedbinSourceWatcher.h"
#include "sources/feedbin/FeedbinSourceWatching.h"
#include "sources/watchers/ChromeSourceWatcher.h"
#include "sources/watchers/DrivesBelowRoot.h"
#include "sources/watchers/FileTreeSourceWatcher.h"
#include "sources/watchers/MailSourceWatcher.h"
#include "sources/watchers/StubSourceWatchers.h"

namespace quorvel {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr LogCategory kCategory = LogCategory::fileWatcher;

constexpr std::string_view kSecuredURLKey = "securedURL";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kBrowserKey = "browser";
constexpr std::string_view kURLsKey = "urls";
constexpr std::string_view kClipsURLKey = "clipsURL";
constexpr std::string_view kClipFolderKey = "clipFolder";

// The pointer leads into config, so it holds only while config lives and is not modified. A key
// that holds JSON null still yields a pointer; callers therefore test the kind too, and null then
// counts as missing because it is no text, number or array.
const Json* member(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const auto found = config.find(key);
  return found == config.end() ? nullptr : &*found;
}

constexpr std::string_view kTargetVolumeUUIDKey = "volumeUUID";
constexpr std::string_view kTargetFileNumberKey = "fileNumber";
constexpr std::string_view kTargetBornAtKey = "bornAt";

// The key names are arguments so that one pair of functions serves both the root keys and the
// nested link target. json must be an object or null: indexing by a text key turns null into an
// object and throws on other kinds.
void writeIdentity(Json& json, std::string_view volumeKey, std::string_view numberKey,
                   std::string_view bornKey, const platform::Bookmark::Identity& identity) {
  json[std::string(volumeKey)] = identity.volumeUuid;
  json[std::string(numberKey)] = identity.fileNumber;
  if (identity.bornAtNanoseconds) json[std::string(bornKey)] = *identity.bornAtNanoseconds;
}

std::optional<platform::Bookmark::Identity> readIdentity(const Json& json, std::string_view volumeKey,
                                                         std::string_view numberKey,
                                                         std::string_view bornKey) {
  const Json* volume = member(json, volumeKey);
  const Json* number = member(json, numberKey);
  const Json* born = member(json, bornKey);
  // The birth time may be absent, but one of the wrong kind rejects the whole identity instead of
  // being dropped. A parsed 42 is unsigned and passes as a file number, while -1, 4.0 and "42" are
  // refused. A birth time may be negative, since is_number_integer takes signed numbers as well.
  if (volume == nullptr || !volume->is_string() || number == nullptr || !number->is_number_unsigned() ||
      (born != nullptr && !born->is_number_integer())) {
    return std::nullopt;
  }
  platform::Bookmark::Identity identity{volume->get<std::string>(), number->get<std::uint64_t>(),
                                        std::nullopt};
  if (born != nullptr) identity.bornAtNanoseconds = born->get<std::int64_t>();
  return identity;
}

// The folder the source was added with, as the coordinator hands it over from the source's bookmark,
// and the drives the source remembers below it.
template <class Watcher>
std::shared_ptr<Watcher> expectingRoot(std::shared_ptr<Watcher> watcher, const Json& config) {
  // Without a readable identity the watcher is given no expectation about its root, yet the drives
  // are still handed over.
  if (std::optional<platform::Bookmark::Recorded> added = SourceWatcherFactory::rootIdentity(config)) {
    watcher->expectRoot(std::move(*added));
  }
  watcher->rememberDrives(DrivesBelowRoot::fromConfig(config));
  return watcher;
}

// An empty text comes back as a value, not as missing; for paths it is plainPath that refuses it.
std::optional<std::string> textValue(const Json& config, std::string_view key) {
  const Json* value = member(config, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The path of a "file://" text; any other value is no address.
std::optional<std::string> urlValue(const Json& config, std::string_view key) {
  const auto text = textValue(config, key);
  if (!text) return std::nullopt;
  return filePathOfURL(*text);
}

// A plain path text made absolute against the working directory, as a file address of it would
// be. An empty text names no folder: taken as a path it would quietly watch the working directory.
std::optional<std::string> plainPath(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // An absolute text is returned exactly as written, so "/a/../b" is not normalised.
  if (text.front() == '/') return text;
  std::error_code error;
  // With the working directory "/srv", "notes" becomes "/srv/notes". The error_code form reports a
  // failed lookup through error instead of throwing filesystem_error; in that case the relative
  // text itself is returned, so a result is not guaranteed to be absolute.
  const fs::path absolute = fs::absolute(fs::path(text), error);
  if (error) return text;
  return absolute.string();
}

std::optional<std::string> pathValue(const Json& config, std::string_view key) {
  const auto text = textValue(config, key);
  if (!text) return std::nullopt;
  return plainPath(*text);
}

std::optional<BookmarkSourceWatcher::BrowserType> parseBrowserType(std::string_view text) {
  using BrowserType = BookmarkSourceWatcher::BrowserType;
  // The texts of rawValue are all lower-case, so only the input needs folding: "Edge" becomes
  // "edge" and matches. A browser type left out of the list below cannot be parsed, even when
  // rawValue has a text for it.
  const std::string name = lowercasedIgnoringLocale(text);
  for (const BrowserType type : {BrowserType::safari, BrowserType::chrome, BrowserType::firefox,
                                 BrowserType::arc, BrowserType::edge}) {
    if (name == rawValue(type)) return type;
  }
  return std::nullopt;
}

// Every entry text, or nothing when the value is not a list of texts alone.
std::optional<std::vector<std::string>> textList(const Json& config, std::string_view key) {
  const Json* value = member(config, key);
  // An empty array passes and gives an empty list, which is not the same as nothing: for the
  // first, build makes a feed watcher without addresses, for the second it makes none. A mixed
  // list such as ["a", 3] gives nothing.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Json& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    texts.push_back(entry.get<std::string>());
  }
  return texts;
}

}  // namespace

void SourceWatcherFactory::writeRootIdentity(Json& config, const platform::Bookmark::Recorded& added) {
  writeIdentity(config, kRootVolumeUUIDKey, kRootFileNumberKey, kRootBornAtKey, added.entry);
  if (added.linkTarget) {
    // A fresh object replaces an earlier target whole, so no key of the old one survives.
    Json target = Json::object();
    writeIdentity(target, kTargetVolumeUUIDKey, kTargetFileNumberKey, kTargetBornAtKey, *added.linkTarget);
    config[std::string(kRootLinkTargetKey)] = std::move(target);
  } else {
    // An earlier link target must not stay behind, or rootIdentity would read it back as part of
    // this entry.
    config.erase(std::string(kRootLinkTargetKey));
  }
}

std::optional<platform::Bookmark::Recorded> SourceWatcherFactory::rootIdentity(const Json& config) {
  // The entry decides whether there is an identity at all: when it cannot be read, a link target
  // is not even looked at.
  std::optional<platform::Bookmark::Identity> entry =
      readIdentity(config, kRootVolumeUUIDKey, kRootFileNumberKey, kRootBornAtKey);
  if (!entry) return std::nullopt;
  platform::Bookmark::Recorded recorded{std::move(*entry)};
  if (const Json* target = member(config, kRootLinkTargetKey)) {
    // A target that cannot be read leaves linkTarget empty, and the entry still counts; the result
    // then equals that of a source added without a link.
    recorded.linkTarget = readIdentity(*target, kTargetVolumeUUIDKey, kTargetFileNumberKey, kTargetBornAtKey);
  }
  return recorded;
}

SourceWatcherFactory::SourceWatcherFactory(Options options) : options_(std::move(options)) {}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::createWatcher(std::string_view type,
                                                                   const std::string& sourceNamespace,
                                                                   const Json& config,
                                                                   SourcesDatabase& database) const {
  // A watcher's constructor may fail (its queue, its notice registrations, a Feedbin maker); the
  // caller reports a missing watcher as a failed start, so nothing may escape from here.
  try {
    // A null from build is returned directly, without a log line here; the lines below run only
    // after an exception.
    return build(type, sourceNamespace, config, database);
  } catch (const std::exception& error) {
    LogError(
        "Failed to create " + std::string(type) + " watcher for " + sourceNamespace + ": " + error.what(),
        kCategory);
  } catch (...) {
    // A thrown value that does not derive from std::exception has no what() to add to the message.
    LogError("Failed to create " + std::string(type) + " watcher for " + sourceNamespace, kCategory);
  }
  return nullptr;
}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::build(std::string_view type,
                                                           const std::string& sourceNamespace,
                                                           const Json& config,
                                                           SourcesDatabase& database) const {
  // The comparison is case-sensitive, so "Mail" falls through to the warning at the end. The mail,
  // bookmark and feed branches give null for an unusable configuration without logging it, whereas
  // the folder, Feedbin and Chrome makers log their reason first.
  if (type == "obsidian") return makeObsidianWatcher(sourceNamespace, config);
  if (type == "folder") return makeFolderWatcher(sourceNamespace, config);
  if (type == "mail") {
    std::optional<MailSourceConfig> mailConfig = MailSourceConfig::from(config);
    if (!mailConfig) return nullptr;
    return MailSourceWatcher::make(sourceNamespace, std::move(*mailConfig), options_.watcher);
  }
  if (type == "bookmark") {
    const auto browser = textValue(config, kBrowserKey);
    // A missing browser text and an unknown name both end as nullopt, so the single test below
    // covers the two.
    const auto browserType = browser ? parseBrowserType(*browser) : std::nullopt;
    if (!browserType) return nullptr;
    return BookmarkSourceWatcher::make(sourceNamespace, *browserType, options_.watcher);
  }
  if (type == "feed") {
    const auto texts = textList(config, kURLsKey);
    if (!texts) return nullptr;
    std::vector<Url> feedURLs;
    for (const std::string& text : *texts) {
      // An address that does not parse is skipped by itself: three texts with one bad one give a
      // watcher of two feeds, and a list of bad ones still gives a watcher. An entry that is no
      // text has already rejected the whole list in textList.
      if (auto url = Url::parse(text)) feedURLs.push_back(std::move(*url));
    }
    return FeedSourceWatcher::make(sourceNamespace, std::move(feedURLs), options_.watcher);
  }
  if (type == "feedbin") return makeFeedbinWatcher(sourceNamespace, config, database);
  if (type == "chrome") return makeChromeWatcher(sourceNamespace, config);
  LogWarning("Unknown source type: " + std::string(type), kCategory);
  return nullptr;
}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::makeObsidianWatcher(const std::string& sourceNamespace,
                                                                         const Json& config) const {
  // The location is sought in a fixed order: the file address, then the plain path, then the
  // source's namespace. An unusable address therefore falls back instead of failing.
  std::optional<std::string> vault = urlValue(config, kSecuredURLKey);
  if (vault) {
    LogInfo("Using security-scoped URL for ObsidianSourceWatcher", kCategory);
  } else {
    vault = pathValue(config, kPathKey);
    // The last resort reads the namespace itself as a path. This is why a vault without a
    // configured location still gets a watcher, while makeFolderWatcher gives up.
    if (!vault) vault = plainPath(sourceNamespace).value_or(sourceNamespace);
    LogWarning("Using plain file URL for ObsidianSourceWatcher (may fail)", kCategory);
  }
  return expectingRoot(ObsidianSourceWatcher::make(sourceNamespace, std::move(*vault), options_.watcher),
                       config);
}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::makeFolderWatcher(const std::string& sourceNamespace,
                                                                       const Json& config) const {
  // The file address wins. The plain path is read only when there is none, and the assignment
  // inside the condition below keeps it for the call to make.
  std::optional<std::string> folder = urlValue(config, kSecuredURLKey);
  if (folder) {
    LogInfo("Using security-scoped URL for FolderSourceWatcher", kCategory);
  } else if ((folder = pathValue(config, kPathKey))) {
    LogWarning("Using plain file URL for FolderSourceWatcher (may fail in sandbox)", kCategory);
  } else {
    LogError("No valid path or URL for FolderSourceWatcher", kCategory);
    return nullptr;
  }
  return expectingRoot(FolderSourceWatcher::make(sourceNamespace, std::move(*folder), options_.watcher),
                       config);
}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::makeFeedbinWatcher(const std::string& sourceNamespace,
                                                                        const Json& config,
                                                                        SourcesDatabase& database) const {
  const std::optional<FeedbinSourceConfig> feedbinConfig = FeedbinSourceConfig::from(config);
  if (!feedbinConfig) {
    LogError("FeedbinSourceWatcher: invalid config for " + sourceNamespace, kCategory);
    return nullptr;
  }
  // A supplied maker takes over entirely: no client or credentials store is created here, and its
  // result is passed on as it is, null included.
  if (options_.makeFeedbinWatcher)
    return options_.makeFeedbinWatcher(sourceNamespace, *feedbinConfig, database);
  // The result of the parse is used directly, so kProgramBaseURL must stay a text that Url::parse
  // accepts.
  auto client = std::make_shared<FeedbinClient>(*Url::parse(FeedbinClient::kProgramBaseURL));
  return FeedbinSourceWatcher::make(sourceNamespace, *feedbinConfig, std::move(client),
                                    std::make_shared<FeedbinCredentialsStore>(), database, options_.watcher);
}

std::shared_ptr<SourceWatcher> SourceWatcherFactory::makeChromeWatcher(const std::string& sourceNamespace,
                                                                       const Json& config) const {
  // clipsURL takes precedence, and clipFolder is consulted when clipsURL is missing or is no file
  // address.
  std::optional<fs::path> explicitFolder;
  if (auto url = urlValue(config, kClipsURLKey)) {
    explicitFolder = std::move(*url);
  } else if (auto folder = pathValue(config, kClipFolderKey)) {
    explicitFolder = std::move(*folder);
  }

  // The question is put afresh for each Chrome watcher; the factory keeps no answer.
  const bool hosted = options_.isHostedTestProcess ? options_.isHostedTestProcess()
                                                   : BrowserClipsRuntime::isHostedTestProcess();
  std::vector<fs::path> folders;
  if (hosted) {
    // A test run must never read or write the user's real clip queue.
    if (!explicitFolder) {
      LogError("ChromeSourceWatcher: Hosted tests require an explicit clipsURL or clipFolder", kCategory);
      return nullptr;
    }
    // The explicit folder is used alone here, without asking for compatible folders, which could
    // add places outside the test's own.
    folders.push_back(*explicitFolder);
  } else {
    folders = clipFolders(explicitFolder);
  }
  if (folders.empty()) {
    LogError("ChromeSourceWatcher: Unable to resolve clips directory", kCategory);
    return nullptr;
  }
  return ChromeSourceWatcher::make(sourceNamespace, std::move(folders), options_.watcher);
}

std::vector<fs::path> SourceWatcherFactory::clipFolders(const std::optional<fs::path>& explicitFolder) const {
  // Both ways of finding folders go through this one call, so a supplied option replaces the
  // storage lookup in each of them.
  const auto compatible = [this](const std::optional<fs::path>& preferred, bool includeLegacyPaths) {
    return options_.compatibleClipsDirectoryURLs
               ? options_.compatibleClipsDirectoryURLs(preferred, includeLegacyPaths)
               : ChromeClipStorage::compatibleClipsDirectoryURLs(preferred, includeLegacyPaths);
  };
  // An explicit folder settles the matter before the current one is looked up, so a failure of
  // that lookup cannot affect it.
  if (explicitFolder) return compatible(explicitFolder, false);

  std::optional<fs::path> current;
  // An exception that left this method would reach createWatcher and cost the source its watcher;
  // swallowing it leaves current empty, which selects the fallback below.
  try {
    current =
        options_.clipsDirectoryURL ? options_.clipsDirectoryURL() : ChromeClipStorage::clipsDirectoryURL();
  } catch (...) {
    // Without the current folder the older ones are the only place clips may still arrive.
  }
  // The legacy paths are asked for only when there is no current folder to prefer.
  return current ? compatible(current, false) : compatible(std::nullopt, true);
}

}  // namespace quorvel
