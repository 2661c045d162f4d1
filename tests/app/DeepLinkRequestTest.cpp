// How links are read into requests, and how a vault link's paths are compared and confined to the
// vault's folder, over real files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/deeplinks/DeepLinkRequest.h"
#include "app/deeplinks/DeepLinkVault.h"
#include "core/identity/FilesystemIdentity.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using testing_support::TempDir;

// Lower case with hyphens, the one spelling requests are expected to carry: the first scheme case
// gives these digits in upper case and still expects this text.
constexpr std::string_view kUUID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kItemLink = "tessaro://item/" + std::string(kUUID);

// One row of a table for expectCases. isOurScheme is read only when expected is empty, so rows
// that do give a request leave it at its default.
struct LinkCase {
  std::string link;
  // Nothing: the link gives no request.
  std::optional<DeepLinkRequest> expected;
  // Whether a link that gives no request is one of ours (and so reported as malformed).
  bool isOurScheme = true;
};

// The id is always kUUID, so item() with no arguments stands for a link whose tab and newChat were
// absent or not understood.
DeepLinkRequest item(std::optional<SidebarTab> tab = std::nullopt, bool startNewChat = false) {
  return DeepLinkItemRequest{std::string(kUUID), tab, startNewChat};
}
DeepLinkRequest vault(std::string vaultPath, std::string filePath,
                      std::optional<SidebarTab> tab = std::nullopt, bool startNewChat = false) {
  return DeepLinkObsidianOpenRequest{std::move(vaultPath), std::move(filePath), tab, startNewChat};
}
DeepLinkRequest session(std::int64_t id, std::optional<std::string> set = std::nullopt) {
  return DeepLinkChatSessionRequest{id, std::move(set)};
}
DeepLinkRequest search(std::string query, std::optional<SearchScope> scope = std::nullopt) {
  return DeepLinkSearchRequest{std::move(query), scope};
}

// Reads each link the way the program would, through Url::parse and then deepLinkRequest, and
// compares the whole optional: an empty result equals only an empty expectation, and a request
// must match in every compared field.
void expectCases(const std::vector<LinkCase>& cases) {
  for (const LinkCase& linkCase : cases) {
    SCOPED_TRACE(linkCase.link);
    const std::optional<Url> url = Url::parse(linkCase.link);
    // Every link in the tables must at least be a URL, even the refused ones. A failed assertion
    // returns from this function, so the rows after it are not run.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(deepLinkRequest(*url), linkCase.expected);
    if (!linkCase.expected) {
      EXPECT_EQ(isDeepLinkScheme(*url), linkCase.isOurScheme);
    }
  }
}

TEST(DeepLinkRequestTest, SchemesHostsAndItemLinks) {
  // Scheme and host match in any case, and extra slashes around the id are dropped, so "//" + id +
  // "//" still reads as one id. The id itself must have its hyphens and hexadecimal digits only:
  // the last refused id ends in "g". A second path part such as "/more" refuses the link, and
  // "tessaro:item/..." without "//" is refused too, though its scheme still counts as ours.
  expectCases({
      {"TESSARO://ITEM/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D/", item()},
      {"quorvel://item/" + std::string(kUUID), item()},
      {"Zel-Qiv://Item//" + std::string(kUUID) + "//", item()},
      {"tessaro://item/not-a-uuid", std::nullopt},
      {"tessaro://item/", std::nullopt},
      {"tessaro://item/0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", std::nullopt},
      {"tessaro://item/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", std::nullopt},
      {kItemLink + "/more", std::nullopt},
      {"tessaro:item/" + std::string(kUUID), std::nullopt},
      {"tessaro://somewhere", std::nullopt},
      {"https://a.example", std::nullopt, /*isOurScheme=*/false},
      {"tessaro-x://review", std::nullopt, /*isOurScheme=*/false},
  });
}

TEST(DeepLinkRequestTest, TabAndNewChatOfItemLinks) {
  // Parameter names are matched exactly ("Tab" is ignored), their values in any case ("SUMMARY",
  // "YES"). The first of a repeated parameter wins: tab=chat&tab=original gives chat. A value that
  // is not known, or a bare "newChat", falls back to the default and does not refuse the link, so
  // the item still opens.
  expectCases({
      {kItemLink + "?tab=Original", item(SidebarTab::original)},
      {kItemLink + "?tab=SUMMARY", item(SidebarTab::summary)},
      {kItemLink + "?tab=chat&tab=original", item(SidebarTab::chat)},
      {kItemLink + "?tab=timeline", item()},
      {kItemLink + "?Tab=original", item()},
      {kItemLink + "?newChat=YES", item(std::nullopt, true)},
      {kItemLink + "?newChat=1", item(std::nullopt, true)},
      {kItemLink + "?newChat=y&tab=original", item(SidebarTab::original, true)},
      {kItemLink + "?newChat=maybe", item()},
      {kItemLink + "?newChat=no", item()},
      {kItemLink + "?newChat", item()},
  });
}

TEST(DeepLinkRequestTest, VaultLinks) {
  // Percent escapes are decoded but "+" stays a plus, since it is a legal character in a file
  // name: "/v/a+b.md" keeps it. Spaces at either end are kept for the same reason, unlike in chat
  // and search links. Both paths must be there and not empty, and the link's own path may be only
  // nothing, "/" or "open" in any case.
  expectCases({
      {"tessaro://obsidian/open?vault=%2Fhome%2Fme%2FVault&filepath=%2Fhome%2Fme%2FVault%2Fa%20b.md",
       vault("/home/me/Vault", "/home/me/Vault/a b.md")},
      {"tessaro://obsidian?vault=/v&filepath=/v/a+b.md&tab=chat&newChat=true",
       vault("/v", "/v/a+b.md", SidebarTab::chat, true)},
      {"tessaro://obsidian/?vault=%20/v&filepath=/v/x.md%20", vault(" /v", "/v/x.md ")},
      {"tessaro://obsidian/OPEN?vault=/v&filepath=/v/x.md", vault("/v", "/v/x.md")},
      {"tessaro://obsidian/x?vault=/v&filepath=/v/x.md", std::nullopt},
      {"tessaro://obsidian/open/more?vault=/v&filepath=/v/x.md", std::nullopt},
      {"tessaro://obsidian/open?vault=/v", std::nullopt},
      {"tessaro://obsidian/open?vault=/v&filepath=", std::nullopt},
      {"tessaro://obsidian/open?vault=/v&filepath", std::nullopt},
      {"tessaro://obsidian/open?filepath=/v/x.md", std::nullopt},
      {"tessaro://obsidian/open?vault=&filepath=/v/x.md", std::nullopt},
  });
}

TEST(DeepLinkRequestTest, ChatLinks) {
  // A session parameter decides before context does: session=12&context=x opens session 12,
  // although context=x alone is refused, and a bare "session" gives nothing instead of all items.
  // The number is trimmed and may have a leading plus, so "%207%0A" reads as 7, and it must be
  // positive. 9223372036854775807 is the largest 64-bit signed value, and one more is refused
  // instead of wrapping. A set that is blank after trimming counts as not given.
  expectCases({
      {"tessaro://chat", DeepLinkChatAllItemsRequest{}},
      {"tessaro://chat/?context=ALL", DeepLinkChatAllItemsRequest{}},
      {"tessaro://chat?context", DeepLinkChatAllItemsRequest{}},
      {"tessaro://chat?context=x", std::nullopt},
      {"tessaro://chat?context=", std::nullopt},
      {"tessaro://chat/x", std::nullopt},
      {"tessaro://chat?session=+5&set=%20s1%20", session(5, "s1")},
      {"tessaro://chat?session=%207%0A&set=%20", session(7)},
      {"tessaro://chat/?session=12&context=x", session(12)},
      {"tessaro://chat?session=3&session=x&set=a&set=b", session(3, "a")},
      {"tessaro://chat?session=9223372036854775807", session(9223372036854775807)},
      {"tessaro://chat?session=9223372036854775808", std::nullopt},
      {"tessaro://chat?session=0", std::nullopt},
      {"tessaro://chat?session=-3", std::nullopt},
      {"tessaro://chat?session=4a", std::nullopt},
      {"tessaro://chat?session=", std::nullopt},
      {"tessaro://chat?session", std::nullopt},
      {"tessaro://chat?session=+", std::nullopt},
      {"tessaro://chat?session=1%2B2", std::nullopt},
      {"tessaro://chat/x?session=5", std::nullopt},
  });
}

TEST(DeepLinkRequestTest, SearchAndReviewLinks) {
  // The query is trimmed and must not be blank, but "+" is not turned into a space: "%20a+b%20"
  // gives "a+b". An unknown or bare scope only leaves the scope empty, and "Summary" is read as
  // the full scope. Review links ignore their parameters but refuse a further path.
  expectCases({
      {"tessaro://search?q=budget&scope=deep", search("budget", SearchScope::deep)},
      {"tessaro://search/?q=%20a+b%20&scope=Summary", search("a+b", SearchScope::full)},
      {"tessaro://search?q=x&scope=unknown", search("x")},
      {"tessaro://search?q=x&scope", search("x")},
      {"tessaro://search?q=%20", std::nullopt},
      {"tessaro://search?q", std::nullopt},
      {"tessaro://search?scope=deep", std::nullopt},
      {"tessaro://search/x?q=budget", std::nullopt},
      {"tessaro://review", DeepLinkReviewRequest{}},
      {"TESSARO://REVIEW/?anything=1", DeepLinkReviewRequest{}},
      {"tessaro://review/x", std::nullopt},
  });
}

// ---- Vault paths ----------------------------------------------------------------------------------

class DeepLinkVaultPathTest : public testing::Test {
 protected:
  // Builds a vault with two ways out of it: out.md leads to a file beside the vault and "up" to
  // the vault's parent. VaultLink is a second name for the vault itself, and "Vault-other" begins
  // with the same letters, which a plain text prefix test would take for being inside.
  DeepLinkVaultPathTest() {
    std::filesystem::create_directories(root.path() / "Vault" / "sub");
    std::filesystem::create_directories(root.path() / "Vault-other");
    std::ofstream(root.path() / "secret.md") << "secret";
    std::ofstream(root.path() / "Vault" / "note.md") << "note";
    std::filesystem::create_symlink(root.path() / "secret.md", root.path() / "Vault" / "out.md");
    std::filesystem::create_symlink(root.path(), root.path() / "Vault" / "up");
    std::filesystem::create_symlink(root.path() / "Vault", root.path() / "VaultLink");
  }
  // Joins without normalising, so "..", "." and trailing slashes reach the function under test as
  // written.
  std::string path(std::string_view relative) const { return (base / relative).string(); }

  // Must stay declared before base: members are initialised in this order, and canonical() fails
  // on a folder that does not exist yet.
  TempDir root;
  // The expected texts are resolved paths: the temporary folder itself may lie behind a link.
  std::filesystem::path base = std::filesystem::canonical(root.path());
};

TEST_F(DeepLinkVaultPathTest, NormalisingResolvesLinksAndDotsAndKeepsCase) {
  const std::string vaultPath = path("Vault");
  EXPECT_EQ(normalizePathForComparison(vaultPath + "/"), vaultPath);
  EXPECT_EQ(normalizePathForComparison(vaultPath + "//"), vaultPath);
  EXPECT_EQ(normalizePathForComparison(path("VaultLink")), vaultPath);
  EXPECT_EQ(normalizePathForComparison(path("Vault/sub/../.")), vaultPath);
  // A part that does not exist is still cancelled by the ".." after it, so paths to files not yet
  // made can be compared.
  EXPECT_EQ(normalizePathForComparison(path("Vault/missing/..")), vaultPath);
  // No "vault" exists beside "Vault" on a case-sensitive file system, and the name must come back
  // as written and not be matched to the other one.
  EXPECT_EQ(normalizePathForComparison(path("vault")), path("vault"));
  // The root is the one path whose slash is not a trailing one: removing it would leave an empty
  // text.
  EXPECT_EQ(normalizePathForComparison("/"), "/");
  EXPECT_EQ(stripTrailingSlashes("///"), "/");
}

TEST_F(DeepLinkVaultPathTest, OnlyFilesBelowTheFolderAreInside) {
  const std::string folder = path("Vault");
  // Links are resolved before the comparison. "Vault/up/Vault/note.md" leaves the vault and comes
  // back, so it is inside, while "Vault/up/secret.md" ends beside it and is not.
  // "Vault/missing/../up/secret.md" checks that a missing part does not stop later links from
  // being resolved. The folder is not inside itself, and relative or empty paths are inside
  // nothing. In the last row a C file call would stop at the zero byte and see only note.md, so
  // the text must be refused whole.
  const struct {
    std::string file;
    bool inside;
  } cases[] = {
      {path("Vault/note.md"), true},
      {path("Vault/sub/new.md"), true},
      {path("Vault/sub/../note.md"), true},
      {path("VaultLink/note.md"), true},
      {path("Vault/up/Vault/note.md"), true},
      {path("Vault/../secret.md"), false},
      {path("Vault/sub/../../secret.md"), false},
      {path("Vault/missing/../../secret.md"), false},
      {path("Vault/missing/../up/secret.md"), false},
      {path("Vault/out.md"), false},
      {path("Vault/up/secret.md"), false},
      {path("Vault-other/x.md"), false},
      {path("Vault"), false},
      {path("Vault/"), false},
      {path("vault/note.md"), false},
      {"Vault/note.md", false},
      {"", false},
      {path("Vault/note.md") + std::string(1, '\0') + "/../../../secret.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(isFileInsideFolder(c.file, folder), c.inside);
  }
  // The folder is resolved just as the file is, so a linked name with a trailing slash works.
  EXPECT_TRUE(isFileInsideFolder(path("Vault/note.md"), path("VaultLink/")));
  // The root already ends in a slash: adding another before comparing would look for "//" and
  // match no file.
  EXPECT_TRUE(isFileInsideFolder(path("secret.md"), "/"));
  // Namespaces that are no folder hold no files.
  for (const std::string_view folderText : {"browser-clips:main", "Vault", ""}) {
    SCOPED_TRACE(folderText);
    EXPECT_FALSE(isFileInsideFolder(path("Vault/note.md"), folderText));
  }
}

TEST_F(DeepLinkVaultPathTest, StableIdsAreTheFilesOwnOrFallBackToThePath) {
  // An existing file's id is the one the file system identity gives. Only where the file cannot be
  // found is the id made from its path, and the "path:" prefix marks that form.
  const std::filesystem::path note = base / "Vault" / "note.md";
  EXPECT_EQ(generateStableItemId(note), FilesystemIdentity::stableId(note));
  const std::filesystem::path missing = base / "Vault" / "missing.md";
  EXPECT_EQ(generateStableItemId(missing), "path:" + missing.string());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
