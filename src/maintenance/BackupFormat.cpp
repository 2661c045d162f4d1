#include "maintenance/BackupFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/ChromeClipEnvelope.h"
#include "core/OpenRouterAPIKeyStore.h"
#include "core/StrictJson.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

using nlohmann::json;
using std::chrono::system_clock;

constexpr std::array<std::pair<BackupKind, std::string_view>, 4> kBackupKindNames = {{
    {BackupKind::manual, "manual"},
    {BackupKind::safety, "safety"},
    {BackupKind::modeState, "modeState"},
    {BackupKind::tagConsolidation, "tagConsolidation"},
}};

[[noreturn]] void unreadable(std::string_view key, std::string_view problem) {
  throw BackupFormatError("Unreadable backup manifest: \"" + std::string(key) + "\" " + std::string(problem));
}

}  // namespace

std::string_view rawValue(BackupKind kind) {
  for (const auto& [value, name] : kBackupKindNames) {
    if (value == kind) return name;
  }
  return "manual";
}

std::string_view toString(BackupKind kind) { return rawValue(kind); }

std::optional<BackupKind> backupKindFromRawValue(std::string_view raw) {
  for (const auto& [value, name] : kBackupKindNames) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

json BackupManifest::toJson() const {
  json object = {
      {"version", version},
      {"createdAt", createdAt},
      {"included",
       {{"database", included.database},
        {"userDefaults", included.userDefaults},
        {"openRouterApiKey", included.openRouterApiKey},
        {"feedbinKeychain", included.feedbinKeychain}}},
  };
  if (appVersion) object["appVersion"] = *appVersion;
  if (aiOperationalMode) object["aiOperationalMode"] = *aiOperationalMode;
  if (totalItems) object["totalItems"] = *totalItems;
  if (totalSources) object["totalSources"] = *totalSources;
  if (totalSets) object["totalSets"] = *totalSets;
  if (note) object["note"] = *note;
  if (backupKind) object["backupKind"] = std::string(rawValue(*backupKind));
  return object;
}

BackupManifest BackupManifest::fromJson(const json& value) {
  if (!value.is_object()) throw BackupFormatError("Unreadable backup manifest: not a JSON object");
  using namespace strictjson;
  try {
    BackupManifest manifest;
    manifest.version = integer(required(value, "version"), "version");
    manifest.createdAt = requiredText(value, "createdAt");
    manifest.appVersion = optionalText(value, "appVersion");

    const json& included = object(required(value, "included"), "included");
    manifest.included.database = boolean(required(included, "database"), "included.database");
    manifest.included.userDefaults = boolean(required(included, "userDefaults"), "included.userDefaults");
    manifest.included.openRouterApiKey =
        boolean(required(included, "openRouterApiKey"), "included.openRouterApiKey");
    manifest.included.feedbinKeychain =
        boolean(required(included, "feedbinKeychain"), "included.feedbinKeychain");

    manifest.aiOperationalMode = optionalText(value, "aiOperationalMode");
    manifest.totalItems = optionalInteger(value, "totalItems");
    manifest.totalSources = optionalInteger(value, "totalSources");
    manifest.totalSets = optionalInteger(value, "totalSets");
    manifest.note = optionalText(value, "note");
    if (const auto kind = optionalText(value, "backupKind")) {
      manifest.backupKind = backupKindFromRawValue(*kind);
      if (!manifest.backupKind) unreadable("backupKind", "is not a known kind");
    }
    return manifest;
  } catch (const Unreadable& error) {
    throw BackupFormatError("Unreadable backup manifest: " + std::string(error.what()));
  }
}

json BackupKeychainPayload::toJson() const {
  json itemArray = json::array();
  for (const Item& item : items)
    itemArray.push_back({{"account", item.account}, {"password", item.password}});
  json object = {{"version", version}, {"service", service}, {"items", std::move(itemArray)}};
  if (openRouterApiKey) object["openRouterApiKey"] = *openRouterApiKey;
  return object;
}

std::string BackupFormat::folderStamp(system_clock::time_point instant) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string BackupFormat::folderName(system_clock::time_point instant) {
  return folderStamp(instant) + std::string(kFolderExtension);
}

std::string BackupFormat::formatDate(system_clock::time_point instant) {
  return formatInternetDateTimeMilliseconds(std::chrono::floor<std::chrono::milliseconds>(instant));
}

std::optional<system_clock::time_point> BackupFormat::parseDate(std::string_view text) {
  return parseInternetDateTimeWithFractionalSeconds(text);
}

json BackupFormat::userDefaultsPayload(const json& storedValues, std::string_view domain) {
  json values = storedValues.is_object() ? storedValues : json::object();
  // The key's legacy plain-text home: a backup never carries it in the clear.
  values.erase(std::string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
  return {{"version", kUserDefaultsVersion}, {"domain", std::string(domain)}, {"values", std::move(values)}};
}

std::string BackupFormat::sealSecret(std::span<const std::uint8_t> key, std::string_view secret) {
  return platform::base64Encode(platform::AesGcm::seal(key, secret));
}

BackupManifest BackupFormat::readManifest(const std::filesystem::path& backupFolder) {
  return BackupManifest::fromJson(json::parse(platform::readWholeFile(backupFolder / kManifestFileName)));
}

}  // namespace quorvel
