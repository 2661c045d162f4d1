/*
 * Builds the settings export, the credentials payload and the manifest in memory and puts each
 * into the backup folder with one atomic file write. The methods keep no state and none calls
 * another, so the order is the caller's to keep: the manifest goes last, because
 * BackupFormat::removeUnfinishedBackups deletes a backup folder that has none. File names,
 * versions and value forms come from BackupFormat, which also reads the files back. An exception
 * from sealing or writing passes to the caller, and files written earlier stay in place.
 */
#include "maintenance/BackupFolderWriter.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/models/AIOperationalMode.h"
#include "core/secrets/FeedbinCredentialsStore.h"
#include "core/shell/BuildInfo.h"
#include "maintenance/BackupSecretsKey.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

void BackupFolderWriter::writeUserDefaults(const std::filesystem::path& folder,
                                           const platform::UserDefaults& defaults,
                                           const BuildInfo& buildInfo) {
  const std::string domain = BackupFormat::settingsDomain(buildInfo.bundleIdentifier());
  const nlohmann::json payload = BackupFormat::userDefaultsPayload(defaults.storedValues(), domain);
  // nlohmann's objects keep their keys sorted at every level; the store itself writes bad UTF-8 as
  // U+FFFD, and so does this copy.
  platform::writeFileAtomically(folder / BackupFormat::kUserDefaultsFileName,
                                payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void BackupFolderWriter::writeKeychainPayload(const std::filesystem::path& folder,
                                              platform::Keychain& keychain,
                                              std::vector<BackupKeychainPayload::Item> feedbinItems,
                                              std::optional<std::string> openRouterApiKey) {
  BackupKeychainPayload payload;
  // Set even when there is nothing to seal. On reading, this number makes openSecret treat the
  // values as sealed boxes rather than plain text.
  payload.version = BackupFormat::kSealedKeychainVersion;
  payload.service = std::string(FeedbinCredentialsStore::kService);
  payload.items = std::move(feedbinItems);
  payload.openRouterApiKey = std::move(openRouterApiKey);
  if (!payload.items.empty() || payload.openRouterApiKey) {
    const BackupSecretsKey::Key key = BackupSecretsKey::loadOrCreate(keychain);
    // Each password is replaced in place before the payload is serialized; account names and the
    // service stay readable.
    for (BackupKeychainPayload::Item& item : payload.items)
      item.password = BackupFormat::sealSecret(key, item.password);
    if (payload.openRouterApiKey)
      payload.openRouterApiKey = BackupFormat::sealSecret(key, *payload.openRouterApiKey);
  }
  platform::writeFileAtomically(folder / BackupFormat::kKeychainFileName, payload.toJson().dump());
}

void BackupFolderWriter::writeManifest(const std::filesystem::path& folder,
                                       std::chrono::system_clock::time_point createdAt,
                                       const BuildInfo& buildInfo, const platform::UserDefaults& defaults,
                                       bool includeOpenRouterApiKey, std::optional<std::string> note,
                                       std::optional<BackupKind> backupKind,
                                       const std::optional<BackupFormat::DatabaseCounts>& counts) {
  BackupManifest manifest;
  manifest.version = BackupFormat::kManifestVersion;
  manifest.createdAt = BackupFormat::formatDate(createdAt);
  manifest.appVersion = buildInfo.string(BuildInfo::kVersionKey);
  // Three flags are fixed and do not look at the folder; the OpenRouter flag follows the caller's
  // request.
  manifest.included = {.database = true,
                       .userDefaults = true,
                       .openRouterApiKey = includeOpenRouterApiKey,
                       .feedbinKeychain = true};
  manifest.aiOperationalMode = std::string(rawValue(AIOperationalModeSettings::current(defaults)));
  // Without counts the three totals stay out of the file, and countDifference has nothing to
  // compare.
  if (counts) {
    manifest.totalItems = counts->items;
    manifest.totalSources = counts->sources;
    manifest.totalSets = counts->sets;
  }
  manifest.note = std::move(note);
  manifest.backupKind = backupKind;
  // Plain dump() throws on text that is not valid UTF-8, in the note for example, and then no
  // manifest is written.
  platform::writeFileAtomically(folder / BackupFormat::kManifestFileName, manifest.toJson().dump());
}

}  // namespace quorvel
