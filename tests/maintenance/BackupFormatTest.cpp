// The backup's form on disk: folder names, the date form, the manifest's writer and strict reader,
// the settings export and the sealed secrets.
#include "maintenance/BackupFormat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics/PlatformError.h"
#include "platform/Crypto.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point utc(int year, unsigned month, unsigned day, std::chrono::milliseconds timeOfDay) {
  return std::chrono::sys_days(std::chrono::year(year) / month / day) + timeOfDay;
}

// ---- Folder names and the date form -----------------------------------------------------------------

TEST(BackupFormat, FolderStampIsTheUtcSecondWithLeadingZeros) {
  struct Case {
    system_clock::time_point instant;
    const char* stamp;
  };
  // The rows sit at the edges of the form. The stamp must cut the fraction off, not round it:
  // 23:59:59.999 on the last day of 1999 rounded up would become 20000101_000000. The others need
  // padding of one-digit parts, a leap day at exact midnight and two-digit parts throughout.
  const std::vector<Case> cases = {
      {utc(2025, 3, 4, 5h + 6min + 7s + 89ms), "20250304_050607"},
      {utc(1999, 12, 31, 23h + 59min + 59s + 999ms), "19991231_235959"},
      {utc(2024, 2, 29, 0ms), "20240229_000000"},
      {utc(2030, 10, 11, 12h + 13min + 14s), "20301011_121314"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupFormat::folderStamp(c.instant), c.stamp);
    EXPECT_EQ(BackupFormat::folderName(c.instant), std::string(c.stamp) + ".quorvelbackup");
  }
}

TEST(BackupFormat, TwoInstantsOfOneUtcSecondShareTheFolderName) {
  // 10:00:00.000 and 10:00:00.999 share a name, while one millisecond earlier or a full second
  // later gives another. The name alone therefore cannot tell two backups of one second apart,
  // which is why BackupManager has to wait when a name is taken.
  const auto start = utc(2025, 1, 1, 10h);
  EXPECT_EQ(BackupFormat::folderName(start), BackupFormat::folderName(start + 999ms));
  EXPECT_NE(BackupFormat::folderName(start), BackupFormat::folderName(start + 1000ms));
  EXPECT_NE(BackupFormat::folderName(start), BackupFormat::folderName(start - 1ms));
}

TEST(BackupFormat, DatesAreWrittenToTheMillisecondInUtcAndReadBack) {
  // The extra 999us lies below the precision of the written form. 07.089999 must come out as
  // 07.089 and not 07.090, so reading the text back gives the instant cut to the millisecond, not
  // the original one.
  const auto instant = utc(2025, 3, 4, 5h + 6min + 7s + 89ms) + 999us;
  EXPECT_EQ(BackupFormat::formatDate(instant), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(BackupFormat::parseDate("2025-03-04T05:06:07.089Z"), utc(2025, 3, 4, 5h + 6min + 7s + 89ms));
  // The first text is a valid ISO 8601 time but lacks the milliseconds, and that is enough to
  // refuse it. The reader accepts the form that formatDate writes and answers nullopt for these
  // instead of throwing, so a caller can go on without a date.
  for (const char* text : {"2025-03-04T05:06:07Z", "20250304_050607", "", "yesterday"}) {
    EXPECT_EQ(BackupFormat::parseDate(text), std::nullopt) << text;
  }
}

// ---- The manifest ------------------------------------------------------------------------------------

BackupManifest fullManifest() {
  // Gives the optional fields a value too, so that a field forgotten by the writer or the reader
  // shows up as a difference. The version is left at its default, which is written as 1.
  BackupManifest manifest;
  manifest.createdAt = "2025-03-04T05:06:07.089Z";
  manifest.appVersion = "1.2.3";
  manifest.included = {
      .database = true, .userDefaults = true, .openRouterApiKey = false, .feedbinKeychain = true};
  manifest.aiOperationalMode = "mixed";
  manifest.totalItems = 12;
  manifest.totalSources = 3;
  manifest.totalSets = 2;
  manifest.note = "Automatic backup before tag consolidation";
  manifest.backupKind = BackupKind::tagConsolidation;
  return manifest;
}

TEST(BackupManifest, WritesEveryFieldUnderItsNameAndReadsItBack) {
  const BackupManifest manifest = fullManifest();
  const json written = manifest.toJson();
  // Compares parsed JSON, so key order and spacing do not matter here, while names, value types
  // and nesting do.
  EXPECT_EQ(written, json::parse(R"({"version":1,"createdAt":"2025-03-04T05:06:07.089Z","appVersion":"1.2.3",
      "included":{"database":true,"userDefaults":true,"openRouterApiKey":false,"feedbinKeychain":true},
      "aiOperationalMode":"mixed","totalItems":12,"totalSources":3,"totalSets":2,
      "note":"Automatic backup before tag consolidation","backupKind":"tagConsolidation"})"));
  EXPECT_EQ(BackupManifest::fromJson(written), manifest);
}

TEST(BackupManifest, LeavesOutFieldsWithoutValueInsteadOfWritingNull) {
  BackupManifest manifest;
  manifest.createdAt = "2025-03-04T05:06:07.089Z";
  const json written = manifest.toJson();
  // nlohmann::json keeps the keys of an object sorted, hence the alphabetical list below. version
  // and included are written although nothing here sets them, because the reader refuses a
  // manifest without them. The absent keys come back as empty optionals, so the round trip still
  // compares equal.
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) {
    keys.push_back(key);
    EXPECT_FALSE(value.is_null()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "included", "version"}));
  EXPECT_EQ(BackupManifest::fromJson(written), manifest);
}

TEST(BackupManifest, EveryKindRoundTripsByItsRawText) {
  for (const auto& [kind, raw] :
       std::vector<std::pair<BackupKind, std::string>>{{BackupKind::manual, "manual"},
                                                       {BackupKind::safety, "safety"},
                                                       {BackupKind::modeState, "modeState"},
                                                       {BackupKind::tagConsolidation, "tagConsolidation"}}) {
    // The raw text is what stands on disk, so it has to hold in both directions and inside a
    // manifest. Changing one of these texts would make manifests already written with it
    // unreadable.
    EXPECT_EQ(rawValue(kind), raw);
    EXPECT_EQ(backupKindFromRawValue(raw), kind);
    BackupManifest manifest = fullManifest();
    manifest.backupKind = kind;
    EXPECT_EQ(manifest.toJson()["backupKind"], raw);
    EXPECT_EQ(BackupManifest::fromJson(manifest.toJson()).backupKind, kind);
  }
  // Matching is exact in case, and empty text is no kind. The lookup itself answers nullopt; it is
  // the manifest's reader that turns an unknown kind into a BackupFormatError.
  EXPECT_EQ(backupKindFromRawValue("Manual"), std::nullopt);
  EXPECT_EQ(backupKindFromRawValue(""), std::nullopt);
}

// A change to the written form of fullManifest(), and whether the result still reads.
struct ManifestEdit {
  const char* name;
  const char* pointer;        // JSON pointer of the value to set or remove
  std::optional<json> value;  // nothing removes the key
  bool readable;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ManifestEdit. Without it a failing case would be printed as the raw bytes of the struct
// instead of its name.
void PrintTo(const ManifestEdit& edit, std::ostream* os) { *os << edit.name; }

class BackupManifestReading : public testing::TestWithParam<ManifestEdit> {};

TEST_P(BackupManifestReading, IsStrictAboutRequiredKeysTypesAndKinds) {
  const ManifestEdit& edit = GetParam();
  json written = fullManifest().toJson();
  const json::json_pointer pointer(edit.pointer);
  // An optional holding JSON null is not an empty optional: "note null" writes null under the key,
  // while std::nullopt takes the key away. The table needs both, because the reader could treat
  // them differently.
  if (edit.value) {
    // Indexing with a pointer creates a key that is not there yet, so "/extra" adds one while
    // "/version" replaces the value written by toJson().
    written[pointer] = *edit.value;
  } else {
    // Erasing works on the containing object, so the pointer is split: "/included/feedbinKeychain"
    // erases feedbinKeychain from /included, and "/appVersion" has the root as its parent.
    written[pointer.parent_pointer()].erase(pointer.back());
  }
  if (edit.readable) {
    EXPECT_NO_THROW(BackupManifest::fromJson(written));
  } else {
    EXPECT_THROW(BackupManifest::fromJson(written), BackupFormatError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BackupManifest, BackupManifestReading,
    testing::Values(ManifestEdit{"unknown key ignored", "/extra", json{{"nested", 1}}, true},
                    ManifestEdit{"appVersion missing", "/appVersion", std::nullopt, true},
                    ManifestEdit{"note null", "/note", json(nullptr), true},
                    ManifestEdit{"backupKind missing", "/backupKind", std::nullopt, true},
                    ManifestEdit{"counts missing", "/totalItems", std::nullopt, true},
                    ManifestEdit{"version not checked", "/version", 7, true},
                    ManifestEdit{"integer written as a whole real", "/totalSets", 2.0, true},
                    ManifestEdit{"createdAt missing", "/createdAt", std::nullopt, false},
                    ManifestEdit{"createdAt null", "/createdAt", json(nullptr), false},
                    ManifestEdit{"createdAt not text", "/createdAt", 1741064767, false},
                    ManifestEdit{"version missing", "/version", std::nullopt, false},
                    ManifestEdit{"version text", "/version", "1", false},
                    ManifestEdit{"included missing", "/included", std::nullopt, false},
                    ManifestEdit{"included not an object", "/included", true, false},
                    ManifestEdit{"included flag missing", "/included/feedbinKeychain", std::nullopt, false},
                    ManifestEdit{"included flag a number", "/included/database", 1, false},
                    ManifestEdit{"unknown backupKind", "/backupKind", "nightly", false},
                    ManifestEdit{"backupKind weekly", "/backupKind", "weekly", false},
                    ManifestEdit{"note missing", "/note", std::nullopt, true},
                    ManifestEdit{"backupKind not text", "/backupKind", 1, false},
                    ManifestEdit{"note not text", "/note", json::array({"a"}), false},
                    ManifestEdit{"count with a fraction", "/totalItems", 1.5, false},
                    ManifestEdit{"count as text", "/totalSources", "3", false},
                    ManifestEdit{"count past int64", "/totalItems", 18446744073709551615ull, false},
                    ManifestEdit{"appVersion not text", "/appVersion", 1, false}));

TEST(BackupManifest, OnlyAnObjectIsAManifest) {
  // A root of another type must end in the format's own error, not in the type error that
  // nlohmann::json throws when a key is looked up in such a value. Callers can then catch one type
  // for a manifest of the wrong shape.
  for (const json& value : {json::array(), json("manifest"), json(nullptr), json(1)}) {
    EXPECT_THROW(BackupManifest::fromJson(value), BackupFormatError) << value.dump();
  }
}

TEST(BackupManifest, ReadingAFolderPassesFileAndJsonErrorsOn) {
  testing_support::TempDir dir;
  // The folder exists but holds no manifest yet. A file that cannot be opened is reported as a
  // system error, which keeps it distinct from a file that was read and did not make sense.
  EXPECT_THROW(BackupFormat::readManifest(dir.path()), std::system_error);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next line reads it. A named stream could leave the text in its buffer.
  std::ofstream(dir / "manifest.json") << "{not json";
  try {
    BackupFormat::readManifest(dir.path());
    ADD_FAILURE() << "read";
  } catch (const BackupFormatError& error) {
    EXPECT_STREQ(error.what(), "\"manifest.json\" is not valid JSON");
  }
  std::ofstream(dir / "manifest.json", std::ios::trunc) << R"({"version":1})";
  // This text is valid JSON but lacks createdAt and included. It gives the same error type as
  // broken JSON, so a caller does not need to tell the two apart.
  EXPECT_THROW(BackupFormat::readManifest(dir.path()), BackupFormatError);
  std::ofstream(dir / "manifest.json", std::ios::trunc) << fullManifest().toJson().dump();
  EXPECT_EQ(BackupFormat::readManifest(dir.path()), fullManifest());
}

// ---- Names from outside ----------------------------------------------------------------------------

TEST(BackupFormat, OnlyAPlainNameEndingInTheExtensionIsASafeFolderName) {
  using namespace std::string_literals;
  // The stamp form is not required: a name chosen by hand passes, and so does one with a further
  // dot, as long as the extension stands at the end.
  for (const std::string& name :
       {"20250304_160207.quorvelbackup"s, "named-by-hand.quorvelbackup"s, "a.b.quorvelbackup"s}) {
    EXPECT_TRUE(BackupFormat::isSafeBackupFolderName(name)) << name;
  }
  // The s suffix keeps the length of the literal, without which the name with \0 would end after
  // its first letter. Some literals are split because a hex escape takes in the hex digits that
  // follow it, and the b after \x85 is one. Two dots in a row are refused even inside a name, as
  // in "a..b", and the extension must match in case.
  for (const std::string& name :
       {"a/b.quorvelbackup"s, "a\\b.quorvelbackup"s, "a\nb.quorvelbackup"s, "a\rb.quorvelbackup"s,
        "a\vb.quorvelbackup"s, "a\fb.quorvelbackup"s,
        "a\xC2\x85"
        "b.quorvelbackup"s,
        "a\xE2\x80\xA8"
        "b.quorvelbackup"s,
        "a\xE2\x80\xA9"
        "b.quorvelbackup"s,
        "a..b.quorvelbackup"s, "../x.quorvelbackup"s, "..quorvelbackup"s, "a\0b.quorvelbackup"s,
        "x.quorvelbackup.zip"s, "x.quorvelbackupx"s, "x.QUORVELBACKUP"s, "x"s, ""s}) {
    // PrintToString escapes control characters and the zero byte, so a failing name can be read in
    // the test's output.
    EXPECT_FALSE(BackupFormat::isSafeBackupFolderName(name)) << testing::PrintToString(name);
  }
}

// ---- Errors ------------------------------------------------------------------------------------------

TEST(BackupFormat, EveryOwnErrorHasTheDomainItsCodeAndItsText) {
  // Codes 1 and 4 carry the same text, so the code alone tells a folder that could not be resolved
  // at launch from one that could not be resolved otherwise. The numbers are written out here so
  // that reordering the enumerators cannot change them unnoticed.
  const std::vector<std::pair<BackupErrorCode, std::pair<std::int64_t, std::string>>> table = {
      {BackupErrorCode::unableToResolveBackupsFolder, {1, "Unable to resolve backups folder."}},
      {BackupErrorCode::invalidBackupIdentifier, {2, "Invalid backup identifier."}},
      {BackupErrorCode::unableToWriteRestoreRequest, {3, "Unable to write restore request."}},
      {BackupErrorCode::unableToResolveBackupsFolderAtLaunch, {4, "Unable to resolve backups folder."}},
      {BackupErrorCode::invalidUserDefaultsBackup, {10, "Invalid user defaults backup."}},
      {BackupErrorCode::unableToResolveDatabasePath, {11, "Unable to resolve database path."}},
      {BackupErrorCode::backupDatabaseFileMissing, {12, "Backup database file is missing."}},
  };
  for (const auto& [code, expected] : table) {
    const PlatformError error = backupError(code);
    EXPECT_EQ(error.domain, "BackupManager");
    EXPECT_EQ(error.code, expected.first);
    EXPECT_EQ(error.what(), expected.second);
  }
}

// ---- Settings values ---------------------------------------------------------------------------------

TEST(BackupFormat, EncodingDropsNullAndNonFiniteNumbersEverywhereAndKeepsTheRestInOrder) {
  // The value of "big" is above the int64 range and must survive as an unsigned integer. A detour
  // over int64 or double would change it.
  json stored = json::parse(R"({"text":"t","flag":false,"int":3,"big":18446744073709551615,"real":2.5,
      "none":null,"list":[1,null,"x",[null,2],{"n":null}],"nested":{"n":null,"k":{"deep":null,"x":1}}})");
  // JSON text has no way to write NaN or infinity, so they are put in after parsing. The "last"
  // pushed behind the infinity shows that dropping an element does not end the array.
  stored["nan"] = std::nan("");
  stored["list"].push_back(std::numeric_limits<double>::infinity());
  stored["list"].push_back("last");
  // Dropping a value closes the gap but keeps the container: "x" moves from index 2 to 1, [null,2]
  // becomes [2], and {"n":null} stays as an empty object.
  EXPECT_EQ(BackupFormat::encodeUserDefaults(stored),
            json::parse(R"({"text":"t","flag":false,"int":3,"big":18446744073709551615,"real":2.5,
      "list":[1,"x",[2],{}, "last"],"nested":{"k":{"x":1}}})"));
  EXPECT_EQ(BackupFormat::encodeUserDefaultsValue(json(nullptr)), std::nullopt);
  // A root that is not an object gives an empty object instead of an error, so the export still
  // has a values object to write.
  EXPECT_EQ(BackupFormat::encodeUserDefaults(json::array({1})), json::object());
}

TEST(BackupFormat, DecodingTurnsTaggedValuesIntoTheStoresFormsAndDropsWhatDoesNotDecode) {
  struct Case {
    const char* name;
    const char* encoded;
    std::optional<json> decoded;
  };
  // A tagged object is replaced by a plain value: data keeps its base64 text once that is known to
  // decode, and a date becomes seconds since 1970, so 16:02:07.500 turns into 1741104127.5. A tag
  // with unknown text drops the value, whereas a tag that is not text leaves an ordinary
  // dictionary with its key kept. In the last row five elements shrink to three and the order
  // holds.
  const std::vector<Case> cases = {
      {"text", R"("t")", json("t")},
      {"number", "2.5", json(2.5)},
      {"Boolean", "true", json(true)},
      {"null", "null", std::nullopt},
      {"data", R"({"_quorvel_type":"data","base64":"AAE="})", json("AAE=")},
      {"data not base64", R"({"_quorvel_type":"data","base64":"*"})", std::nullopt},
      {"data without base64", R"({"_quorvel_type":"data"})", std::nullopt},
      {"date", R"({"_quorvel_type":"date","iso8601":"2025-03-04T16:02:07.500Z"})", json(1741104127.5)},
      {"date unparsable", R"({"_quorvel_type":"date","iso8601":"nope"})", std::nullopt},
      {"date not text", R"({"_quorvel_type":"date","iso8601":1741104127})", std::nullopt},
      {"url", R"({"_quorvel_type":"url","absolute":"https://example.com/a?b=c"})",
       json("https://example.com/a?b=c")},
      {"url empty", R"({"_quorvel_type":"url","absolute":""})", std::nullopt},
      {"unknown tag", R"({"_quorvel_type":"color","value":"red"})", std::nullopt},
      {"tag not text", R"({"_quorvel_type":5,"a":1})", json::parse(R"({"_quorvel_type":5,"a":1})")},
      {"plain dictionary", R"({"a":{"b":null,"c":[null,"x"]},"d":null})",
       json::parse(R"({"a":{"c":["x"]}})")},
      {"array with tagged and broken values",
       R"(["a",{"_quorvel_type":"data","base64":"AAE="},{"_quorvel_type":"date","iso8601":"nope"},null,2])",
       json::parse(R"(["a","AAE=",2])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupFormat::decodeUserDefaultsValue(json::parse(c.encoded)), c.decoded) << c.name;
  }
}

TEST(BackupFormat, DecodedDataAndDatesReadBackThroughTheSettingsStore) {
  testing_support::TempDir dir;
  platform::UserDefaults store(dir / "settings.json");
  const json decoded = BackupFormat::decodeUserDefaults(json::parse(R"({
      "blob":{"_quorvel_type":"data","base64":"AAE="},
      "when":{"_quorvel_type":"date","iso8601":"2025-03-04T16:02:07.500Z"}})"));
  // The decoded values go in through the untyped setter, as a restore would see them. The typed
  // reads below then show that the forms chosen by the decoder are those the store uses for data
  // and dates.
  for (const auto& [key, value] : decoded.items()) store.setObject(key, value);
  EXPECT_EQ(store.data("blob"), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(store.date("when"), utc(2025, 3, 4, 16h + 2min + 7s + 500ms));
}

// A "user-defaults.json" of this text in a folder, read back.
BackupUserDefaultsPayload readSettingsExport(const testing_support::TempDir& dir, const std::string& text) {
  // Truncating lets one folder serve a whole list of texts, each call replacing the one before.
  // The stream closes at the end of this statement, ahead of the read.
  std::ofstream(dir / "user-defaults.json", std::ios::trunc) << text;
  return BackupFormat::readUserDefaultsPayload(dir.path());
}

TEST(BackupFormat, ASettingsExportOfAnotherShapeIsCodeTen) {
  testing_support::TempDir dir;
  // Each text breaks one rule. Unlike the manifest, this reader compares the version, so 2 is
  // refused as well as "1" and 1.5. These are well-formed JSON of the wrong shape and give a
  // PlatformError of code 10; text that does not parse gives a BackupFormatError.
  for (const char* text :
       {R"({"version":2,"domain":"d","values":{}})", R"({"version":1,"domain":"d"})",
        R"({"version":"1","domain":"d","values":{}})", R"({"domain":"d","values":{}})",
        R"({"version":1.5,"domain":"d","values":{}})", R"({"version":1,"domain":7,"values":{}})",
        R"({"version":1,"values":{}})", R"({"version":1,"domain":"d","values":[]})",
        R"({"version":1,"domain":"d","values":null})", R"([1])"}) {
    try {
      readSettingsExport(dir, text);
      ADD_FAILURE() << text;
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain, "BackupManager") << text;
      EXPECT_EQ(error.code, 10) << text;
      EXPECT_STREQ(error.what(), "Invalid user defaults backup.");
    }
  }
  // An unknown key is ignored. The null under "a" is gone from the result, so reading runs the
  // values through the decoder and does not hand them over raw.
  EXPECT_EQ(readSettingsExport(dir, R"({"version":1,"domain":"d","values":{"a":null,"b":1},"extra":0})"),
            (BackupUserDefaultsPayload{1, "d", json{{"b", 1}}}));
}

TEST(BackupFormat, ReadingBackupFilesPassesFileAndJsonErrorsOn) {
  const std::vector<std::function<void(const fs::path&)>> readers = {
      [](const fs::path& folder) { BackupFormat::readUserDefaultsPayload(folder); },
      [](const fs::path& folder) { BackupFormat::readKeychainPayload(folder); },
  };
  for (const char* file : {"user-defaults.json", "keychain.json"}) {
    testing_support::TempDir dir;
    // The index follows the order of the readers above: 0 for the settings and 1 for the keychain.
    const auto& read = readers[std::string(file) == "keychain.json" ? 1 : 0];
    EXPECT_THROW(read(dir.path()), std::system_error) << file;
    // Said in words that name the file: the reason is shown in the restore's alert.
    const auto refusal = [&] {
      // Returns the message of the refusal, or "read" when nothing was thrown, so one comparison
      // covers both. An exception of another type leaves the lambda and fails the test.
      try {
        read(dir.path());
      } catch (const BackupFormatError& error) {
        return std::string(error.what());
      }
      return std::string("read");
    };
    std::ofstream(dir / file) << "{not json";
    EXPECT_EQ(refusal(), "\"" + std::string(file) + "\" is not valid JSON");
    // Nested past the bound of outside JSON: refused before anything walks it.
    std::ofstream(dir / file, std::ios::trunc) << std::string(100'000, '[') << std::string(100'000, ']');
    // The brackets balance, so the text is valid JSON and its depth of 100000 is the sole ground
    // for refusing it.
    EXPECT_EQ(refusal(), "\"" + std::string(file) + "\" nests its values deeper than 256 levels");
  }
}

// ---- The settings export and the credentials payload ------------------------------------------------

TEST(BackupFormat, SettingsExportKeepsEveryStoredValueButTheLegacyOpenRouterKey) {
  const json stored = {{"appearance.dateFormat", "iso"},
                       {"openrouterApiKey", "sk-or-plain"},
                       {"nested", {{"list", {1, "two", 3.5}}, {"flag", true}}},
                       {"dbMaintenance.lastFullVacuumAt", 1741064767.25}};
  const json payload = BackupFormat::userDefaultsPayload(stored, "ch.halvenor.Quorvel");
  json expectedValues = stored;
  expectedValues.erase("openrouterApiKey");
  EXPECT_EQ(payload, (json{{"version", 1}, {"domain", "ch.halvenor.Quorvel"}, {"values", expectedValues}}));
  // A store that is not an object exports as an empty values object, in line with
  // encodeUserDefaults.
  EXPECT_EQ(BackupFormat::userDefaultsPayload(json::array(), "d")["values"], json::object());
}

TEST(BackupFormat, SealedSecretIsOneLineOfBase64ThatOpensOnlyWithItsKey) {
  const auto key = platform::randomBytes(32);
  // Long enough that a writer breaking base64 into lines would have to.
  const std::string secret(200, 's');
  const std::string sealed = BackupFormat::sealSecret(key, secret);
  EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
  // Eight equal letters in a row would be the plain text showing through; encrypted text holds
  // such a run with negligible chance.
  EXPECT_EQ(sealed.find(secret.substr(0, 8)), std::string::npos);
  const auto box = platform::base64Decode(sealed);
  ASSERT_TRUE(box);
  EXPECT_EQ(platform::AesGcm::open(key, *box), secret);
  // AES-GCM authenticates what it decrypts, so a wrong key yields nullopt instead of garbage
  // bytes.
  EXPECT_EQ(platform::AesGcm::open(platform::randomBytes(32), *box), std::nullopt);
}

TEST(BackupKeychainPayload, WritesTheOpenRouterKeyOnlyWhenThereIsOne) {
  BackupKeychainPayload payload;
  payload.service = "qiv.quorvel.feedbin";
  // The same account twice with different passwords must stay two entries in order. Items are a
  // list, and a writer that keyed them by account would lose one.
  payload.items = {{"feedbin:a@b.c", "sealed-a"}, {"feedbin:a@b.c", "sealed-b"}};
  EXPECT_EQ(payload.toJson(), json::parse(R"({"version":2,"service":"qiv.quorvel.feedbin",
      "items":[{"account":"feedbin:a@b.c","password":"sealed-a"},{"account":"feedbin:a@b.c","password":"sealed-b"}]})"));
  // An empty list is still written as [], because the reader requires items, while the optional
  // key is left out when it has no value.
  payload.items.clear();
  payload.openRouterApiKey = "sealed-key";
  EXPECT_EQ(payload.toJson(), json::parse(R"({"version":2,"service":"qiv.quorvel.feedbin","items":[],
      "openRouterApiKey":"sealed-key"})"));
}

TEST(BackupKeychainPayload, ReadsBackWhatItWritesAndRefusesAnotherShape) {
  testing_support::TempDir dir;
  BackupKeychainPayload payload;
  payload.service = "qiv.quorvel.feedbin";
  payload.items = {{"feedbin:a@b.c", "sealed-a"}};
  payload.openRouterApiKey = "sealed-key";
  std::ofstream(dir / "keychain.json") << payload.toJson().dump();
  EXPECT_EQ(BackupFormat::readKeychainPayload(dir.path()), payload);

  // An older version number is accepted and kept, since openSecret needs it to decide how to read
  // the passwords. A null key counts as no key, and an unknown key is ignored.
  EXPECT_EQ(BackupKeychainPayload::fromJson(json::parse(
                R"({"version":1,"service":"s","items":[],"openRouterApiKey":null,"extra":true})")),
            (BackupKeychainPayload{1, "s", {}, std::nullopt}));
  // version, service and items are required, items must be an array, and an entry must be an
  // object with both account and password. The optional key has to be text when it is there.
  for (const char* text : {R"({"service":"s","items":[]})", R"({"version":2,"items":[]})",
                           R"({"version":2,"service":"s"})", R"({"version":2,"service":"s","items":{}})",
                           R"({"version":2,"service":"s","items":[{"account":"a"}]})",
                           R"({"version":2,"service":"s","items":["a"]})",
                           R"({"version":2,"service":"s","items":[],"openRouterApiKey":1})", R"([])"}) {
    EXPECT_THROW(BackupKeychainPayload::fromJson(json::parse(text)), BackupFormatError) << text;
  }
}

TEST(BackupFormat, SecretsOpenOnlyWithTheirKeyUnchangedAndPlainOnesOfVersionOneAsTheyStand) {
  const auto key = platform::randomBytes(32);
  const std::string sealed = BackupFormat::sealSecret(key, "pw");
  // A fresh nonce each time: one password sealed twice gives two texts.
  EXPECT_NE(BackupFormat::sealSecret(key, "pw"), sealed);
  std::vector<std::uint8_t> box = *platform::base64Decode(sealed);
  // Flips one bit in the middle and encodes again, so the result is still valid base64 of the same
  // length. What refuses it is the authentication of AES-GCM, not the decoder.
  box[box.size() / 2] ^= 0x01;
  const std::string changed = platform::base64Encode(box);
  // An empty optional means that there is no key at all. The span does not own its bytes, so key
  // has to outlive it.
  const std::optional<std::span<const std::uint8_t>> withKey(key);
  const std::optional<std::span<const std::uint8_t>> withoutKey;
  const auto otherKey = platform::randomBytes(32);
  EXPECT_EQ(BackupFormat::openSecret(withKey, 2, sealed), "pw");
  EXPECT_EQ(BackupFormat::openSecret(withoutKey, 2, sealed), std::nullopt);
  EXPECT_EQ(BackupFormat::openSecret(std::span<const std::uint8_t>(otherKey), 2, sealed), std::nullopt);
  EXPECT_EQ(BackupFormat::openSecret(withKey, 2, changed), std::nullopt);
  EXPECT_EQ(BackupFormat::openSecret(withKey, 2, "not base64!"), std::nullopt);
  // Under version 2 plain text is refused even with the right key at hand. Handing it back would
  // pass off an unsealed password as one that had been opened. Version 3 is refused for a text
  // that opens under version 2, so an unknown version is not guessed at.
  EXPECT_EQ(BackupFormat::openSecret(withKey, 2, "pw"), std::nullopt);
  EXPECT_EQ(BackupFormat::openSecret(withKey, 3, sealed), std::nullopt);
  EXPECT_EQ(BackupFormat::openSecret(withoutKey, 1, "pw"), "pw");

  BackupKeychainPayload payload{2, "qiv.quorvel.feedbin", {{"a", sealed}, {"b", changed}, {"c", "pw"}}, {}};
  // An item that does not open is skipped and does not fail the rest: of a, b and c only a comes
  // back, now holding "pw". Without a key the result is empty, which is no error either.
  EXPECT_EQ(BackupFormat::openItems(payload, withKey),
            (std::vector<BackupKeychainPayload::Item>{{"a", "pw"}}));
  EXPECT_TRUE(BackupFormat::openItems(payload, withoutKey).empty());
  payload.version = 1;
  // For version 1 the passwords pass through as they stand, without a key. The text sealed under
  // "a" therefore comes back still sealed, because the version decides and not the look of the
  // text.
  EXPECT_EQ(BackupFormat::openItems(payload, withoutKey), payload.items);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
