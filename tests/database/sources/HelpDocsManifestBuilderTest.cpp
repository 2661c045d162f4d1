/*
 * Builds help docs manifests from a folder holding an index.json and markdown pages, and checks
 * both the results and the refusals. The fixture tests write a small folder into a temporary
 * directory of their own, run HelpDocsManifestBuilder::build on it and compare the outcome with
 * documents put together by hand, with the hash a real item store keeps, and with what
 * HelpDocsManifest::decode reads back. The parameterised test applies one change to that fixture
 * per case and looks for a given text in the HelpDocsManifestError. A last test builds the shipped
 * pages from the folder named at compile time and checks their numbering and addresses.
 */
#include "database/sources/HelpDocsManifestBuilder.h"

#include "core/net/ProductWebsite.h"
#include "database/DatabaseTestSupport.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#ifndef QUORVEL_HELP_DOCS_SOURCE_DIR
#error "QUORVEL_HELP_DOCS_SOURCE_DIR names the shipped help pages; tests/database/CMakeLists.txt defines it"
#endif

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using nlohmann::json;
using testing_support::TempDir;
using testing_support::TestDatabase;

// The parent folders come first because an ofstream does not create them. Binary mode keeps line
// endings as given, which matters for the "\r\n" in kSearch on platforms that translate them. The
// stream is a temporary, so the file is flushed and closed before the function returns and a build
// may read it straight away.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kWelcome = "# Welcome\n\nFirst words.\n";
// The double space, tab and carriage return are deliberate: a build that tidied whitespace would
// no longer match this text or its hash.
constexpr const char* kSearch = "# Search\n\nWords,  phrases\tand dates.\r\n";
// The item store keeps this page with its inline image reduced to "[image]".
constexpr const char* kChart = "Before ![chart](data:image/png;base64,iVBORw0KGgo=) after\n";
constexpr const char* kChartAsStored = "Before [image] after\n";

// Returns a fresh value on each call, so a test may alter its copy freely. The newest time,
// 1769904000, sits on the unpublished page in the middle of the index, so neither taking the last
// page's time nor skipping unpublished pages would give the right manifest time.
json fixtureIndex() {
  return json::parse(R"({
    "sections": [
      {"slug": "start", "title": "Getting started", "pages": [
        {"slug": "welcome", "title": "Welcome to the app", "nav_title": "Welcome",
         "description": "The first page.", "publish": true, "modified_at": 1767225600},
        {"slug": "search", "title": "Searching", "description": "",
         "publish": false, "modified_at": 1769904000}
      ]},
      {"slug": "more", "title": "More", "pages": [
        {"slug": "charts", "title": "Charts", "description": "Pictures.",
         "publish": true, "modified_at": 1768000000}
      ]}
    ]
  })");
}

// The page files always go to the same three paths, whatever the index says. A test that changes a
// slug in the index therefore changes only what the build looks for, not what is on disk.
void writeFixture(const std::filesystem::path& folder, const json& index) {
  writeFile(folder / "index.json", index.dump(2));
  writeFile(folder / "start/welcome.md", kWelcome);
  writeFile(folder / "start/search.md", kSearch);
  writeFile(folder / "more/charts.md", kChart);
}

// Fills in the fields that follow from a page's place in the index: "start" and "welcome" give the
// path "start/welcome.md", the permalink "/start/welcome/" and a url ending in
// "/doc/start/welcome". Time, title, description, publish flag and nav title stay unset for the
// caller.
HelpDocsDoc expectedDoc(std::string section, std::string sectionTitle, std::int64_t sectionIndex,
                        std::string page, std::int64_t pageIndex, std::string content) {
  HelpDocsDoc doc;
  doc.relativePath = section + "/" + page + ".md";
  // The hash has to be taken before the next line moves the content away. In the same way, section
  // is moved only after the path, permalink and url have been made from it.
  doc.contentHash = ItemStore::computeContentHash(content);
  doc.content = std::move(content);
  doc.permalink = "/" + section + "/" + page + "/";
  doc.urlPath = doc.permalink;
  doc.url = "https://docs.quorvel.invalid/doc/" + section + "/" + page;
  doc.navSectionTitle = std::move(sectionTitle);
  doc.navSectionSlug = std::move(section);
  doc.navSectionIndex = sectionIndex;
  doc.navPageIndex = pageIndex;
  return doc;
}

TEST(HelpDocsManifestBuilderTest, FixtureIndexGivesEveryKeyInIndexOrder) {
  TempDir dir;
  writeFixture(dir.path(), fixtureIndex());

  const HelpDocsManifest manifest = HelpDocsManifestBuilder::build(dir.path());

  HelpDocsDoc welcome = expectedDoc("start", "Getting started", 0, "welcome", 0, kWelcome);
  welcome.modifiedAt = 1767225600;
  welcome.title = "Welcome to the app";
  welcome.description = "The first page.";
  welcome.publish = true;
  welcome.navTitle = "Welcome";
  // The description is left unset here although the index gives it as an empty string, so the
  // comparison below requires an empty description to equal one that was never set.
  HelpDocsDoc search = expectedDoc("start", "Getting started", 0, "search", 1, kSearch);
  search.modifiedAt = 1769904000;
  search.title = "Searching";
  search.publish = false;
  search.navTitle = "Searching";  // no nav title of its own
  HelpDocsDoc charts = expectedDoc("more", "More", 1, "charts", 0, kChart);
  // expectedDoc hashed the text as read. For this page the hash must be that of the stored form,
  // with the image reduced.
  charts.contentHash = ItemStore::computeContentHash(kChartAsStored);
  charts.modifiedAt = 1768000000;
  charts.title = "Charts";
  charts.description = "Pictures.";
  charts.publish = true;
  charts.navTitle = "Charts";

  EXPECT_EQ(manifest.version, 1);
  EXPECT_EQ(manifest.baseURL, "https://docs.quorvel.invalid");
  EXPECT_EQ(manifest.generatedAt, 1769904000);  // the newest page, published or not
  ASSERT_EQ(manifest.docs.size(), 3u);
  EXPECT_EQ(manifest.docs[0], welcome);
  EXPECT_EQ(manifest.docs[1], search);
  EXPECT_EQ(manifest.docs[2], charts);
  // The page text travels as read; only its hash describes the stored form.
  EXPECT_EQ(manifest.docs[2].content, kChart);
  // Shows that the image really makes a difference to the hash; were the two hashes equal, the
  // chart page would prove nothing about which form is hashed.
  EXPECT_NE(manifest.docs[2].contentHash, ItemStore::computeContentHash(kChart));

  // The same pages give the same bytes, whenever the build runs.
  EXPECT_EQ(HelpDocsManifestBuilder::build(dir.path()).toJson().dump(2), manifest.toJson().dump(2));
}

// Runs each page through a real upsert and reads back the hash the store worked out by itself, so
// the builder and the store cannot drift apart unnoticed. The chart page is the telling one, since
// its stored form differs from its text.
TEST(HelpDocsManifestBuilderTest, ManifestHashMatchesWhatTheItemStoreKeeps) {
  TempDir dir;
  writeFixture(dir.path(), fixtureIndex());
  const HelpDocsManifest manifest = HelpDocsManifestBuilder::build(dir.path());
  TestDatabase db;
  const std::optional<std::int64_t> sourceId =
      db.onWriteQueue([&] { return db->sources().ensureHelpDocsSource(helpDocsNamespace, "Docs"); });
  ASSERT_TRUE(sourceId);

  for (const HelpDocsDoc& doc : manifest.docs) {
    Item item;
    item.sourceId = *sourceId;
    item.itemId = doc.relativePath;
    item.displayName = doc.relativePath;
    item.title = doc.title;
    // The page text goes in unreduced, which leaves the reduction of inline images to the store.
    item.content = doc.content;
    db.onWriteQueue([&] { db->items().upsertItem(item); });
    const std::optional<std::string> stored =
        db.onReadQueue([&] { return db->items().getItemContentHash(*sourceId, doc.relativePath); });
    // A differing hash would make the installer reprocess the page at every launch.
    EXPECT_EQ(stored, doc.contentHash) << doc.relativePath;
  }
}

// Compares the whole manifest after the trip through JSON, including the page without a
// description and the one with publish set to false.
TEST(HelpDocsManifestBuilderTest, ManifestRoundTripsThroughTheInstallersDecoder) {
  TempDir dir;
  writeFixture(dir.path(), fixtureIndex());
  const HelpDocsManifest manifest = HelpDocsManifestBuilder::build(dir.path());

  const std::optional<HelpDocsManifest> decoded = HelpDocsManifest::decode(manifest.toJson().dump(2));

  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, manifest);
}

// A section with an empty page list is accepted. With no page to supply a time, generatedAt stays
// 0 instead of taking the current time, which would make the output depend on when the build ran.
TEST(HelpDocsManifestBuilderTest, IndexWithoutPagesGivesAnEmptyManifestFromTime0) {
  TempDir dir;
  writeFile(dir / "index.json", R"({"sections": [{"slug": "empty", "title": "Empty", "pages": []}]})");

  const HelpDocsManifest manifest = HelpDocsManifestBuilder::build(dir.path());

  EXPECT_TRUE(manifest.docs.empty());
  EXPECT_EQ(manifest.generatedAt, 0);
  EXPECT_EQ(manifest.version, 1);
}

// One change to the fixture, and the text the refusal must name.
struct Refusal {
  // Also serves as the suffix of the generated test name, so it must be unique and made of letters
  // and digits only.
  std::string name;
  // May alter the page files, the index or both. Changes to the index are made in memory and reach
  // the disk only when the test writes it again.
  std::function<void(const std::filesystem::path& folder, json& index)> change;
  std::string named;
};

// GoogleTest uses this to print the parameter in its messages; without it the output would be a
// dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class HelpDocsManifestBuilderRefusalTest : public testing::TestWithParam<Refusal> {};

// The full fixture is written before the change so that a case can delete or replace a page file.
// Any exception other than HelpDocsManifestError escapes the catch and fails the test too.
TEST_P(HelpDocsManifestBuilderRefusalTest, RefusesNamingTheOffendingPath) {
  TempDir dir;
  json index = fixtureIndex();
  writeFixture(dir.path(), index);
  GetParam().change(dir.path(), index);
  // Replaces the index written with the fixture; without this the cases that only edit the JSON
  // would build the unchanged folder.
  writeFile(dir / "index.json", index.dump(2));

  try {
    HelpDocsManifestBuilder::build(dir.path());
    FAIL() << "built a manifest";
  } catch (const HelpDocsManifestError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr(GetParam().named));
  }
}

// Returns a reference into the given index, so assigning to or erasing from the result edits the
// caller's copy. The page is "start/welcome".
json& firstPage(json& index) { return index["sections"][0]["pages"][0]; }

// Faults in a path must be reported by the quoted path, faults in the shape of the index by
// position, such as sections[0].pages[0]. The quotation marks are part of the expected text: an
// empty section slug must give "/welcome.md" in full, which "start/welcome.md" would not match
// with its opening quote.
INSTANTIATE_TEST_SUITE_P(
    HelpDocsManifestBuilder, HelpDocsManifestBuilderRefusalTest,
    testing::Values(
        Refusal{"absolute", [](auto&, json& index) { index["sections"][0]["slug"] = ""; }, "\"/welcome.md\""},
        Refusal{"parentComponent", [](auto&, json& index) { index["sections"][1]["slug"] = ".."; },
                "\"../charts.md\""},
        Refusal{"dotComponent", [](auto&, json& index) { index["sections"][1]["slug"] = "."; },
                "\"./charts.md\""},
        Refusal{"emptyPageSlug", [](auto&, json& index) { firstPage(index)["slug"] = ""; }, "\"start/.md\""},
        Refusal{"slugWithSeparator", [](auto&, json& index) { firstPage(index)["slug"] = "a/b"; },
                "\"start/a/b.md\""},
        Refusal{"emptyComponent", [](auto&, json& index) { index["sections"][1]["slug"] = "more/"; },
                "\"more//charts.md\""},
        Refusal{"duplicatePath",
                [](auto&, json& index) { index["sections"][0]["pages"][1]["slug"] = "welcome"; },
                "\"start/welcome.md\""},
        Refusal{"missingPageFile",
                [](const std::filesystem::path& folder, json&) {
                  std::filesystem::remove(folder / "more/charts.md");
                },
                "\"more/charts.md\""},
        Refusal{"pageIsAFolder",
                [](const std::filesystem::path& folder, json&) {
                  // The file has to go first, as a folder cannot be created under a name that a
                  // regular file holds.
                  std::filesystem::remove(folder / "more/charts.md");
                  std::filesystem::create_directories(folder / "more/charts.md");
                },
                "\"more/charts.md\""},
        Refusal{"pageNotUtf8",
                [](const std::filesystem::path& folder, json&) {
                  // The byte 0xE9 opens a three-byte sequence in UTF-8, and the newline after it
                  // cannot continue one, so the page is invalid.
                  writeFile(folder / "start/search.md", "caf\xe9\n");
                },
                "\"start/search.md\""},
        Refusal{"missingTitle", [](auto&, json& index) { firstPage(index).erase("title"); },
                "sections[0].pages[0]: missing \"title\""},
        Refusal{"publishNotBoolean", [](auto&, json& index) { firstPage(index)["publish"] = "yes"; },
                "sections[0].pages[0]: \"publish\""},
        Refusal{"fractionalTime", [](auto&, json& index) { firstPage(index)["modified_at"] = 1.5; },
                "sections[0].pages[0]: \"modified_at\""},
        Refusal{"negativeTime", [](auto&, json& index) { firstPage(index)["modified_at"] = -1; },
                "sections[0].pages[0]: \"modified_at\""},
        Refusal{"misspeltKey",
                [](auto&, json& index) {
                  // A page may lack nav_title, as "search" does, so removing it is harmless and
                  // only the unknown key can cause the refusal.
                  firstPage(index).erase("nav_title");
                  firstPage(index)["navtitle"] = "Welcome";
                },
                "sections[0].pages[0]: unknown key \"navtitle\""},
        Refusal{"blankSectionTitle", [](auto&, json& index) { index["sections"][1]["title"] = " "; },
                "sections[1]: \"title\""},
        Refusal{"pagesNotArray", [](auto&, json& index) { index["sections"][1]["pages"] = json::object(); },
                "sections[1]: \"pages\""},
        Refusal{"noSections", [](auto&, json& index) { index = json::object(); }, "missing \"sections\""}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(HelpDocsManifestBuilderTest, RefusesAnIndexThatIsMissingOrNotJson) {
  TempDir dir;
  EXPECT_THROW(HelpDocsManifestBuilder::build(dir.path()), HelpDocsManifestError);
  // The text stops inside the array. The JSON library's parse failure must surface as
  // HelpDocsManifestError and carry the full path of the index.
  writeFile(dir / "index.json", "{\"sections\": [");
  try {
    HelpDocsManifestBuilder::build(dir.path());
    FAIL() << "built a manifest";
  } catch (const HelpDocsManifestError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr((dir / "index.json").string()));
  }
}

TEST(HelpDocsManifestBuilderTest, ShippedPagesBuildAsPublishedPlainPages) {
  const HelpDocsManifest manifest = HelpDocsManifestBuilder::build(QUORVEL_HELP_DOCS_SOURCE_DIR);

  EXPECT_GE(manifest.docs.size(), 5u);
  std::int64_t section = 0;
  std::int64_t page = 0;
  for (const HelpDocsDoc& doc : manifest.docs) {
    SCOPED_TRACE(doc.relativePath);
    EXPECT_TRUE(doc.publish);
    // Guards the dereferences below; a missing value ends the test here.
    ASSERT_TRUE(doc.navSectionSlug && doc.navSectionIndex && doc.navPageIndex);
    // "<section>/<page>.md", its address "/<section>/<page>/".
    const std::string sectionPrefix = *doc.navSectionSlug + "/";
    ASSERT_TRUE(doc.relativePath.starts_with(sectionPrefix) && doc.relativePath.ends_with(".md"));
    // The 3 is the length of ".md". For "start/welcome.md" the prefix takes 6 of 16 characters,
    // which leaves 16 - 6 - 3 = 7 for "welcome". The assertion above makes sure that both parts
    // are there to cut off.
    const std::string pageSlug =
        doc.relativePath.substr(sectionPrefix.size(), doc.relativePath.size() - sectionPrefix.size() - 3);
    EXPECT_FALSE(pageSlug.empty());
    EXPECT_EQ(pageSlug.find('/'), std::string::npos);
    EXPECT_EQ(doc.urlPath, "/" + sectionPrefix + pageSlug + "/");
    // Sections and pages count from 0 without a gap: a page either follows in its section or
    // opens the next one.
    if (*doc.navSectionIndex != section) {
      EXPECT_EQ(*doc.navSectionIndex, section + 1);
      // Carries on from the index actually found, so one gap is reported once and not again for
      // each later page of that section.
      section = *doc.navSectionIndex;
      page = 0;
    }
    EXPECT_EQ(*doc.navPageIndex, page++);
    // The shipped text may hold neither web addresses nor markdown images, which keeps the pages
    // plain.
    EXPECT_EQ(doc.content.find("http://"), std::string::npos);
    EXPECT_EQ(doc.content.find("https://"), std::string::npos);
    EXPECT_EQ(doc.content.find("!["), std::string::npos);
  }
  // The loop starts from section 0 and would accept a first page in section 1 as the next one, so
  // the start of the count needs its own check.
  EXPECT_EQ(manifest.docs.front().navSectionIndex, 0);
  EXPECT_TRUE(HelpDocsManifest::decode(manifest.toJson().dump()));
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
