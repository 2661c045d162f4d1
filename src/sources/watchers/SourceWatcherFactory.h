// Turns a source's type and configuration into the watcher that follows it: the vault and folder
// watchers, the Mail watcher, the browser-clip queue watcher, the bookmark and feed watchers or the
// Feedbin watcher. The source coordinator prepares the configuration, calls the factory and starts
// what it returns.
//
// Addresses in a configuration are "file://" texts as fileURLText writes them; "path" and
// "clipFolder" are plain path texts. A value of any other kind, and a text that is no file address
// where one is expected, counts as missing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "sources/watchers/SourceWatcherOptions.h"

namespace quorvel {

class FeedbinSourceWatching;
class SourcesDatabase;
class SourceWatcher;

class SourceWatcherFactory {
 public:
  // Keys of a folder or vault source's configuration: the identity of the folder it was added with,
  // which its watcher expects at its root.
  static constexpr std::string_view kRootVolumeUUIDKey = "rootVolumeUUID";
  static constexpr std::string_view kRootFileNumberKey = "rootFileNumber";
  static constexpr std::string_view kRootBornAtKey = "rootBornAt";
  // For a source added through a link: the folder the link led to, as an object of the three keys
  // above without their "root" prefix.
  static constexpr std::string_view kRootLinkTargetKey = "rootLinkTarget";

  // The identities a source's bookmark recorded, into the configuration handed to the factory, and
  // back; nothing back when the keys are missing or of another kind.
  static void writeRootIdentity(nlohmann::json& config, const platform::Bookmark::Recorded& added);
  static std::optional<platform::Bookmark::Recorded> rootIdentity(const nlohmann::json& config);

  using FeedbinWatcherMaker = std::function<std::shared_ptr<FeedbinSourceWatching>(
      const std::string& sourceNamespace, const FeedbinSourceConfig& config, SourcesDatabase& database)>;

  struct Options {
    // What every watcher built here is built with.
    SourceWatcherOptions watcher;
    // Builds the Feedbin watcher with its service client and credential store; while empty, the
    // watcher syncs with the Feedbin service and reads its password from the system keychain.
    FeedbinWatcherMaker makeFeedbinWatcher;
    // BrowserClipsRuntime::isHostedTestProcess when empty.
    std::function<bool()> isHostedTestProcess;
    // ChromeClipStorage::clipsDirectoryURL when empty; throws when the folder cannot be had.
    std::function<std::filesystem::path()> clipsDirectoryURL;
    // ChromeClipStorage::compatibleClipsDirectoryURLs when empty.
    std::function<std::vector<std::filesystem::path>(const std::optional<std::filesystem::path>& preferred,
                                                     bool includeLegacyPaths)>
        compatibleClipsDirectoryURLs;
  };

  explicit SourceWatcherFactory(Options options = {});

  // The watcher of a source of this type ("obsidian", "folder", "mail", "bookmark", "feed",
  // "feedbin", "chrome", matched exactly), not started and without a delegate; nothing when the
  // type is unknown or the configuration unusable. Never throws: a watcher that fails to build is
  // logged and gives nothing. Safe on any thread.
  std::shared_ptr<SourceWatcher> createWatcher(std::string_view type, const std::string& sourceNamespace,
                                               const nlohmann::json& config, SourcesDatabase& database) const;

 private:
  std::shared_ptr<SourceWatcher> build(std::string_view type, const std::string& sourceNamespace,
                                       const nlohmann::json& config, SourcesDatabase& database) const;
  std::shared_ptr<SourceWatcher> makeObsidianWatcher(const std::string& sourceNamespace,
                                                     const nlohmann::json& config) const;
  std::shared_ptr<SourceWatcher> makeFolderWatcher(const std::string& sourceNamespace,
                                                   const nlohmann::json& config) const;
  std::shared_ptr<SourceWatcher> makeFeedbinWatcher(const std::string& sourceNamespace,
                                                    const nlohmann::json& config,
                                                    SourcesDatabase& database) const;
  std::shared_ptr<SourceWatcher> makeChromeWatcher(const std::string& sourceNamespace,
                                                   const nlohmann::json& config) const;
  std::vector<std::filesystem::path> clipFolders(
      const std::optional<std::filesystem::path>& explicitFolder) const;

  Options options_;
};

}  // namespace quorvel
