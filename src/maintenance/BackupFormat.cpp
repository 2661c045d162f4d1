/*
 * Converts backup files to structs and back, and decides whether a backup's database may replace a
 * library. JSON files go through readBackupJsonFile, which bounds their nesting, and then through
 * a reader that checks their shape before a caller sees a value. Settings pass through recursive
 * converters that drop what they cannot represent, and secrets through sealSecret and openSecret
 * under a key the caller supplies. The database checks open the copy as an immutable SQLite file,
 * and databaseDamage ends with countDatabase to confirm that the library's tables exist. No
 * mutable state is shared: file names, versions and the date form are what tie writing to reading.
 */
#include "maintenance/BackupFormat.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/clips/ChromeClipEnvelope.h"
#include "core/json/StrictJson.h"
#include "core/net/Url.h"
#include "core/secrets/OpenRouterAPIKeyStore.h"
#include "platform/Crypto.h"
#include "platform/JsonNesting.h"
#include "platform/UserDefaults.h"
#include "platform/WholeFile.h"

namespace quorvel {

namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Used in both directions: rawValue searches by kind, backupKindFromRawValue by text. The texts
// are stored in manifests, so renaming one makes existing manifests that hold it unreadable.
constexpr std::array<std::pair<BackupKind, std::string_view>, 4> kBackupKindNames = {{
    {BackupKind::manual, "manual"},
    {BackupKind::safety, "safety"},
    {BackupKind::modeState, "modeState"},
    {BackupKind::tagConsolidation, "tagConsolidation"},
}};

// Two codes share the sentence about the backups folder; the numeric code tells creating a backup
// from applying a restore.
constexpr std::array<std::pair<BackupErrorCode, std::string_view>, 7> kBackupErrorDescriptions = {{
    {BackupErrorCode::unableToResolveBackupsFolder, "Unable to resolve backups folder."},
    {BackupErrorCode::invalidBackupIdentifier, "Invalid backup identifier."},
    {BackupErrorCode::unableToWriteRestoreRequest, "Unable to write restore request."},
    {BackupErrorCode::unableToResolveBackupsFolderAtLaunch, "Unable to resolve backups folder."},
    {BackupErrorCode::invalidUserDefaultsBackup, "Invalid user defaults backup."},
    {BackupErrorCode::unableToResolveDatabasePath, "Unable to resolve database path."},
    {BackupErrorCode::backupDatabaseFileMissing, "Backup database file is missing."},
}};

// The key of the tagged values of the settings export, and its three tags.
constexpr std::string_view kUserDefaultsTypeKey = "_quorvel_type";

[[noreturn]] void unreadable(std::string_view key, std::string_view problem) {
  throw BackupFormatError("Unreadable backup manifest: \"" + std::string(key) + "\" " + std::string(problem));
}

// What is wrong with the file is said in words, with its name: the reason ends up in an alert.
json readBackupJsonFile(const std::filesystem::path& file, const platform::FileReadFunction& read) {
  const std::string text = platform::readWholeFile(file, read);
  // Bad syntax and excessive depth both come back as a discarded value; this flag tells them apart
  // for the message.
  platform::JsonNesting nesting = platform::JsonNesting::withinBound;
  json value = platform::parseBoundedJson(text, platform::kMaximumJsonDepth, &nesting);
  if (!value.is_discarded()) return value;
  const std::string name = "\"" + file.filename().string() + "\"";
  if (nesting == platform::JsonNesting::tooDeep) {
    throw BackupFormatError(name + " nests its values deeper than " +
                            std::to_string(platform::kMaximumJsonDepth) + " levels");
  }
  throw BackupFormatError(name + " is not valid JSON");
}

using UserDefaultsValueConversion = std::optional<json> (*)(const json&);

// The array's elements through convert; those that give nothing are dropped, the rest keep their order.
json convertedUserDefaultsElements(const json& array, UserDefaultsValueConversion convert) {
  // A dropped element leaves no gap and no null: [1, null, 2] becomes [1, 2], so later elements
  // move to lower indexes.
  json elements = json::array();
  for (const json& element : array) {
    if (auto converted = convert(element)) elements.push_back(std::move(*converted));
  }
  return elements;
}

// The object's entries through convert, those that give nothing dropped; anything but an object
// gives an empty object.
json convertedUserDefaultsEntries(const json& object, UserDefaultsValueConversion convert) {
  json entries = json::object();
  if (!object.is_object()) return entries;
  for (const auto& [key, value] : object.items()) {
    // An entry goes away when its conversion gives nothing, not when the result is empty: {"a":
    // {"b": null}} becomes {"a": {}}.
    if (auto converted = convert(value)) entries[key] = std::move(*converted);
  }
  return entries;
}

// The tagged value in the store's form; nothing for an unknown tag or a value that does not decode.
std::optional<json> decodeTaggedUserDefaultsValue(std::string_view tag, const json& value) {
  // A missing key and a value that is not text are treated alike, so each tag below needs just one
  // check.
  const auto textAt = [&](const char* key) -> std::optional<std::string> {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // Encoding adds none of these tags; they matter when an export that holds them is read.
  if (tag == "data") {
    const auto base64 = textAt("base64");
    // Decoding and encoding again refuses text that is not base64 and returns the bytes in the
    // encoder's own form.
    const auto bytes = base64 ? platform::base64Decode(*base64) : std::nullopt;
    if (!bytes) return std::nullopt;
    return platform::base64Encode(*bytes);
  }
  if (tag == "date") {
    const auto iso8601 = textAt("iso8601");
    const auto instant = iso8601 ? BackupFormat::parseDate(*iso8601) : std::nullopt;
    if (!instant) return std::nullopt;
    // floor goes to the earlier millisecond on both sides of 1970: half a millisecond before 1970
    // becomes -1 ms and so -0.001, where a cast would give 0. An instant 1500 ms after 1970 gives
    // 1.5.
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(instant->time_since_epoch());
    return static_cast<double>(milliseconds.count()) / 1000.0;
  }
  if (tag == "url") {
    auto absolute = textAt("absolute");
    if (!absolute || absolute->empty()) return std::nullopt;
    return std::move(*absolute);
  }
  return std::nullopt;
}

}  // namespace

std::string_view backupErrorDescription(BackupErrorCode code) {
  for (const auto& [value, description] : kBackupErrorDescriptions) {
    if (value == code) return description;
  }
  return "Unknown backup error.";
}

PlatformError backupError(BackupErrorCode code) {
  // The enum's number becomes the error's code, so invalidUserDefaultsBackup is reported as 10.
  // Renumbering the enum changes the reported codes.
  return PlatformError(std::string(kBackupErrorDomain), static_cast<std::int64_t>(code),
                       std::string(backupErrorDescription(code)));
}

std::string_view rawValue(BackupKind kind) {
  for (const auto& [value, name] : kBackupKindNames) {
    if (value == kind) return name;
  }
  // A kind without a row in the table ends up here and would be stored as "manual", so a new kind
  // needs its row as well.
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
  // nlohmann turns a braced list of pairs that begin with text into an object, and the nested list
  // under "included" likewise. The optional fields are added afterwards because an entry in this
  // list would be written even without a value.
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
  // The strictjson helpers report a bad field by throwing Unreadable. The handler turns that into
  // BackupFormatError, so callers need not know the helper's own type.
  try {
    BackupManifest manifest;
    manifest.version = integer(required(value, "version"), "version");
    manifest.createdAt = requiredText(value, "createdAt");
    manifest.appVersion = optionalText(value, "appVersion");

    // The reference points into value, and the four flags are looked up in this nested object. The
    // dotted names serve the error text.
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
      // An absent kind is accepted, an unknown one is not. This throws BackupFormatError directly,
      // which the handler for Unreadable does not catch, so the message gets its prefix once.
      if (!manifest.backupKind) unreadable("backupKind", "is not a known kind");
    }
    return manifest;
  } catch (const Unreadable& error) {
    throw BackupFormatError("Unreadable backup manifest: " + std::string(error.what()));
  }
}

json BackupKeychainPayload::toJson() const {
  // Starting from an explicit array writes a payload without items as []. A default json value
  // would stay null, which the strict reader refuses for a required key.
  json itemArray = json::array();
  for (const Item& item : items)
    itemArray.push_back({{"account", item.account}, {"password", item.password}});
  json object = {{"version", version}, {"service", service}, {"items", std::move(itemArray)}};
  if (openRouterApiKey) object["openRouterApiKey"] = *openRouterApiKey;
  return object;
}

BackupKeychainPayload BackupKeychainPayload::fromJson(const json& value) {
  if (!value.is_object()) throw BackupFormatError("Unreadable backup credentials: not a JSON object");
  using namespace strictjson;
  try {
    BackupKeychainPayload payload;
    // No range check happens here: a version this code does not know still reads, and openSecret
    // later gives nothing for its values.
    payload.version = integer(required(value, "version"), "version");
    payload.service = requiredText(value, "service");
    // An element of the wrong shape fails the whole payload, whereas a password that merely cannot
    // be opened costs just its own item in openItems.
    payload.items = requiredArray<Item>(value, "items", [](const json& element) {
      const json& item = object(element, "items[]");
      return Item{requiredText(item, "account"), requiredText(item, "password")};
    });
    payload.openRouterApiKey = optionalText(value, "openRouterApiKey");
    return payload;
  } catch (const Unreadable& error) {
    throw BackupFormatError("Unreadable backup credentials: " + std::string(error.what()));
  }
}

std::string BackupFormat::settingsDomain(const std::optional<std::string>& bundleIdentifier) {
  // An empty identifier counts as none, so the domain is never empty.
  if (bundleIdentifier && !bundleIdentifier->empty()) return *bundleIdentifier;
  return std::string(kFallbackDomain);
}

std::string BackupFormat::folderStamp(system_clock::time_point instant) {
  // Both cuts use floor so that they go back in time even before 1970. The rest, seconds - day,
  // then stays at or above zero and below 24 hours, and the time fields cannot turn negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  char text[32];
  // 2025-01-01T12:34:56.789Z gives "20250101_123456". The fixed width with leading zeros makes
  // names with four-digit years sort by time as plain text, and folderStampInstant reads the
  // fields back by position.
  std::snprintf(text, sizeof text, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string BackupFormat::folderName(system_clock::time_point instant) {
  return folderStamp(instant) + std::string(kFolderExtension);
}

std::optional<system_clock::time_point> BackupFormat::folderStampInstant(std::string_view folderName) {
  constexpr std::size_t kStampLength = 15;
  // The length is tested first, so index 8 and the digit positions below exist. What follows the
  // 15 characters is not looked at, the extension included.
  if (folderName.size() < kStampLength || folderName[8] != '_') return std::nullopt;
  // Accepts digits alone, so a sign or a space inside a field makes the whole stamp unreadable.
  // Four digits at most keep the value far from overflow.
  const auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + length; ++i) {
      if (folderName[i] < '0' || folderName[i] > '9') return std::nullopt;
      value = value * 10 + (folderName[i] - '0');
    }
    return value;
  };
  // In "20250101_123456" the date fields start at 0, 4 and 6, and the time fields at 9, 11 and 13,
  // just past the underscore.
  const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const auto hours = number(9, 2), minutes = number(11, 2), seconds = number(13, 2);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Digits alone do not make a date: "20250230_120000" is refused by date.ok(), and an hour of 24
  // or a second of 60 by the limits. Without this the sum below would roll over into another day
  // or minute.
  if (!date.ok() || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
         std::chrono::seconds(*seconds);
}

std::string BackupFormat::formatDate(system_clock::time_point instant) {
  return formatInternetDateTimeMilliseconds(std::chrono::floor<std::chrono::milliseconds>(instant));
}

std::optional<system_clock::time_point> BackupFormat::parseDate(std::string_view text) {
  return parseInternetDateTimeWithFractionalSeconds(text);
}

bool BackupFormat::isSafeBackupFolderName(std::string_view name) {
  // ".." is refused anywhere in the name, not just as a whole component, so "a..b.quorvelbackup"
  // fails too.
  if (!name.ends_with(kFolderExtension) || name.find("..") != std::string_view::npos) return false;
  // One byte each, then U+0085, U+2028 and U+2029 in UTF-8.
  constexpr std::string_view kRefusedBytes("/\\\n\v\f\r\0", 7);
  // The set is built with its length, 7, because its last byte is NUL, where a view made from the
  // bare literal would end.
  if (name.find_first_of(kRefusedBytes) != std::string_view::npos) return false;
  // These are searched as whole sequences. Adding their bytes to the set above would also refuse
  // harmless characters that share one, such as the en dash, which starts with E2 too.
  for (const std::string_view lineBreak : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (name.find(lineBreak) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<json> BackupFormat::encodeUserDefaultsValue(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value;
    case json::value_t::number_float:
      // JSON has no form for NaN or infinity, and nlohmann would write null in their place, so the
      // entry is dropped instead.
      if (!std::isfinite(value.get<double>())) return std::nullopt;
      return value;
    case json::value_t::array:
      // Passing this same function as the converter handles nested arrays; objects come back here
      // through encodeUserDefaults.
      return convertedUserDefaultsElements(value, &BackupFormat::encodeUserDefaultsValue);
    case json::value_t::object:
      return encodeUserDefaults(value);
    default:
      return std::nullopt;
  }
}

json BackupFormat::encodeUserDefaults(const json& values) {
  return convertedUserDefaultsEntries(values, &BackupFormat::encodeUserDefaultsValue);
}

std::optional<json> BackupFormat::decodeUserDefaultsValue(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value;
    case json::value_t::array:
      return convertedUserDefaultsElements(value, &BackupFormat::decodeUserDefaultsValue);
    case json::value_t::object: {
      const auto tag = value.find(kUserDefaultsTypeKey);
      // The tag is tested before the plain-object path. An object whose tag entry is a number,
      // say, is decoded entry by entry like any other, while an unknown text tag drops the whole
      // object.
      if (tag != value.end() && tag->is_string()) {
        return decodeTaggedUserDefaultsValue(tag->get_ref<const std::string&>(), value);
      }
      return decodeUserDefaults(value);
    }
    default:
      return std::nullopt;
  }
}

json BackupFormat::decodeUserDefaults(const json& values) {
  return convertedUserDefaultsEntries(values, &BackupFormat::decodeUserDefaultsValue);
}

json BackupFormat::userDefaultsPayload(const json& storedValues, std::string_view domain) {
  // This is a converted copy, so the erase below leaves the store's own values alone. It is an
  // object even when the input was not, which erasing by key requires. Just the top-level entry of
  // that name is removed.
  json values = encodeUserDefaults(storedValues);
  // The key's legacy plain-text home: a backup never carries it in the clear.
  values.erase(std::string(OpenRouterAPIKeyStore::kLegacyDefaultsKey));
  return {{"version", kUserDefaultsVersion}, {"domain", std::string(domain)}, {"values", std::move(values)}};
}

std::string BackupFormat::sealSecret(std::span<const std::uint8_t> key, std::string_view secret) {
  return platform::base64Encode(platform::AesGcm::seal(key, secret));
}

std::optional<std::string> BackupFormat::openSecret(const std::optional<std::span<const std::uint8_t>>& key,
                                                    std::int64_t payloadVersion, std::string_view value) {
  // This comes before the key test, so an unsealed payload can be read without any key.
  if (payloadVersion == 1) return std::string(value);
  // The version decides how a value is read, never its look: a version 2 value that is not sealed
  // gives nothing instead of passing as plain text.
  if (payloadVersion != kSealedKeychainVersion || !key) return std::nullopt;
  const auto box = platform::base64Decode(value);
  if (!box) return std::nullopt;
  return platform::AesGcm::open(*key, *box);
}

std::vector<BackupKeychainPayload::Item> BackupFormat::openItems(
    const BackupKeychainPayload& payload, const std::optional<std::span<const std::uint8_t>>& key) {
  std::vector<BackupKeychainPayload::Item> opened;
  for (const BackupKeychainPayload::Item& item : payload.items) {
    // Order and repeated accounts are kept. If no password can be opened the result is empty, the
    // same as for a payload without items, so a caller that must tell them apart has to look at
    // payload.items.
    if (auto password = openSecret(key, payload.version, item.password)) {
      opened.push_back({item.account, std::move(*password)});
    }
  }
  return opened;
}

BackupManifest BackupFormat::readManifest(const std::filesystem::path& backupFolder,
                                          const platform::FileReadFunction& read) {
  return BackupManifest::fromJson(readBackupJsonFile(backupFolder / kManifestFileName, read));
}

std::vector<std::string> BackupFormat::removeUnfinishedBackups(const std::filesystem::path& backupsFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code error;
  // The error_code forms keep iteration from throwing. An error on opening or advancing ends the
  // loop, and the names removed up to then are still returned.
  for (fs::directory_iterator it(backupsFolder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Limits the deletion below to names a backup can have; other entries in the folder are left
    // alone.
    if (!isSafeBackupFolderName(name)) continue;
    std::error_code statError;
    // symlink_status looks at the link itself, so a link named like a backup is skipped and its
    // target is not touched.
    if (!fs::is_directory(fs::symlink_status(it->path(), statError))) continue;
    const fs::file_status manifest = fs::symlink_status(it->path() / kManifestFileName, statError);
    // Deletion needs a definite "not found". When the status cannot be determined, for lack of
    // permission for instance, the type is none and the folder stays.
    if (manifest.type() != fs::file_type::not_found) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
    // A folder that could not be removed completely is not reported. It remains a candidate for
    // the next run as long as it has no manifest.
    if (!removeError) removed.push_back(name);
  }
  return removed;
}

namespace {

// A read-only connection that takes no locks and leaves no journal, log or shared memory beside
// the file (immutable=1): the file is a copy nothing else writes. Closed on every path.
struct ImmutableConnection {
  explicit ImmutableConnection(const std::filesystem::path& file) {
    std::error_code error;
    // The URI gets a full path, so it does not depend on how a relative one would be resolved. On
    // failure the handle stays null, which is how users of this type recognize a connection that
    // did not open.
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) return;
    // Encoding keeps a "?" or "#" in a folder name from ending the path early and swallowing the
    // immutable parameter.
    const std::string uri = "file:" + percentEncodedPath(absolute.string()) + "?immutable=1";
    // SQLITE_OPEN_URI makes SQLite interpret the "file:" form and its parameter. Success does not
    // prove the file is a database: SQLite reads its content at the first statement.
    if (sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it must be closed.
      // Resetting it to null then keeps the destructor from closing it again.
      sqlite3_close_v2(handle);
      handle = nullptr;
    }
  }
  ~ImmutableConnection() {
    if (handle != nullptr) sqlite3_close_v2(handle);
  }
  // A copy would close the same handle twice.
  ImmutableConnection(const ImmutableConnection&) = delete;
  ImmutableConnection& operator=(const ImmutableConnection&) = delete;
  sqlite3* handle = nullptr;
};

std::optional<std::int64_t> countOf(sqlite3* handle, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // A missing table already fails here, when the statement is compiled. Finalizing the null
  // statement that is left is a harmless no-op.
  if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  std::optional<std::int64_t> count;
  if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return count;
}

// The first of SQLite's findings, which is enough to tell why: its first line that is not the
// heading naming the database ("*** in database main ***").
std::string firstFinding(const std::string& verdict) {
  // For "*** in database main ***\nPage 7: never used" the first line is skipped as a heading and
  // "Page 7: never used" is returned.
  std::size_t start = 0;
  while (start < verdict.size()) {
    std::size_t end = verdict.find('\n', start);
    // The last line has no line break after it; treating the end of the text as its end also makes
    // the loop stop.
    if (end == std::string::npos) end = verdict.size();
    const std::string_view line(verdict.data() + start, end - start);
    if (!line.empty() && !(line.starts_with("*** ") && line.ends_with(" ***"))) return std::string(line);
    start = end + 1;
  }
  // Reached when the text holds nothing but headings and blank lines; it is then given back whole.
  return verdict;
}

std::string countMismatch(std::int64_t found, std::int64_t listed, std::string_view what) {
  return "its database holds " + std::to_string(found) + " " + std::string(what) +
         " where its manifest lists " + std::to_string(listed);
}

}  // namespace

std::optional<BackupFormat::DatabaseCounts> BackupFormat::countDatabase(
    const std::filesystem::path& databaseFile) {
  const ImmutableConnection connection(databaseFile);
  if (connection.handle == nullptr) return std::nullopt;
  // As the manifest's writer counts them: the items not deleted, every source, the Sets named.
  const auto items =
      countOf(connection.handle, "SELECT COUNT(*) FROM items WHERE deleted IS NULL OR deleted = 0");
  const auto sources = countOf(connection.handle, "SELECT COUNT(*) FROM sources");
  const auto sets =
      countOf(connection.handle, "SELECT COUNT(*) FROM sets WHERE id IS NOT NULL AND name IS NOT NULL");
  // One failed count voids all three, which is how databaseDamage learns that a table or a needed
  // column is missing.
  if (!items || !sources || !sets) return std::nullopt;
  return DatabaseCounts{*items, *sources, *sets};
}

std::optional<std::string> BackupFormat::databaseDamage(const std::filesystem::path& databaseFile) {
  std::error_code error;
  // A link to a regular file is accepted. A folder in its place, or a status that cannot be read,
  // is reported as missing too.
  if (!std::filesystem::is_regular_file(databaseFile, error))
    return std::string("its database file is missing");
  {
    // The enclosing block closes this connection before countDatabase opens its own.
    const ImmutableConnection connection(databaseFile);
    if (connection.handle == nullptr) return std::string("its database cannot be opened");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.handle, "PRAGMA integrity_check", -1, &statement, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(statement);
      return "its database is damaged (" + std::string(sqlite3_errmsg(connection.handle)) + ")";
    }
    // One step is enough: a sound database yields a single row "ok", and for a damaged one the
    // first row already holds a finding. Any other result code, such as for a file that is not a
    // database, is handled as damage with SQLite's message.
    const int code = sqlite3_step(statement);
    std::string verdict;
    if (code == SQLITE_ROW) {
      // SQLite owns this text and frees it with the statement, so it is copied into verdict before
      // the finalize below.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      verdict = text != nullptr ? text : "";
    } else {
      verdict = sqlite3_errmsg(connection.handle);
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_ROW || verdict != "ok")
      return "its database is damaged (" + firstFinding(verdict) + ")";
  }
  // Integrity says nothing about content: an empty database passes the check above and is refused
  // here.
  if (!countDatabase(databaseFile)) return std::string("its database lacks the tables of a library");
  return std::nullopt;
}

std::optional<std::string> BackupFormat::countDifference(const DatabaseCounts& counts,
                                                         const BackupManifest& manifest) {
  // The comparisons stop at the first difference. If both items and sources differ, the text names
  // just the items.
  if (manifest.totalItems && *manifest.totalItems != counts.items) {
    return countMismatch(counts.items, *manifest.totalItems, "items");
  }
  if (manifest.totalSources && *manifest.totalSources != counts.sources) {
    return countMismatch(counts.sources, *manifest.totalSources, "sources");
  }
  if (manifest.totalSets && *manifest.totalSets != counts.sets) {
    return countMismatch(counts.sets, *manifest.totalSets, "Sets");
  }
  return std::nullopt;
}

std::optional<std::string> BackupFormat::readDamage(const std::filesystem::path& backupFolder) {
  // No file means no mark. markDamaged ends its text with a line break, which is stripped below so
  // that the words fit into a message.
  std::optional<std::string> text = platform::readWholeFileIfPresent(backupFolder / kDamageFileName);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // A mark emptied by hand still marks the backup.
  if (text->empty()) return std::string("it was found damaged");
  return text;
}

void BackupFormat::markDamaged(const std::filesystem::path& backupFolder, std::string_view damage) {
  try {
    platform::writeFileAtomically(backupFolder / kDamageFileName, std::string(damage) + "\n");
  } catch (const std::exception&) {
    // Unmarked, the backup is checked again before every restore, which refuses it again.
  }
}

void BackupFormat::clearDamage(const std::filesystem::path& backupFolder) {
  // Removing a mark that does not exist is no error, so this may be called for a backup that was
  // never marked.
  std::error_code ignored;
  std::filesystem::remove(backupFolder / kDamageFileName, ignored);
}

bool BackupFormat::isReadFailure(const std::exception_ptr& failure) {
  // The exception is rethrown here to sort it by type. A null pointer throws nothing and gives
  // false, and so does BackupFormatError, which is no system_error and lands in the last handler:
  // what the file holds is then at fault.
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // std::filesystem::filesystem_error too. A file that is not there, or a folder in its place,
    // is the backup's own fault; EIO, EMFILE, EACCES and the like are the system's.
    const std::error_condition condition = error.code().default_error_condition();
    // The condition is the portable form of the platform's code. EACCES matches none of the three
    // and gives true; ENOENT matches the first and gives false.
    return condition != std::errc::no_such_file_or_directory && condition != std::errc::is_a_directory &&
           condition != std::errc::not_a_directory;
  } catch (...) {
  }
  return false;
}

BackupUserDefaultsPayload BackupFormat::readUserDefaultsPayload(const std::filesystem::path& backupFolder,
                                                                const platform::FileReadFunction& read) {
  const json value = readBackupJsonFile(backupFolder / kUserDefaultsFileName, read);
  if (!value.is_object()) throw backupError(BackupErrorCode::invalidUserDefaultsBackup);
  const auto version = value.find("version");
  const auto domain = value.find("domain");
  const auto values = value.find("values");
  // Each end() test stands before the use of its iterator, and the short circuit depends on that
  // order. The version must be stored as an integer: 1.0 is refused here, though the manifest's
  // reader takes it.
  if (version == value.end() || !version->is_number_integer() || *version != kUserDefaultsVersion ||
      domain == value.end() || !domain->is_string() || values == value.end() || !values->is_object()) {
    throw backupError(BackupErrorCode::invalidUserDefaultsBackup);
  }
  // Values that do not decode are dropped without an error, so the result can hold fewer entries
  // than the file.
  return {kUserDefaultsVersion, domain->get<std::string>(), decodeUserDefaults(*values)};
}

BackupKeychainPayload BackupFormat::readKeychainPayload(const std::filesystem::path& backupFolder,
                                                        const platform::FileReadFunction& read) {
  // Passwords and the OpenRouter key come back as stored; openItems and openSecret turn them into
  // plain text when given the key.
  return BackupKeychainPayload::fromJson(readBackupJsonFile(backupFolder / kKeychainFileName, read));
}

}  // namespace quorvel
