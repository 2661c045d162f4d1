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
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Bookmark.h"
#include "sources/reconcile/ReconcileScan.h"
#include "sources/watchers/StableIdClaims.h"
#include "support/ForkedChild.h"
#include "support/StatxStandIn.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Paths = std::set<std::string>;

// The paths of the names below the folder, as the rows of a source's items hold them.
std::vector<std::string> pathsIn(const fs::path& folder, std::initializer_list<const char*> names) {
  std::vector<std::string> paths;
  for (const char* name : names) paths.push_back((folder / name).string());
  return paths;
}

// The paths of a source's items, and what another folder at its root holds of them.
struct HeldCase {
  const char* name;
  std::vector<std::string> itemPaths;
  SourceFilesHeld held;
};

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

  // A bookmark of a link made before the folder behind it was recorded knows the link alone: the
  // folder it leads to is present by that alone, unconfirmed until the source's files vouch for it.
  const std::optional<platform::Bookmark::Identity> link = platform::Bookmark::identityOf(vault);
  SourceRootIdentityCheck addedAsLink(link);
  EXPECT_EQ(addedAsLink.judge(vault), (SourceRootIdentityCheck::Look{SourceRootPresence::present, true}));
  // Without an expected identity, the folder found at the start is the one, known through its link.
  SourceRootIdentityCheck adopting;
  adopting.adopt(vault);
  ASSERT_TRUE(adopting.expected());
  EXPECT_EQ(adopting.expected()->linkTarget, platform::Bookmark::identityOf(files / "Other"));
  EXPECT_EQ(adopting.judge(vault), (SourceRootIdentityCheck::Look{SourceRootPresence::present, false}));
}

// `notes -> drive/vault`, added through the link: the folder the link led to is the one added, and
// whatever another link or folder there gives, it is judged as a folder at a plain path is.
TEST(SourceRootIdentityCheckTest, ASourceAddedThroughALinkIsJudgedByTheFolderItLedTo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& files)> change;
    SourceRootIdentityCheck::Look look;
  };
  using Look = SourceRootIdentityCheck::Look;
  const std::vector<Case> cases = {
      {"as added", [](const fs::path&) {}, Look{SourceRootPresence::present, false}},
      {"the vault renamed away and a fresh folder with one stray note in its place",
       [](const fs::path& files) {
         fs::rename(files / "drive" / "vault", files / "drive" / "vault.away");
         writeNote(files / "drive" / "vault" / "stray.md");
       },
       Look{SourceRootPresence::otherFolder, false}},
      {"rm notes; ln -s other notes",
       [](const fs::path& files) {
         fs::remove(files / "notes");
         writeNote(files / "other" / "x.md");
         fs::create_directory_symlink(files / "other", files / "notes");
       },
       Look{SourceRootPresence::otherFolder, false}},
      {"the link replaced by the vault itself",
       [](const fs::path& files) {
         fs::remove(files / "notes");
         fs::rename(files / "drive" / "vault", files / "notes");
       },
       Look{SourceRootPresence::present, false}},
      {"the link made again to the same vault",
       [](const fs::path& files) {
         fs::remove(files / "notes");
         fs::create_directory_symlink(files / "drive" / "vault", files / "notes");
       },
       Look{SourceRootPresence::present, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    writeNote(files / "drive" / "vault" / "a.md");
    fs::create_directory_symlink(files / "drive" / "vault", files / "notes");
    const std::optional<platform::Bookmark::Recorded> added =
        platform::Bookmark::recorded(platform::Bookmark::create(files / "notes"));
    ASSERT_TRUE(added && added->linkTarget);
    EXPECT_EQ(added->entry, platform::Bookmark::identityOf(files / "notes"));
    EXPECT_EQ(added->linkTarget, platform::Bookmark::identityOf(files / "drive" / "vault"));
    c.change(files.path());
    EXPECT_EQ(SourceRootIdentityCheck(added).judge(files / "notes"), c.look);
  }
}

// `rm -rf notes; mkdir notes` on a file system that hands the new folder the old one's number (the
// stand-in at the file layer's statx call, as ext4 does): its birth time tells it from the folder
// added; where no birth time is kept, the number alone says present, but unconfirmed.
TEST(SourceRootIdentityCheckTest, AFolderMadeAgainOnTheOldNumberIsAnotherFolderByItsBirthTime) {
  TempDir files;
  const fs::path notes = files / "notes";
  writeNote(notes / "a.md");
  const std::optional<platform::Bookmark::Identity> added = platform::Bookmark::identityOf(notes);
  ASSERT_TRUE(added && added->bornAtNanoseconds) << "the temporary folder's file system keeps birth times";
  testing_support::StatxStandIn statx;
  SourceRootIdentityCheck check(added);
  EXPECT_EQ(check.judge(notes), (SourceRootIdentityCheck::Look{SourceRootPresence::present, false}));

  fs::remove_all(notes);
  fs::create_directory(notes);
  statx.giveNumber(notes, added->fileNumber);
  ASSERT_EQ(platform::Bookmark::identityOf(notes)->fileNumber, added->fileNumber);
  EXPECT_EQ(check.judge(notes), (SourceRootIdentityCheck::Look{SourceRootPresence::otherFolder, false}))
      << "the folder vouched for before is not taken on its number";
  EXPECT_EQ(SourceRootIdentityCheck(added).judge(notes),
            (SourceRootIdentityCheck::Look{SourceRootPresence::otherFolder, false}));

  statx.keepNoBirthTimes();
  EXPECT_EQ(SourceRootIdentityCheck(added).judge(notes),
            (SourceRootIdentityCheck::Look{SourceRootPresence::present, true}));
  platform::Bookmark::Identity older = *added;
  older.bornAtNanoseconds.reset();
  EXPECT_EQ(SourceRootIdentityCheck(older).judge(notes),
            (SourceRootIdentityCheck::Look{SourceRootPresence::present, true}))
      << "a bookmark older than birth times";
}

TEST(HoldsSourceFilesTest, AnotherFolderIsTheSourcesOnlyWhenMostOfItsItemsPathsHoldAFile) {
  TempDir files;
  for (const char* name : {"a.md", "b.md", "c.md", "welcome.md"}) writeNote(files / name);
  fs::create_directory(files / "lost+found");
  const auto at = [&](std::initializer_list<const char*> names) { return pathsIn(files.path(), names); };
  const std::vector<HeldCase> cases = {
      {"a copy put back", at({"a.md", "b.md", "c.md"}), SourceFilesHeld::held},
      {"two of three put back", at({"a.md", "b.md", "gone.md"}), SourceFilesHeld::held},
      {"one note of three", at({"a.md", "gone.md", "sub/gone.md"}), SourceFilesHeld::notHeld},
      {"half: not most", at({"a.md", "gone.md"}), SourceFilesHeld::notHeld},
      {"a folder where a note stood", at({"lost+found", "gone.md"}), SourceFilesHeld::notHeld},
      {"nothing to lose", {}, SourceFilesHeld::held},
  };
  for (const HeldCase& c : cases) EXPECT_EQ(holdsSourceFiles(c.itemPaths), c.held) << c.name;
}

// A path that cannot be looked at holds nothing: one readable file with the other items' paths
// under a folder that cannot be entered makes no folder the source's; while most paths cannot be
// looked at, nothing can be told either way.
TEST(HoldsSourceFilesAsAUser, PathsThatCannotBeLookedAtAreNotHeldAndMostOfThemTellNothing) {
  const testing_support::ChildRun run = testing_support::runAsUnprivilegedUser([] {
    TempDir files;
    for (const char* name : {"a.md", "b.md", "c.md", "locked/d.md", "locked/e.md", "locked/f.md"})
      writeNote(files / name);
    EXPECT_EQ(::chmod((files / "locked").c_str(), 0644), 0);
    const auto at = [&](std::initializer_list<const char*> names) { return pathsIn(files.path(), names); };
    const std::vector<HeldCase> cases = {
        {"one readable file, three that cannot be looked at",
         at({"a.md", "locked/d.md", "locked/e.md", "locked/f.md"}), SourceFilesHeld::cannotTell},
        {"none can be looked at", at({"locked/d.md", "locked/e.md"}), SourceFilesHeld::cannotTell},
        {"half cannot be looked at, the other half is held: not most", at({"a.md", "locked/d.md"}),
         SourceFilesHeld::notHeld},
        {"three of five held, two unseen", at({"a.md", "b.md", "c.md", "locked/d.md", "locked/e.md"}),
         SourceFilesHeld::held},
        {"one held, one gone, one unseen", at({"a.md", "gone.md", "locked/d.md"}), SourceFilesHeld::notHeld},
    };
    for (const HeldCase& c : cases) EXPECT_EQ(holdsSourceFiles(c.itemPaths), c.held) << c.name;
    ::chmod((files / "locked").c_str(), 0755);
    return 0;
  });
  testing_support::expectChildPassed(run);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
