// The one walk of a source's tree and the looks at its root, on real folders: a folder that can be
// listed but not entered, as a user without root's rights meets it (a forked child gives them up,
// so the kernel itself refuses), a root that is a link, and the judgement of another folder at the
// root by the paths of the source's items.
#include "sources/indexing/SourceTreeWalk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Bookmark.h"
#include "sources/reconcile/ReconcileScan.h"
#include "sources/watchers/StableIdClaims.h"
#include "support/ForkedChild.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Paths = std::set<std::string>;

void writeNote(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "note";
}

struct Walked {
  Paths files;
  Paths unseen;
  Paths unlistable;
};

Walked walkAll(const fs::path& root) {
  Walked walked;
  SourceTreeWalk::Visitor visitor;
  visitor.file = [&](const fs::directory_entry& entry, const platform::FileStatus&) {
    walked.files.insert(entry.path().string());
  };
  visitor.unseenFile = [&](const fs::path& file, std::error_code error) {
    EXPECT_EQ(error, std::errc::permission_denied) << file;
    walked.unseen.insert(file.string());
  };
  visitor.unlistable = [&](const fs::path& folder, std::error_code error) {
    EXPECT_EQ(error, std::errc::permission_denied) << folder;
    walked.unlistable.insert(folder.string());
  };
  EXPECT_EQ(SourceTreeWalk::walk(root, {}, visitor), SourceTreeWalk::End::finished);
  return walked;
}

// `chmod 644` on a folder of notes, and on a folder two levels down: its entries are listed, but
// neither their kind nor their status can be read, and nothing below can be listed. Every walk
// takes them for unseen, none for gone.
TEST(SourceTreeWalkAsAUser, WhatAFolderThatCannotBeEnteredHoldsIsUnseenInEveryWalk) {
  const testing_support::ChildRun run = testing_support::runAsUnprivilegedUser([] {
    TempDir vault;
    const fs::path root = vault.path();
    writeNote(root / "open.md");
    for (const char* name : {"sub/a.md", "sub/b.md", "sub/deep/c.md", "sub2/deep/d.md", "sub2/e.md"})
      writeNote(root / name);
    for (const fs::path& folder : {root / "sub", root / "sub2" / "deep"}) {
      EXPECT_EQ(::chmod(folder.c_str(), 0644), 0);
    }

    const Walked walked = walkAll(root);
    EXPECT_EQ(walked.files, (Paths{(root / "open.md").string(), (root / "sub2/e.md").string()}));
    // The folder below, whose kind its listing told, cannot be listed; the entries whose kind the
    // file system did not tell would be unseen and unlistable both.
    EXPECT_EQ(walked.unseen, (Paths{(root / "sub/a.md").string(), (root / "sub/b.md").string(),
                                    (root / "sub2/deep/d.md").string()}));
    EXPECT_EQ(walked.unlistable, Paths{(root / "sub/deep").string()});

    // The reconcile's walk counts them, so that their items are not taken for gone.
    ReconcileScanRequest request;
    request.root = root;
    request.isObsidian = true;
    const ReconcileScanResult scan = ReconcileScan::run(request);
    EXPECT_EQ(scan.scanned, 2);
    EXPECT_EQ(scan.unseenFiles, 3);
    EXPECT_EQ(scan.unreadableFolders, 1);

    // The look a row holding an identity gets before it is removed: there, unseen.
    const std::string unseen = (root / "sub/a.md").string();
    EXPECT_EQ(StableIdClaims::fileIdentityAt(unseen), StableIdClaims::unseenIdentity(unseen));
    EXPECT_EQ(StableIdClaims::fileIdentityAt((root / "gone.md").string()), std::nullopt);
    EXPECT_NE(StableIdClaims::fileIdentityAt((root / "open.md").string()), std::nullopt);

    for (const fs::path& folder : {root / "sub", root / "sub2" / "deep"}) ::chmod(folder.c_str(), 0755);
    const Walked again = walkAll(root);
    EXPECT_EQ(again.files.size(), 6u);
    EXPECT_TRUE(again.unseen.empty());
    EXPECT_TRUE(again.unlistable.empty());
    return 0;
  });
  testing_support::expectChildPassed(run);
}

// A vault moved away and linked back (`mv Vault Vault.real; ln -s Vault.real Vault`) is the vault:
// walked at its own path, and its root is the folder it was added with. A link to another folder is
// not; a source added through a link knows the link.
TEST(SourceRootIdentityCheckTest, ARootThatIsALinkIsTheFolderItLeadsTo) {
  TempDir files;
  const fs::path vault = files / "Vault";
  writeNote(vault / "a.md");
  const std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(vault);
  ASSERT_TRUE(added);
  const platform::Bookmark::Data bookmark = platform::Bookmark::create(vault);
  fs::rename(vault, files / "Vault.real");
  fs::create_directory_symlink(files / "Vault.real", vault);

  SourceRootIdentityCheck check(added);
  EXPECT_EQ(check.look(vault), SourceRootPresence::present);
  EXPECT_EQ(walkAll(vault).files, Paths{(vault / "a.md").string()});
  // A start finds the bookmarked folder at the link, not renamed beside it.
  EXPECT_EQ(platform::Bookmark::resolve(bookmark), (platform::Bookmark::Resolution{vault, false}));

  fs::remove(vault);
  fs::create_directory(files / "Other");
  fs::create_directory_symlink(files / "Other", vault);
  EXPECT_EQ(SourceRootIdentityCheck(added).look(vault), SourceRootPresence::otherFolder);

  const std::optional<platform::Bookmark::Identity> link = platform::Bookmark::identityOf(vault);
  SourceRootIdentityCheck addedAsLink(link);
  EXPECT_EQ(addedAsLink.look(vault), SourceRootPresence::present);
  // Without an expected identity, the folder found at the start is the one.
  SourceRootIdentityCheck adopting;
  adopting.adopt(vault);
  EXPECT_EQ(adopting.expected(), platform::Bookmark::identityOf(files / "Other"));
  EXPECT_EQ(adopting.look(vault), SourceRootPresence::present);
}

TEST(HoldsSourceFilesTest, AnotherFolderIsTheSourcesOnlyWhenMostOfItsItemsPathsHoldAFile) {
  TempDir files;
  for (const char* name : {"a.md", "b.md", "c.md", "welcome.md"}) writeNote(files / name);
  fs::create_directory(files / "lost+found");
  const auto at = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> paths;
    for (const char* name : names) paths.push_back((files / name).string());
    return paths;
  };
  struct Case {
    const char* name;
    std::vector<std::string> itemPaths;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"a copy put back", at({"a.md", "b.md", "c.md"}), true},
      {"two of three put back", at({"a.md", "b.md", "gone.md"}), true},
      {"one note of three", at({"a.md", "gone.md", "sub/gone.md"}), false},
      {"half: not most", at({"a.md", "gone.md"}), false},
      {"a folder where a note stood", at({"lost+found", "gone.md"}), false},
      {"nothing to lose", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holdsSourceFiles(c.itemPaths), c.holds) << c.name;
  }
}

TEST(HoldsSourceFilesAsAUser, PathsThatCannotBeLookedAtCountForNeitherSide) {
  const testing_support::ChildRun run = testing_support::runAsUnprivilegedUser([] {
    TempDir files;
    for (const char* name : {"a.md", "locked/b.md", "locked/c.md", "locked/d.md"}) writeNote(files / name);
    EXPECT_EQ(::chmod((files / "locked").c_str(), 0644), 0);
    const std::vector<std::string> paths = {(files / "a.md").string(), (files / "locked/b.md").string(),
                                            (files / "locked/c.md").string(),
                                            (files / "locked/d.md").string()};
    // One of the one path that could be looked at.
    EXPECT_TRUE(holdsSourceFiles(paths));
    EXPECT_FALSE(holdsSourceFiles({paths[1], paths[2]})) << "nothing seen is no folder of the source's";
    ::chmod((files / "locked").c_str(), 0755);
    return 0;
  });
  testing_support::expectChildPassed(run);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
