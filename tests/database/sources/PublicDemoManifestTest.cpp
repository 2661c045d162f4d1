// The demo manifest as its strict decoder reads it and as the manager finds it among the resources,
// and the pure demo helpers the installer, the aggregate summaries and the source coordinator share:
// demo days and their keys, the namespace signature, source roles and namespaces, the word count.
#include "database/sources/PublicDemoManifest.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/DatabaseTestSupport.h"
#include "database/sources/PublicDemoManager.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::TempDir;
using testing_support::TestDatabase;
using Date = PublicDemoManager::Date;
using Role = PublicDemoManager::DemoSourceRole;

// Builds a new document on each call, so a test can alter its copy freely. The content version is
// 2^53 + 1: read through a double it would become 9007199254740992, and the exact comparison in
// DecodesEveryField would fail.
json validManifest() {
  return {
      {"content_version", 9007199254740993},  // beyond what a double holds exactly
      {"set_name", "Demo"},
      {"source", {{"namespace_prefix", "public-demo"}, {"display_name", "Demo library"}}},
      {"files", {{{"relative_path", "Folder/a.md"}, {"content", "# A\n"}}}},
      {"items",
       {{{"item_id", "demo-1"},
         {"display_name", "A"},
         {"title", "A title"},
         {"content", "Some text"},
         {"created_at", 1714564800.5},
         {"modified_at", 1714564900},
         {"url", ""},
         {"source_type", "folder"},
         {"relative_file_path", "Folder/a.md"},
         {"ai_title", "AI title"},
         {"micro_summary", ""},
         {"full_summary", "Long"},
         {"tags", {"one", "two"}}}}},
      {"daily_summaries", {{{"day", "2024-05-01"}, {"summary", "Day"}, {"confidence", 0.75}}}},
      {"daypart_summaries", {{{"day", "2024-05-01"}, {"part", "morning"}, {"summary", "Morning"}}}},
  };
}

// Returns a reference into the caller's document, so erasing or assigning through it changes the
// manifest that is later dumped and decoded.
json& firstItem(json& manifest) { return manifest["items"][0]; }

TEST(PublicDemoManifest, DecodesEveryField) {
  const auto manifest = PublicDemoManifest::decode(validManifest().dump());
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->contentVersion, 9007199254740993);
  EXPECT_EQ(manifest->setName, "Demo");
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(manifest->source, (PublicDemoSource{"public-demo", "Demo library"}));
  EXPECT_EQ(manifest->files, (std::vector<PublicDemoFile>{{"Folder/a.md", "# A\n"}}));

  PublicDemoItem item;
  item.itemId = "demo-1";
  item.displayName = "A";
  item.title = "A title";
  item.content = "Some text";
  item.createdAtEpoch = 1714564800.5;
  item.modifiedAtEpoch = 1714564900;
  // The manifest gives this key with empty text, which has to come through as empty text and not
  // lead to a refusal. The same goes for microSummary below.
  item.url = "";
  item.sourceType = "folder";
  item.relativeFilePath = "Folder/a.md";
  item.aiTitle = "AI title";
  item.microSummary = "";
  item.fullSummary = "Long";
  item.tags = {"one", "two"};
  EXPECT_EQ(manifest->items, std::vector<PublicDemoItem>{item});

  EXPECT_EQ(manifest->dailySummaries, (std::vector<PublicDemoDailySummary>{{"2024-05-01", "Day", 0.75}}));
  // Unlike the daily summary, the daypart entry gives no confidence, so its last member has to be
  // nullopt rather than zero.
  EXPECT_EQ(manifest->daypartSummaries,
            (std::vector<PublicDemoDaypartSummary>{{"2024-05-01", "morning", "Morning", std::nullopt}}));
}

struct DecodeCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold
  // only letters, digits or underscores.
  std::string name;
  // Edits a fresh valid manifest in place. A case therefore states only how it differs from a
  // document that decodes, and a refusal can be put down to that difference.
  std::function<void(json&)> change;
  bool decodes;
};

class PublicDemoManifestDecoding : public testing::TestWithParam<DecodeCase> {};

// Decoding is all or nothing: a single wrong value deep in one item or summary leaves no manifest
// at all, not a manifest with that entry dropped.
TEST_P(PublicDemoManifestDecoding, AcceptsOrRefusesTheWholeManifest) {
  json manifest = validManifest();
  GetParam().change(manifest);
  EXPECT_EQ(PublicDemoManifest::decode(manifest.dump()).has_value(), GetParam().decodes);
}

// Absent and null are separate cases. An item may have a null created_at or lack it, but a null
// url, null tags or a missing micro_summary refuses the document. A version counts by its value:
// 3.0 passes as a whole number, while 4.5, the text "4" and 18446744073709551615, which is 2^64 -
// 1 and too large for a signed 64-bit integer, are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicDemoManifestDecoding,
    testing::Values(
        DecodeCase{"ExtraKeysIgnored",
                   [](json& m) {
                     // Unknown keys are put at three levels, the document, an item and the source,
                     // since each object could be checked separately.
                     m["unknown"] = {1, 2};
                     firstItem(m)["extra"] = nullptr;
                     m["source"]["extra"] = true;
                   },
                   true},
        DecodeCase{"CreatedAtNull", [](json& m) { firstItem(m)["created_at"] = nullptr; }, true},
        DecodeCase{"OptionalsAbsent",
                   [](json& m) {
                     // These keys may be missing altogether, as may the confidence erased below.
                     // Keys outside this list, such as url and tags, are not covered by that
                     // tolerance.
                     for (const char* key : {"created_at", "modified_at", "source_type", "relative_file_path",
                                             "ai_title", "full_summary"}) {
                       firstItem(m).erase(key);
                     }
                     m["daily_summaries"][0].erase("confidence");
                   },
                   true},
        DecodeCase{"EmptyArrays",
                   [](json& m) {
                     for (const char* key : {"files", "items", "daily_summaries", "daypart_summaries"}) {
                       // The keys stay present with empty arrays. json::array() is spelled out
                       // because a default-constructed json is null, which would test something
                       // else.
                       m[key] = json::array();
                     }
                   },
                   true},
        DecodeCase{"IntegralVersionWrittenAsFraction", [](json& m) { m["content_version"] = 3.0; }, true},
        DecodeCase{"SourceAbsent", [](json& m) { m.erase("source"); }, false},
        DecodeCase{"SourceLacksDisplayName", [](json& m) { m["source"].erase("display_name"); }, false},
        DecodeCase{"TagsNull", [](json& m) { firstItem(m)["tags"] = nullptr; }, false},
        DecodeCase{"TagNotText",
                   [](json& m) {
                     // The braces make the array ["one", 2], as its elements are not key and value
                     // pairs. One element that is not text is enough to refuse the manifest.
                     firstItem(m)["tags"] = {"one", 2};
                   },
                   false},
        DecodeCase{"MicroSummaryAbsent", [](json& m) { firstItem(m).erase("micro_summary"); }, false},
        DecodeCase{"UrlNull", [](json& m) { firstItem(m)["url"] = nullptr; }, false},
        DecodeCase{"VersionNotIntegral", [](json& m) { m["content_version"] = 4.5; }, false},
        DecodeCase{"VersionAsText", [](json& m) { m["content_version"] = "4"; }, false},
        DecodeCase{"VersionBeyond64Bits", [](json& m) { m["content_version"] = 18446744073709551615u; },
                   false},
        DecodeCase{"OptionalOfWrongType", [](json& m) { firstItem(m)["created_at"] = "yesterday"; }, false},
        DecodeCase{"ConfidenceOfWrongType", [](json& m) { m["daily_summaries"][0]["confidence"] = "high"; },
                   false},
        DecodeCase{"DaypartLacksPart", [](json& m) { m["daypart_summaries"][0].erase("part"); }, false},
        DecodeCase{"FilesNotArray", [](json& m) { m["files"] = json::object(); }, false},
        DecodeCase{"FileNotObject", [](json& m) { m["files"] = {"a.md"}; }, false},
        DecodeCase{"DocumentNotObject", [](json& m) { m = json::array({m}); }, false}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(PublicDemoManifest, TextThatIsNotJsonDoesNotDecode) {
  EXPECT_FALSE(PublicDemoManifest::decode(""));
  // Dropping the first character removes the opening brace, so the rest is no longer JSON. An
  // exception from decode would fail the test too: bad text has to come back as an empty result.
  EXPECT_FALSE(PublicDemoManifest::decode(validManifest().dump().substr(1)));
}

// ---- Finding the manifest ---------------------------------------------------------------------------

class PublicDemoManifestLoading : public testing::Test {
 protected:
  // The three places in the order they are tried.
  std::filesystem::path location(int index) const {
    // Index 2, like any other value outside 0 and 1, means the manifest lying directly in the
    // resources folder.
    switch (index) {
      case 0:
        return resources.path() / "PublicDemo" / "manifest.json";
      case 1:
        return resources.path() / "Resources" / "PublicDemo" / "manifest.json";
      default:
        return resources.path() / "manifest.json";
    }
  }

  void write(int index, const std::string& text) const {
    // Does nothing when the folder already exists, as it does for index 2, whose parent is the
    // temporary folder itself.
    std::filesystem::create_directories(location(index).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before a manager looks for it.
    std::ofstream(location(index), std::ios::binary) << text;
  }

  // Manifests written to different places differ only in set_name, so the name that is loaded
  // tells which place was used.
  static std::string manifestNamed(const std::string& name) {
    json manifest = validManifest();
    manifest["set_name"] = name;
    return manifest.dump();
  }

  // Makes a new manager on every call, so a test can call it again after writing files without an
  // earlier manager's state affecting the answer.
  std::optional<std::string> loadedSetName() {
    PublicDemoManager manager(db.db(), {.resourcesDirectory = resources.path()});
    const auto manifest = manager.loadManifest();
    if (!manifest) return std::nullopt;
    return manifest->setName;
  }

  // GoogleTest builds the fixture anew for each test, so every test starts with its own database
  // and folder. Both outlive the managers, which are locals of the test or of loadedSetName.
  TestDatabase db;
  TempDir resources;
};

TEST_F(PublicDemoManifestLoading, FirstLocationThatDecodesWins) {
  write(0, manifestNamed("first"));
  write(1, manifestNamed("second"));
  write(2, manifestNamed("third"));
  EXPECT_EQ(loadedSetName(), "first");
}

TEST_F(PublicDemoManifestLoading, AnUndecodableLocationFallsThroughToTheNext) {
  // Without source the text is still well-formed JSON, so this shows that a refusal by the
  // decoder, and not just a syntax error, moves the search on.
  json broken = validManifest();
  broken.erase("source");
  write(0, broken.dump());
  write(1, manifestNamed("second"));
  EXPECT_EQ(loadedSetName(), "second");
}

TEST_F(PublicDemoManifestLoading, AnUnreadableLocationFallsThroughToTheNext) {
  // A folder where the first file should be cannot be read as one.
  std::filesystem::create_directories(location(0));
  // Location 1 is left without a file, so the search has to pass both an unreadable place and an
  // absent one to reach the third.
  write(2, manifestNamed("third"));
  EXPECT_EQ(loadedSetName(), "third");
}

TEST_F(PublicDemoManifestLoading, NothingWhenNoLocationDecodes) {
  // Checked first with no files at all, then with three that fail in different ways: an unclosed
  // object, valid JSON that is not an object, and a manifest cut off after 20 characters.
  EXPECT_EQ(loadedSetName(), std::nullopt);
  write(0, "{");
  write(1, "[]");
  write(2, manifestNamed("third").substr(0, 20));
  EXPECT_EQ(loadedSetName(), std::nullopt);
}

TEST_F(PublicDemoManifestLoading, NothingWithoutAResourcesFolder) {
  PublicDemoManager manager(db.db(), {.resourcesDirectory = resources.path() / "missing"});
  // A folder that does not exist gives an empty result; it must not throw.
  EXPECT_FALSE(manager.loadManifest());
}

// ---- Demo days --------------------------------------------------------------------------------------

Date at(double secondsSince1970) {
  // duration_cast cuts off whatever is finer than the clock's tick. The callers pass whole
  // seconds, so nothing is lost and the time points can be compared exactly.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(secondsSince1970)));
}

// Held as a double so that it can be used directly in the optional<double> of ParseDayCase and in
// sums with kHour.
constexpr double kNoonMay1Utc = 1714564800;  // 2024-05-01 12:00:00 UTC
constexpr double kHour = 3600;

struct ParseDayCase {
  std::string name;
  std::string text;
  std::string zone;
  // nullopt means that parseDay must refuse the text.
  std::optional<double> expected;  // seconds since 1970
};

class PublicDemoParseDay : public testing::TestWithParam<ParseDayCase> {};

// The result is noon by the zone's own clock. In Berlin on 2024-05-01 clocks are two hours ahead,
// so noon there is 10:00 UTC, or 1714557600.
TEST_P(PublicDemoParseDay, GivesNoonOfTheDayInTheZoneOrNothing) {
  const auto parsed = PublicDemoManager::parseDay(GetParam().text, GetParam().zone);
  if (!GetParam().expected) {
    EXPECT_FALSE(parsed);
  } else {
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, at(*GetParam().expected));
  }
}

// Outer white space is trimmed and empty pieces between hyphens are dropped, so "2024--05-01"
// still has three pieces, while a blank inside a piece refuses the text. Month 13 of 2024 rolls
// over to 2025-01-01, whose noon is 1735732800. Berlin is one hour ahead in January but two in
// May, so the offset must be that of the day itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicDemoParseDay,
    testing::Values(ParseDayCase{"Plain", "2024-05-01", "UTC", kNoonMay1Utc},
                    ParseDayCase{"BlankOnEachSide", " 2024-05-01 ", "UTC", kNoonMay1Utc},
                    ParseDayCase{"LineBreaksAround", "\n2024-05-01\t", "UTC", kNoonMay1Utc},
                    ParseDayCase{"DoubleHyphen", "2024--05-01", "UTC", kNoonMay1Utc},
                    ParseDayCase{"LeadingHyphen", "-2024-05-01", "UTC", kNoonMay1Utc},
                    ParseDayCase{"PlusSigns", "+2024-+05-+1", "UTC", kNoonMay1Utc},
                    ParseDayCase{"ZoneTwoHoursAhead", " 2024-05-01 ", "GMT+02:00", kNoonMay1Utc - 2 * kHour},
                    ParseDayCase{"ZoneOnSummerTime", "2024-05-01", "Europe/Berlin", kNoonMay1Utc - 2 * kHour},
                    ParseDayCase{"ZoneOnWinterTime", "2024-01-15", "Europe/Berlin", 1705320000 - kHour},
                    ParseDayCase{"MonthRollsOver", "2024-13-01", "UTC", 1735732800},
                    ParseDayCase{"TwoPieces", "2024-05", "UTC", std::nullopt},
                    ParseDayCase{"FourPieces", "2024-05-01-07", "UTC", std::nullopt},
                    ParseDayCase{"Slashes", "2024/05/01", "UTC", std::nullopt},
                    ParseDayCase{"Empty", "", "UTC", std::nullopt},
                    ParseDayCase{"Blank", "  ", "UTC", std::nullopt},
                    ParseDayCase{"NotDecimal", "2024-05-0x", "UTC", std::nullopt},
                    ParseDayCase{"Fraction", "2024-05-1.5", "UTC", std::nullopt},
                    ParseDayCase{"InnerBlank", "2024- 05-01", "UTC", std::nullopt},
                    ParseDayCase{"SignOnly", "2024-+-01", "UTC", std::nullopt},
                    ParseDayCase{"BeyondCalendarRange", "99999999999-01-01", "UTC", std::nullopt},
                    // Days a time point cannot hold give nothing, never a date wrapped around.
                    ParseDayCase{"BeforeTimePointRange", "999-01-05", "UTC", std::nullopt},
                    ParseDayCase{"AfterTimePointRange", "2300-01-01", "UTC", std::nullopt}),
    [](const testing::TestParamInfo<ParseDayCase>& info) { return info.param.name; });

// The key depends on the zone as well as the instant, so the same moment yields two different days
// here.
TEST(PublicDemoDays, DayKeyIsTheCalendarDayInTheZone) {
  const Date lateEvening = at(1714602600);  // 2024-05-01 22:30 UTC, 00:30 on 2 May two hours ahead
  EXPECT_EQ(PublicDemoManager::canonicalDemoDayKey(lateEvening, "GMT+02:00"), "2024-05-02");
  EXPECT_EQ(PublicDemoManager::canonicalDemoDayKey(lateEvening, "UTC"), "2024-05-01");
  EXPECT_EQ(PublicDemoManager::canonicalDemoDayKey(lateEvening, "Europe/Berlin"), "2024-05-02");
  // Two digits of month and day, whatever the values.
  const auto early = PublicDemoManager::parseDay("1700-1-5", "UTC");
  // Noon on this day lies before 1970, so its day count is negative with a fraction. Rounding
  // toward zero instead of down would give 1700-01-06.
  ASSERT_TRUE(early);
  EXPECT_EQ(PublicDemoManager::canonicalDemoDayKey(*early, "UTC"), "1700-01-05");
}

TEST(PublicDemoDays, CacheDateIsNoonOfTheDayAndStable) {
  const std::string zone = "Europe/Berlin";
  // Noon in Berlin is 10:00 UTC on this day, which makes the midnight below 22:00 UTC on 30 April.
  const Date noon = at(kNoonMay1Utc - 2 * kHour);
  const Date midnight = noon - std::chrono::hours(12);
  // Covers the first instant of the Berlin day, both sides of noon, noon itself and the last
  // microsecond before the next midnight. All have to land on the same noon, whether it lies ahead
  // of or behind them.
  const std::vector<Date> instants = {midnight, noon - std::chrono::milliseconds(1), noon,
                                      noon + std::chrono::microseconds(1500),
                                      midnight + std::chrono::hours(24) - std::chrono::nanoseconds(1000)};
  for (const Date instant : instants) {
    const Date cacheDate = PublicDemoManager::canonicalDemoCacheDate(instant, zone);
    EXPECT_EQ(cacheDate, noon);
    // Applying the function to its own result must change nothing, so a date that is already
    // canonical can be passed through again.
    EXPECT_EQ(PublicDemoManager::canonicalDemoCacheDate(cacheDate, zone), cacheDate);
  }
  // The same instant still belongs to 30 April in UTC, so its cache date is noon UTC of that day,
  // 24 hours before noon on 1 May.
  EXPECT_EQ(PublicDemoManager::canonicalDemoCacheDate(midnight, "UTC"), at(kNoonMay1Utc - 24 * kHour));
}

// ---- Signature, roles, namespaces, words ------------------------------------------------------------

TEST(PublicDemoSignature, TrimsDropsBlanksDeduplicatesAndSorts) {
  // " b " is trimmed to "b", the empty entry is dropped and the second "a" is merged with the
  // first. Sorting and joining with bars, also at both ends, gives "|a|b|".
  const auto signature = PublicDemoManager::canonicalNamespaceSignature({" b ", "a", "", "a"});
  EXPECT_EQ(signature.serialized, "|a|b|");
  // The fixed value pins how the hash is computed. Comparing signatures with each other would not
  // notice a change that affects them all alike.
  EXPECT_EQ(signature.hash, "5860afe649adb70dbd4e82ed611eeb539fc9e786f85a2a4444847c0dd97bb359");
  EXPECT_EQ(PublicDemoManager::canonicalNamespaceSignature({"a", "b"}), signature);
  EXPECT_EQ(PublicDemoManager::canonicalNamespaceSignature({"b", "\n", "a\t"}), signature);

  const auto empty = PublicDemoManager::canonicalNamespaceSignature({});
  // No namespaces still give a signature of their own, with the two outer bars and nothing between
  // them. A list holding only blanks has to give the same one.
  EXPECT_EQ(empty.serialized, "||");
  EXPECT_EQ(empty.hash, "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866");
  EXPECT_EQ(PublicDemoManager::canonicalNamespaceSignature({" ", ""}), empty);
}

struct RoleCase {
  std::string name;
  // nullopt and empty text are distinct inputs, and both let the path decide.
  std::optional<std::string> sourceType;
  std::optional<std::string> relativeFilePath;
  Role expected;
};

class PublicDemoRole : public testing::TestWithParam<RoleCase> {};

TEST_P(PublicDemoRole, ComesFromTheTypeThenThePath) {
  PublicDemoItem item;
  item.sourceType = GetParam().sourceType;
  item.relativeFilePath = GetParam().relativeFilePath;
  EXPECT_EQ(PublicDemoManager::demoSourceRole(item), GetParam().expected);
}

// The type is trimmed and compared without regard to case; "chrome" names no role, so
// "Folder/x.md" decides and gives folder. In the path only the first component counts, and it must
// be followed by a slash: "folder" alone and "clips/folder/x.md" both end as browser, the role
// when nothing matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicDemoRole,
    testing::Values(RoleCase{"TypeWithTrailingBlank", "Obsidian ", std::nullopt, Role::obsidian},
                    RoleCase{"TypeFolderInCapitals", "\tFOLDER\n", std::nullopt, Role::folder},
                    RoleCase{"TypeWinsOverPath", "folder", "obsidian/x.md", Role::folder},
                    RoleCase{"UnknownTypeFallsToPath", "chrome", "Folder/x.md", Role::folder},
                    RoleCase{"EmptyTypeFallsToPath", "", " Obsidian/notes/a.md", Role::obsidian},
                    RoleCase{"PathWithoutFolderSeparator", std::nullopt, "folder", Role::browser},
                    RoleCase{"PathFolderNotFirst", std::nullopt, "clips/folder/x.md", Role::browser},
                    RoleCase{"TypeBrowser", "browser", std::nullopt, Role::browser},
                    RoleCase{"NeitherHint", std::nullopt, std::nullopt, Role::browser}),
    [](const testing::TestParamInfo<RoleCase>& info) { return info.param.name; });

TEST(PublicDemoRoles, RawValuesDisplayNamesAndNamespacesInDeclaredOrder) {
  struct Expected {
    std::string raw, display, space;
  };
  // The Set id is appended as given, blanks and letter case included.
  const std::vector<Expected> expected = {
      {"browser", "Browser Clips", "browser-clips: Set-1"},
      {"folder", "Demo Folder", "public-demo-folder: Set-1"},
      {"obsidian", "Demo Obsidian", "public-demo-obsidian: Set-1"},
  };
  // The loop uses one index for both lists, so a difference in size has to stop the test before it
  // reads past the end of one. Sharing the index also pins the order of the roles.
  ASSERT_EQ(PublicDemoManager::kAllDemoSourceRoles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Role role = PublicDemoManager::kAllDemoSourceRoles[i];
    EXPECT_EQ(PublicDemoManager::rawValue(role), expected[i].raw);
    EXPECT_EQ(PublicDemoManager::displayName(role), expected[i].display);
    EXPECT_EQ(PublicDemoManager::sourceNamespace(role, " Set-1"), expected[i].space);
  }
}

TEST(PublicDemoNamespaces, OnlyDemoFolderAndObsidianNamespacesAreSynthetic) {
  // The prefix has to stand at the start after trimming, in lower case and with its colon. Nothing
  // need follow the colon, so "public-demo-folder:" counts while "public-demo-obsidian" does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  public-demo-folder:x", true},
      {"public-demo-obsidian:set\n", true},
      {"public-demo-folder:", true},
      {"browser-clips:x", false},
      {"", false},
      {" \t", false},
      {"Public-Demo-Folder:x", false},
      {"x public-demo-folder:y", false},
      {"public-demo-obsidian", false},
      {"/home/me/public-demo-folder:x", false},
  };
  for (const auto& [space, synthetic] : cases) {
    // The streamed text names the failing entry, which the loop would otherwise hide.
    EXPECT_EQ(PublicDemoManager::isSyntheticFilesystemSourceNamespace(space), synthetic) << space;
  }
}

TEST(PublicDemoWords, CountsRunsBetweenWhiteSpaceAndLineBreaks) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"a  b\u2028c", 3}, {"", 0},         {" \n\t\r", 0},          {"one", 1},
      {"a\u0085b", 2},    {"a\u2029b", 2}, {" a\u000bb\u000c ", 2}, {"caf\u00e9 na\u00efve", 2},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(PublicDemoManager::wordCount(text), count) << text;
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
