// The deletion scan of the Mail reconcile over plain items: the date rule at the cutoff, the
// mailbox rule, the three-valued file test, and the order of the result. The file test is injected
// where a case needs an answer a test running as root cannot produce; one case uses real files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/Item.h"
#include "sources/reconcile/MailReconcileDeletionScan.h"
#include "support/TempDir.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

using Json = nlohmann::json;
using std::chrono::system_clock;
using Presence = MailFilePresence;

// 2024-04-01T00:00:00Z.
const system_clock::time_point kCutoff = system_clock::time_point(std::chrono::seconds(1711929600));
const std::string kInbox = "/home/u/Mail/V10/acct/INBOX.mbox/Messages/1.emlx";

Item mailItem(std::int64_t rowId, Json metadata, system_clock::time_point modifiedAt = kCutoff,
              std::string displayName = "Subject") {
  Item item;
  item.id = rowId;
  item.itemId = "mail:" + std::to_string(rowId);
  item.displayName = std::move(displayName);
  item.modifiedAt = modifiedAt;
  if (!metadata.is_null()) item.metadata = std::move(metadata);
  return item;
}

MailFilePresenceTest always(Presence answer) {
  return [answer](const std::string&) { return answer; };
}

std::vector<std::int64_t> rowIds(const std::vector<MailReconcileDeletion>& deletions) {
  std::vector<std::int64_t> ids;
  for (const MailReconcileDeletion& deletion : deletions) ids.push_back(deletion.rowId);
  return ids;
}

TEST(MailReconcileDeletionScanTest, DateRuleAtTheCutoff) {
  const auto ms = std::chrono::milliseconds(1);
  struct Case {
    const char* name;
    Json metadata;
    system_clock::time_point modifiedAt;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"dated exactly at the cutoff", {{"filepath", kInbox}, {"date", "2024-04-01T00:00:00.000Z"}}, kCutoff - ms,
       false},
      {"dated a millisecond earlier", {{"filepath", kInbox}, {"date", "2024-03-31T23:59:59.999Z"}}, kCutoff,
       true},
      // Without a fraction the date does not parse, so modifiedAt decides either way.
      {"no fraction, modified before", {{"filepath", kInbox}, {"date", "2024-05-01T09:30:00Z"}}, kCutoff - ms,
       true},
      {"no fraction, modified at", {{"filepath", kInbox}, {"date", "2024-03-01T09:30:00Z"}}, kCutoff, false},
      {"date not text", {{"filepath", kInbox}, {"date", 12}}, kCutoff - ms, true},
      {"no date", {{"filepath", kInbox}}, kCutoff + ms, false},
  };
  for (const Case& c : cases) {
    const auto deletions =
        collectMailReconcileDeletions({mailItem(1, c.metadata, c.modifiedAt)}, kCutoff, always(Presence::present));
    EXPECT_EQ(deletions.size(), c.selected ? 1U : 0U) << c.name;
  }
  // Without a cutoff no date selects anything.
  EXPECT_TRUE(collectMailReconcileDeletions({mailItem(1, {{"filepath", kInbox}}, system_clock::time_point{})},
                                            std::nullopt, always(Presence::present))
                  .empty());
}

TEST(MailReconcileDeletionScanTest, ACutoffWithinTheDayComparesToTheMillisecond) {
  // 2024-05-01T09:30:00.000Z; modifiedAt after it, so that only the stored date can select.
  const system_clock::time_point cutoff(std::chrono::seconds(1714555800));
  const std::vector<Item> items = {
      mailItem(1, {{"filepath", kInbox}, {"date", "2024-05-01T09:29:59.999Z"}},
               cutoff + std::chrono::hours(1)),
      mailItem(2, {{"filepath", kInbox}, {"date", "2024-05-01T09:30:00.000Z"}},
               cutoff + std::chrono::hours(1)),
  };
  EXPECT_EQ(rowIds(collectMailReconcileDeletions(items, cutoff, always(Presence::present))),
            std::vector<std::int64_t>{1});
}

TEST(MailReconcileDeletionScanTest, MailboxRule) {
  struct Case {
    Json metadata;
    bool selected;
  };
  const std::vector<Case> cases = {
      {{{"filepath", kInbox}, {"mailbox", "Junk E-mail"}}, true},
      {{{"filepath", kInbox}, {"mailbox", "Spam"}}, true},
      {{{"filepath", kInbox}, {"mailbox", "Deleted Messages"}}, true},
      {{{"filepath", kInbox}, {"mailbox", "Trash"}}, true},
      {{{"filepath", kInbox}, {"mailbox", "Bin"}}, true},
      {{{"filepath", kInbox}, {"mailbox", "Binder"}}, false},
      {{{"filepath", kInbox}, {"mailbox", "Inbox"}}, false},
      // The stored mailbox wins over the path's.
      {{{"filepath", "/m/Trash.mbox/Messages/1.emlx"}, {"mailbox", "Inbox"}}, false},
      // Not text: the path decides; of two ".mbox" components the one nearer the end names it.
      {{{"filepath", "/m/Trash.mbox/Work.mbox/Messages/1.emlx"}, {"mailbox", 3}}, false},
      {{{"filepath", "/m/Work.mbox/Junk.MBOX/Messages/1.emlx"}}, true},
      {{{"filepath", "/m/Messages/1.emlx"}}, false},
  };
  for (const Case& c : cases) {
    const auto deletions =
        collectMailReconcileDeletions({mailItem(1, c.metadata)}, std::nullopt, always(Presence::present));
    EXPECT_EQ(deletions.size(), c.selected ? 1U : 0U) << c.metadata.dump();
  }
}

TEST(MailReconcileDeletionScanTest, OnlyAFileThatIsGoneSelects) {
  const std::vector<Item> items = {mailItem(1, {{"filepath", kInbox}})};
  EXPECT_EQ(collectMailReconcileDeletions(items, std::nullopt, always(Presence::gone)).size(), 1U);
  EXPECT_TRUE(collectMailReconcileDeletions(items, std::nullopt, always(Presence::unknown)).empty());
  EXPECT_TRUE(collectMailReconcileDeletions(items, std::nullopt, always(Presence::present)).empty());
}

TEST(MailReconcileDeletionScanTest, RealFilesAndTheDisplayNameAsPath) {
  testing_support::TempDir dir;
  const std::string kept = (dir / "kept.emlx").string();
  std::ofstream(kept) << "x";
  std::ofstream(dir / "plain") << "x";
  const std::string gone = (dir / "gone.emlx").string();
  const std::string underFile = (dir / "plain" / "1.emlx").string();

  std::vector<Item> items = {
      mailItem(1, {{"filepath", kept}}),
      mailItem(2, {{"filepath", gone}}),
      mailItem(3, Json(), kCutoff, kept),                          // no metadata: the display name is the path
      mailItem(4, {{"filepath", 7}}, kCutoff, "Quarterly report"),  // not a path at all
      mailItem(5, {{"filepath", underFile}}),                      // ENOTDIR
      mailItem(6, {{"filepath", gone}}),
  };
  items.push_back(mailItem(7, {{"filepath", gone}}));
  items.back().id.reset();  // never selected without a row id

  const auto deletions = collectMailReconcileDeletions(items, std::nullopt);
  EXPECT_EQ(rowIds(deletions), (std::vector<std::int64_t>{2, 4, 5, 6}));
  ASSERT_EQ(deletions.size(), 4U);
  EXPECT_EQ(deletions[0], (MailReconcileDeletion{2, "mail:2", gone}));
  EXPECT_EQ(deletions[1].filepath, "Quarterly report");
  EXPECT_EQ(mailFilePresence(kept), Presence::present);
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
