/*
 * Pins down, through tables of expected values, how six source adapters turn an item's title,
 * display name and JSON metadata into an address to open, a title, an identifier and an icon.
 * Lookups by type name go to one shared registry, and its adapters serve both the per-item cases
 * and the per-type constants. The item table is used twice: once as test parameters, and again to
 * check that adapters reporting an item-independent icon really give the same one to an empty
 * item. Tests that concern the folder adapter alone construct their own instances.
 */
#include "database/sources/SourceAdapter.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/Url.h"
#include "database/Item.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

// Builds the registry on the first call and reuses it afterwards, so the returned reference stays
// valid for the rest of the tests. The type must be one of the six registered names, because the
// result of the lookup is dereferenced directly. The transparent std::less<> lets find() take the
// string_view without creating a std::string.
const SourceAdapter& adapterFor(std::string_view type) {
  static const auto adapters = [] {
    std::map<std::string, std::unique_ptr<SourceAdapter>, std::less<>> byType;
    // The pointers go through an array because a map's initializer list hands out const elements,
    // and a unique_ptr cannot be moved out of those.
    std::unique_ptr<SourceAdapter> all[] = {
        std::make_unique<ObsidianSourceAdapter>(), std::make_unique<FolderSourceAdapter>(),
        std::make_unique<ChromeSourceAdapter>(),   std::make_unique<FeedbinSourceAdapter>(),
        std::make_unique<MailSourceAdapter>(),     std::make_unique<HelpDocsSourceAdapter>(),
    };
    // The key comes from the adapter itself, so the registry cannot disagree with sourceType().
    // Reading it in the same statement as the move works because std::move is only a cast: the
    // pointer is emptied inside the assignment, after the key has been evaluated. Two adapters
    // with the same type would leave only the later one.
    for (auto& adapter : all) byType[std::string(adapter->sourceType())] = std::move(adapter);
    return byType;
  }();
  return *adapters.find(type)->second;
}

// ---- What each adapter makes of one item ---------------------------------------------------------

struct ItemCase {
  // Becomes part of the generated test name and labels failures.
  std::string name;
  // Key for adapterFor, so it has to match a sourceType().
  std::string type;
  std::string title;
  std::string displayName;
  const char* metadata;  // JSON text; nullptr for an item without metadata
  // Expected address, or nullopt when nothing can be opened. Escaping differs by type: the clip id
  // "a&b=c+d e" becomes "a%26b%3Dc%2Bd%20e" so that it stays one query value, while the mail id "a
  // b<c>&d=e" keeps its & and = and has only the space and angle brackets encoded.
  std::optional<std::string> openURL;
  std::string fallbackTitle;
  // Expected identifier, built from metadata alone. A clip's stable_id beats its url. A text
  // itemId is used as it stands, otherwise the entry gets a prefix: 123 and 123.0 both give
  // "feedbin:123", and 1.5 gives "feedbin:1.5". Mail uses "mail:" plus the message id, but an
  // empty id gives way to "path:" plus the file path.
  std::optional<std::string> identifier;
  std::string icon;
  std::string color;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const ItemCase& c, std::ostream* out) { *out << c.name; }

// Holds no state; it only ties the parameter type to the suite name that TEST_P and the
// instantiation share.
class SourceAdapterItem : public ::testing::TestWithParam<ItemCase> {};

// Builds an item from one table row and puts the four fields of the answer, plus the color, to the
// adapter. EXPECT is used throughout, so one mismatch does not hide the others in the same row.
TEST_P(SourceAdapterItem, OpensTitlesIdentifiesAndDrawsTheItem) {
  const ItemCase& c = GetParam();
  Item item;
  item.title = c.title;
  item.displayName = c.displayName;
  // A null pointer leaves the metadata as a new Item has it, which is a different input from the
  // empty object "{}"; the table covers both. Malformed JSON in a row throws here and fails that
  // case.
  if (c.metadata != nullptr) item.metadata = nlohmann::json::parse(c.metadata);
  const SourceAdapter& adapter = adapterFor(c.type);

  const std::optional<std::string> address = adapter.openURL(item);
  // Comparing the optionals keeps "nothing to open" distinct from an empty address.
  EXPECT_EQ(address, c.openURL);
  // Callers parse the address again before opening it.
  if (address) {
    // Some feedbin rows expect bare text such as "My%20Article" as the address, so parsing has to
    // accept text without a scheme, while "not a url" with its raw spaces is expected to be
    // refused.
    EXPECT_TRUE(Url::parse(*address).has_value()) << *address;
  }
  EXPECT_EQ(adapter.fallbackTitle(item), c.fallbackTitle);
  EXPECT_EQ(adapter.extractIdentifier(item.metadata), c.identifier);
  EXPECT_EQ(adapter.iconName(item), c.icon);
  EXPECT_EQ(adapter.iconColor(item), c.color);
}

const ItemCase kItemCases[] = {
    // Browser clips.
    {"ClipWithVideoIdOpensTheWatchPageNotTheArticle", "chrome", "", "dn",
     R"({"videoId": "abc", "url": "https://news.example.com/article"})",
     "https://www.youtube.com/watch?v=abc", "news.example.com", "https://news.example.com/article",
     "play.circle.fill", "systemRed"},
    {"ClipFlaggedAsVideoWithoutIdOpensItsUrl", "chrome", "Talk", "dn",
     R"({"source_metadata": {"isYouTubeVideo": true}, "url": "https://v.example/x", "stable_id": "url:1"})",
     "https://v.example/x", "Talk", "url:1", "play.circle.fill", "systemRed"},
    {"ClipTopLevelVideoFlag", "chrome", "", "dn", R"({"isYouTubeVideo": true})", std::nullopt, "dn",
     std::nullopt, "play.circle.fill", "systemRed"},
    {"ClipVideoFlagAsTextDoesNotCount", "chrome", "", "dn",
     R"({"isYouTubeVideo": "true", "source_metadata": {"isYouTubeVideo": 1}, "url": "https://a.example/"})",
     "https://a.example/", "a.example", "https://a.example/", "globe", "systemGreen"},
    {"ClipVideoIdFoundInItsYouTubeAddress", "chrome", "", "dn", R"({"url": "https://youtu.be/xyz?t=3"})",
     "https://www.youtube.com/watch?v=xyz", "youtu.be", "https://youtu.be/xyz?t=3", "play.circle.fill",
     "systemRed"},
    {"ClipVideoIdStaysOneQueryValue", "chrome", "", "dn", R"({"youTubeVideoId": "a&b=c+d e"})",
     "https://www.youtube.com/watch?v=a%26b%3Dc%2Bd%20e", "dn", std::nullopt, "play.circle.fill",
     "systemRed"},
    {"ClipWithoutUrlOrVideoOpensNothing", "chrome", "", "Clip", "{}", std::nullopt, "Clip", std::nullopt,
     "globe", "systemGreen"},
    {"ClipWithoutMetadataKeepsItsTitle", "chrome", "Kept", "Clip", nullptr, std::nullopt, "Kept",
     std::nullopt, "globe", "systemGreen"},
    {"ClipUrlThatDoesNotParse", "chrome", "", "Clip", R"({"url": "not a url"})", std::nullopt, "Clip",
     "not a url", "globe", "systemGreen"},
    {"ClipValuesOfAnotherKindAreAbsent", "chrome", "", "Clip", R"({"url": 5, "stable_id": 7, "videoId": 9})",
     std::nullopt, "Clip", std::nullopt, "globe", "systemGreen"},

    // Feedbin articles.
    {"FeedbinEntryNumberAndHostWithoutWww", "feedbin", "", "Article",
     R"({"feedbin_entry_id": 123, "original_url": "https://www.example.com/x"})", "https://www.example.com/x",
     "example.com", "feedbin:123", "antenna.radiowaves.left.and.right", "systemOrange"},
    {"FeedbinItemIdAndMetadataTitleWin", "feedbin", "Own", "Article",
     R"({"itemId": "e-9", "feedbin_entry_id": 123, "title": "Meta title"})", "Article", "Meta title", "e-9",
     "antenna.radiowaves.left.and.right", "systemOrange"},
    {"FeedbinWithoutOriginalOpensTheEncodedDisplayName", "feedbin", "Own", "My Article",
     R"({"feedbin_entry_id": "abc", "title": ""})", "My%20Article", "Own", "feedbin:abc",
     "antenna.radiowaves.left.and.right", "systemOrange"},
    {"FeedbinEveryWwwOfTheHostGoes", "feedbin", "Own", "dn",
     R"({"original_url": "https://www.sub.www.example.org/", "itemId": 5, "feedbin_entry_id": -7})",
     "https://www.sub.www.example.org/", "sub.example.org", "feedbin:-7", "antenna.radiowaves.left.and.right",
     "systemOrange"},
    {"FeedbinOriginalThatDoesNotParseOpensNothing", "feedbin", "", "dn",
     R"({"original_url": "bad url", "feedbin_entry_id": 123.0})", std::nullopt, "dn", "feedbin:123",
     "antenna.radiowaves.left.and.right", "systemOrange"},
    {"FeedbinFractionalEntry", "feedbin", "", "dn", R"({"feedbin_entry_id": 1.5})", "dn", "dn", "feedbin:1.5",
     "antenna.radiowaves.left.and.right", "systemOrange"},
    {"FeedbinNullEntryIsNoEntry", "feedbin", "", "dn", R"({"feedbin_entry_id": null})", "dn", "dn",
     std::nullopt, "antenna.radiowaves.left.and.right", "systemOrange"},

    // Folders.
    {"FolderPdfWithUpperCaseExtension", "folder", "Own", "dn", R"({"filepath": "/a/b/Report.PDF"})",
     "file:///a/b/Report.PDF", "Report.PDF", "/a/b/Report.PDF", "doc.richtext", "systemBlue"},
    {"FolderGifIsAPlainDocument", "folder", "", "dn", R"({"filepath": "/a/pic.gif"})", "file:///a/pic.gif",
     "pic.gif", "/a/pic.gif", "doc", "systemBlue"},
    {"FolderPathIsEscapedSegmentBySegment", "folder", "", "dn",
     R"({"filepath": "/Users/me/My Notes/#1 caf\u00e9?.md"})",
     "file:///Users/me/My%20Notes/%231%20caf%C3%A9%3F.md", "#1 caf\xC3\xA9?.md",
     "/Users/me/My Notes/#1 caf\xC3\xA9?.md", "doc.text", "systemBlue"},
    {"FolderRelativePathHasNoFileAddress", "folder", "", "dn", R"({"filepath": "notes/a.txt"})", std::nullopt,
     "a.txt", "notes/a.txt", "doc.plaintext", "systemBlue"},
    {"FolderHiddenFileHasNoExtension", "folder", "", "dn", R"({"filepath": "/h/.md"})", "file:///h/.md",
     ".md", "/h/.md", "doc", "systemBlue"},
    {"FolderWithoutPath", "folder", "Own", "dn", R"({"filepath": ["x"]})", std::nullopt, "dn", std::nullopt,
     "doc", "systemBlue"},

    // Mail.
    {"MailEmptyMessageIdStillOpensTheMessage", "mail", "", "dn",
     R"({"message_id": "", "filepath": "/m/1.emlx"})", "message://%3C%3E", "dn", "path:/m/1.emlx", "envelope",
     "brown"},
    {"MailMessageIdAndSubject", "mail", "Own", "dn",
     R"({"message_id": "abc@example.com", "subject": "Hello", "filepath": "/m/2.emlx"})",
     "message://%3Cabc@example.com%3E", "Hello", "mail:abc@example.com", "envelope", "brown"},
    {"MailMessageIdEscapedWithTheQuerySet", "mail", "", "dn", R"({"message_id": "a b<c>&d=e"})",
     "message://%3Ca%20b%3Cc%3E&d=e%3E", "dn", "mail:a b<c>&d=e", "envelope", "brown"},
    {"MailWithoutMessageIdOpensItsFile", "mail", "Own", "dn", R"({"filepath": "/m/3.emlx", "subject": ""})",
     "file:///m/3.emlx", "Own", "path:/m/3.emlx", "envelope", "brown"},
    {"MailMessageAddressThatCannotFormOpensTheFile", "mail", "", "dn",
     R"({"message_id": "a:b", "filepath": "/m/4.emlx"})", "file:///m/4.emlx", "dn", "mail:a:b", "envelope",
     "brown"},
    {"MailWithoutAnything", "mail", "", "dn", nullptr, std::nullopt, "dn", std::nullopt, "envelope", "brown"},

    // Obsidian vaults.
    {"ObsidianTitleIsTheFileNameWhateverTheTitle", "obsidian", "Some title", "dn",
     R"({"filepath": "/Vault/Daily/2024-01-01.md"})", "obsidian://open?path=/Vault/Daily/2024-01-01.md",
     "2024-01-01", "/Vault/Daily/2024-01-01.md", "doc.text", "magenta"},
    {"ObsidianPathEscapesItsAmpersand", "obsidian", "", "dn", R"({"filepath": "/Vault/Q&A.md"})",
     "obsidian://open?path=/Vault/Q%26A.md", "Q&A", "/Vault/Q&A.md", "doc.text", "magenta"},
    {"ObsidianPathEscapesEqualsPlusAndSpace", "obsidian", "", "dn", R"({"filepath": "/Vault/a+b=c d#.md"})",
     "obsidian://open?path=/Vault/a%2Bb%3Dc%20d%23.md", "a+b=c d#", "/Vault/a+b=c d#.md", "doc.text",
     "magenta"},
    {"ObsidianWithoutPath", "obsidian", "Own", "dn", "{}", std::nullopt, "dn", std::nullopt, "doc.text",
     "magenta"},

    // Built-in documentation.
    {"DocsUrlPathTrimmedOfSlashes", "helpdocs", "", "dn", R"({"url_path": "/guides/sets/"})",
     "https://docs.quorvel.invalid/doc/guides/sets", "dn", std::nullopt, "book", "systemBlue"},
    {"DocsUrlWins", "helpdocs", "Welcome", "dn",
     R"({"url": "https://docs.quorvel.invalid/doc/x", "url_path": "/y/", "filepath": "z.md"})",
     "https://docs.quorvel.invalid/doc/x", "Welcome", "z.md", "book", "systemBlue"},
    {"DocsUrlThatDoesNotParseFallsToUrlPath", "helpdocs", "", "dn",
     R"({"url": "not a url", "url_path": "y"})", "https://docs.quorvel.invalid/doc/y", "dn", std::nullopt, "book",
     "systemBlue"},
    {"DocsFilePathLessItsExtension", "helpdocs", "", "dn", R"({"filepath": "/guides/Getting Started.md/"})",
     "https://docs.quorvel.invalid/doc/guides/Getting%20Started", "Getting Started", "/guides/Getting Started.md/",
     "book", "systemBlue"},
    {"DocsWithoutAnything", "helpdocs", "", "dn", "{}", std::nullopt, "dn", std::nullopt, "book",
     "systemBlue"},
};

// GoogleTest requires the generated names to be unique within the suite and made of letters and
// digits, which restricts what a row may use as its name.
INSTANTIATE_TEST_SUITE_P(SourceAdapter, SourceAdapterItem, ::testing::ValuesIn(kItemCases),
                         [](const ::testing::TestParamInfo<ItemCase>& info) { return info.param.name; });

// Only the text after the last dot of the file name counts, in any letter case. "/x/a.pdf.bak" is
// therefore a "bak" file, the dot in "/x.pdf/a" belongs to a directory, and "/x/a." has an empty
// extension; all three get the plain "doc". So does heic, although the adapter supports that
// extension.
TEST(SourceAdapter, FolderSymbolFollowsTheLowerCasedExtension) {
  const std::map<std::string, std::string> symbolByPath{
      {"/x/a.pdf", "doc.richtext"}, {"/x/a.TXT", "doc.plaintext"}, {"/x/a.md", "doc.text"},
      {"/x/a.html", "globe"},       {"/x/a.Htm", "globe"},         {"/x/a.png", "photo"},
      {"/x/a.jpg", "photo"},        {"/x/a.JPEG", "photo"},        {"/x/a.heic", "doc"},
      {"/x/a.pdf.bak", "doc"},      {"/x.pdf/a", "doc"},           {"/x/a.", "doc"},
  };
  const FolderSourceAdapter adapter;
  for (const auto& [path, symbol] : symbolByPath) {
    Item item;
    // The doubled braces make an object with one member; a single pair would make a two-element
    // array.
    item.metadata = nlohmann::json{{"filepath", path}};
    EXPECT_EQ(adapter.iconName(item), symbol) << path;
  }
}

// ---- Constants of each adapter -------------------------------------------------------------------

TEST(SourceAdapter, EachTypeHasItsConstants) {
  struct Constants {
    std::string type;
    bool requiresReconciliation;
    std::string label;
    // Compared as a set, so the order of the literals is irrelevant. An empty set means the
    // adapter supports no file extensions.
    std::set<std::string> extensions;
  };
  const std::set<std::string> folderExtensions{"txt",  "md",  "rtf", "pdf",  "html", "htm",  "png",  "jpg",
                                               "jpeg", "gif", "bmp", "tiff", "tif",  "heic", "heif", "webp"};
  const Constants table[] = {
      {"obsidian", true, "Open in Obsidian", {"md"}}, {"folder", true, "Open File", folderExtensions},
      {"chrome", false, "Open in Browser", {"json"}}, {"feedbin", true, "Open in Browser", {}},
      {"mail", true, "Open in Mail", {"emlx"}},       {"helpdocs", false, "Open Documentation", {"md"}},
  };
  for (const Constants& c : table) {
    const SourceAdapter& adapter = adapterFor(c.type);
    EXPECT_EQ(adapter.sourceType(), c.type);
    EXPECT_EQ(adapter.requiresReconciliation(), c.requiresReconciliation) << c.type;
    EXPECT_EQ(adapter.openActionLabel(), c.label) << c.type;
    EXPECT_EQ(adapter.supportedExtensions(), c.extensions) << c.type;
  }
  // A set silently drops duplicates, so the count shows that the literals above are sixteen
  // distinct extensions.
  EXPECT_EQ(folderExtensions.size(), 16u);
}

// The parameterized test already ties each row's expected icon and color to the real item.
// Comparing the same expectations with a bare item here completes the proof that the item makes no
// difference.
TEST(SourceAdapter, ATypeWhoseSymbolIsItsOwnGivesEveryItemTheSame) {
  // Callers ask such a type once for all its items: every item case must agree with a bare item.
  std::set<std::string> constantTypes;
  for (const ItemCase& c : kItemCases) {
    const SourceAdapter& adapter = adapterFor(c.type);
    // Types whose icon depends on the item would rightly differ from a bare one, so they are left
    // out and checked by the last two expectations.
    if (adapter.iconFollowsItem()) continue;
    constantTypes.insert(c.type);
    const Item bare;
    EXPECT_EQ(c.icon, adapter.iconName(bare)) << c.name;
    EXPECT_EQ(c.color, adapter.iconColor(bare)) << c.name;
  }
  // Guards against the loop passing without comparing anything: a type that wrongly reported an
  // item-dependent icon, or that lost its table rows, would be missing from this set.
  EXPECT_EQ(constantTypes, (std::set<std::string>{"obsidian", "feedbin", "mail", "helpdocs"}));
  // The folder symbol follows the extension and a clip's follows its video mark.
  EXPECT_TRUE(adapterFor("folder").iconFollowsItem());
  EXPECT_TRUE(adapterFor("chrome").iconFollowsItem());
}

// Compares addresses rather than contents, so equal copies held by separate instances would fail.
// supportedExtensions() must keep returning a reference to the one static set.
TEST(SourceAdapter, FolderExtensionsAreOneSharedSet) {
  const FolderSourceAdapter first;
  const FolderSourceAdapter second;
  EXPECT_EQ(&first.supportedExtensions(), &FolderSourceAdapter::sharedSupportedExtensions());
  EXPECT_EQ(&second.supportedExtensions(), &FolderSourceAdapter::sharedSupportedExtensions());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
