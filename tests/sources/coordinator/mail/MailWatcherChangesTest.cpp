// Mail watcher batches end to end: the coordinator in manual mode with a real Mail watcher started
// for the source (it watches an empty folder of its own, so it never reports anything by itself),
// real .emlx files in a temporary Mail folder written by the Mail fixture, a parser that reads them
// back and records every question it is asked, a real database file, the recording pipeline and the
// manual clock. The batch runs off the main queue, on the utility side of the one manual executor.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/MailSourceConfig.h"
#include "database/Item.h"
#include "database/ItemNotifications.h"
#include "database/items/ItemStore.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "sources/SourceChange.h"
#include "sources/SourceChangeNotices.h"
#include "sources/coordinator/CoordinatorWatcherWorld.h"
#include "sources/mail/MailMessageParsing.h"
#include "support/MailFixture.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using Message = testing_support::MailFixture::Message;
using std::chrono::system_clock;

constexpr const char* kMail = "mail:work";
// 2024-03-01, 2024-04-01 (the source's cutoff) and 2024-05-01 09:30, all UTC.
constexpr std::int64_t kMarch1 = 1709251200;
// The dates stand on either side of this cutoff: kMarch1 lies 31 days (2678400 seconds) before it,
// and kMay1At0930 lies 30 days and 34200 seconds after it, so 1711929600 + 2592000 + 34200 =
// 1714555800. A change to one of them must keep March too old and May recent enough, or the filter
// tests lose their meaning.
constexpr std::int64_t kApril1 = 1711929600;
constexpr std::int64_t kMay1At0930 = 1714555800;

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// Reads the fixture's files and records, in order, "status <file>" and "parse <file> <mailbox>"
// ("-" for none). A message can be reshaped after reading, and a hook runs before each parse.
class RecordingMailParser final : public MailMessageParsing {
 public:
  // Keeps a reference to the main queue only to ask whether a parse is running on it.
  explicit RecordingMailParser(platform::MainQueue& main) : main_(main) {}

  // The order inside matters. The question is recorded first, so it shows up even if the rest
  // fails; the hook then runs before the file is read, which lets a test change the world between
  // the index question and the store; the reshaping comes last, on the real parse result.
  ParsedMailMessage parseEmlx(const fs::path& at, const std::optional<std::string>& mailbox) const override {
    asked.push_back("parse " + at.filename().string() + " " + mailbox.value_or("-"));
    // The flag is set but not cleared here, so a single parse on the main queue during a test is
    // enough to leave it true.
    if (main_.isCurrent()) parsedOnMainQueue = true;
    if (beforeParse) beforeParse(at);
    ParsedMailMessage parsed = fixture.parseEmlx(at, mailbox);
    // The key is the bare file name, such as "1.emlx", without its folder. Two files of the same
    // name in different mailboxes would share one reshaping.
    if (const auto reshape = reshapes.find(at.filename().string()); reshape != reshapes.end()) {
      reshape->second(parsed);
    }
    return parsed;
  }
  std::optional<EnvelopeIndexMessageStatus> envelopeIndexMessageStatus(const fs::path& file) const override {
    asked.push_back("status " + file.filename().string());
    return fixture.envelopeIndexMessageStatus(file);
  }
  // With realIndex, the program's reader of the fixture's Envelope Index answers.
  EnvelopeIndexLookup lookUpEnvelopeIndexStatus(const fs::path& file) const override {
    if (!realIndex) return MailMessageParsing::lookUpEnvelopeIndexStatus(file);
    asked.push_back("lookup " + file.filename().string());
    return MailMessageParsing::programDefault().lookUpEnvelopeIndexStatus(file);
  }
  // Set it before the batch runs. From then on the statuses placed in the fixture parser no longer
  // decide the lookup; the deleted and draft marks written with each message into the index do.
  bool realIndex = false;

  testing_support::FixtureMailParser fixture;
  std::map<std::string, std::function<void(ParsedMailMessage&)>> reshapes;
  std::function<void(const fs::path&)> beforeParse;
  // Mutable because the parser interface is const while the recording has to grow with each
  // question. Tests clear it between batches to see only the questions of the next one.
  mutable Strings asked;
  mutable bool parsedOnMainQueue = false;

 private:
  platform::MainQueue& main_;
};

// Each test starts the source with startMail(), writes messages with add(), and feeds changes to
// process(), which is the way they reach the coordinator here. The results are then read back from
// four places: the database, parser.asked, the pipeline's recorded calls, and the notices in the
// order they went out.
class MailWatcherChangesTest : public testing_support::CoordinatorWatcherWorld {
 protected:
  // The observers are registered before the coordinator is made, so they see its notices from the
  // first one on. The account folder receives the messages and the watched folder stays empty;
  // both must exist before a source is started.
  MailWatcherChangesTest() {
    fs::create_directories(mail.accountFolder());
    fs::create_directories(watchedFolder());
    for (const std::string_view name : {quorvelItemsMutated, quorvelItemDeleted}) {
      observations.push_back(
          center.addObserver(std::string(name), [this](const platform::Notification& notice) {
            const Json* info = notice.payloadAs<Json>();
            if (notice.name == quorvelItemDeleted) {
              // Each value falls back to "?" when its key is absent, so a notice that lost a key
              // shows up as a text mismatch in the expected list.
              notices.push_back("deleted " + info->value("itemId", "?") + " " + info->value("filepath", "?") +
                                " " + info->value("namespace", "?"));
              // A deletion notice has a payload of its own and must not reach the decoder below,
              // which expects an items-mutated event.
              return;
            }
            const std::optional<ItemsMutatedEvent> event = decodeItemsMutatedEvent(notice);
            ASSERT_TRUE(event);
            mutated.push_back(*event);
            // What the pipeline had been asked when the notice went out.
            notices.push_back("mutated " + std::to_string(event->changedCount) + " after " +
                              std::to_string(pipeline.calls.size()) + " pipeline calls");
          }));
    }
    // The options take the parser by address, so statuses, reshapings and hooks that a test sets
    // after this point still reach the coordinator.
    makeCoordinator(Mode::manual, [this](SourcesCoordinator::Options& o) { o.mailMessageParser = &parser; });
  }

  // The Mail source with its watcher running, cut off at 1 April 2024 unless told otherwise.
  void startMail(MailDateRange range = MailDateRange::last30Days) {
    MailSourceConfig config;
    // The account path is the empty folder, while the messages lie under the fixture's own account
    // folder. Writing a message file therefore does not start a batch, and a test decides itself
    // when and with which changes one runs.
    config.accountPath = watchedFolder().string();
    config.accountName = "Work";
    config.dateRange = range;
    // The cutoff is stored for every range. With MailDateRange::all it has no effect: the test
    // without a cutoff passes that range and still expects a message of 2001 to be taken in.
    config.initialCutoffDate = at(kApril1);
    source = addRow("mail", kMail, true, config.toDictionary());
    activate({kMail});
    // The start is what gives the watcher handle whose identity and run tokens process() passes
    // on. Running until idle afterwards finishes the work the start queued, so that it does not
    // mix with a batch's captured output.
    ASSERT_EQ(start(kMail), Result::started);
    manual.runUntilIdle();
  }
  fs::path watchedFolder() const { return files / "watched-account"; }

  // A message of the INBOX dated 1 May 2024.
  static Message message(std::int64_t rowId, const std::string& mailbox = "INBOX") {
    Message m;
    m.rowId = rowId;
    m.mailbox = mailbox;
    m.dateSent = kMay1At0930;
    return m;
  }
  std::string add(const Message& m) { return mail.add(m).string(); }

  // Runs one batch as the watcher's route would, off the main queue, under the running watcher's
  // start unless another identity token or Set id is given; returns what it printed.
  Strings process(std::vector<SourceChange> changes, const std::string& setIdSnapshot = "S",
                  std::optional<SourcesCoordinator::SourceWatcherHandle> under = std::nullopt) {
    // The handle is copied before the batch starts. If the watcher is restarted while the batch
    // runs, the batch still carries the tokens of the old start, which is how it can be recognised
    // as stale.
    const SourcesCoordinator::SourceWatcherHandle running = under ? *under : *handle(kMail);
    captureOutput();
    bool finished = false;
    // Only this weak pointer goes to the batch. A strong one here would keep the coordinator alive
    // and defeat the test in which it goes away halfway.
    std::weak_ptr<SourcesCoordinator> weak = coordinator;
    platform::coSpawn(manual.executor(), [&]() -> asio::awaitable<void> {
      auto batch = SourcesCoordinator::processMailWatcherChanges(weak, main.executor(), std::move(changes),
                                                                 kMail, setIdSnapshot, running.identityToken,
                                                                 running.runToken);
      co_await std::move(batch);
      finished = true;
    });
    runUntilFinished(finished, "the Mail batch");
    return output();
  }

  // The metadata matters for deletions: an "itemId" in it names the item directly, and without one
  // the path has to find it.
  static SourceChange change(SourceChangeType type, const std::string& path,
                             std::optional<Json> metadata = std::nullopt) {
    return SourceChange{std::move(type), path, {}, std::move(metadata)};
  }
  static SourceChange added(const std::string& path) { return change(SourceChangeType::added(), path); }

  std::optional<Item> itemOf(const std::string& stableId,
                             std::optional<std::int64_t> sourceId = std::nullopt) {
    return db.onReadQueue(
        [&] { return db->items().getItemByStableId(stableId, sourceId.value_or(source.sourceId)); });
  }
  // A missing row is reported but does not stop the test, because a fatal assertion cannot be used
  // in a function that returns a value. The -1 then stands for "no row" in whatever the test does
  // next.
  std::int64_t rowIdOf(const std::string& stableId, std::optional<std::int64_t> sourceId = std::nullopt) {
    const std::optional<Item> item = itemOf(stableId, sourceId);
    EXPECT_TRUE(item && item->id) << stableId;
    return item && item->id ? *item->id : -1;
  }
  // An item stored for the path as an earlier import would have, under the given source.
  std::int64_t storeItem(std::int64_t sourceId, const std::string& stableId, const std::string& filepath) {
    // This bypasses the batch: the item goes straight into the store with nothing but a filepath
    // in its metadata. That path is what purges and deletions without an "itemId" use to find it.
    Item item;
    item.sourceId = sourceId;
    item.itemId = stableId;
    item.displayName = "Stored " + stableId;
    item.title = item.displayName;
    item.content = "stored content";
    item.metadata = Json{{"filepath", filepath}};
    const UpsertItemResult stored = db.onWriteQueue([&] { return db->items().upsertItem(item); });
    EXPECT_TRUE(stored.isSuccess());
    return rowIdOf(stableId, sourceId);
  }

  // Runs on the connection the coordinator's writes use. That is needed for the triggers: SQLite
  // shows a TEMP trigger only to the connection that created it, so one created through query()
  // would have no effect on a batch.
  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "test.setup"); });
  }
  // Opens a connection of its own on the database file, so it sees committed rows only.
  std::string query(const std::string& sql) { return testing_support::queryText(db.file(), sql); }
  std::string itemIds() {
    return query("SELECT group_concat(item_id, ',') FROM (SELECT item_id FROM items ORDER BY item_id)");
  }
  std::optional<std::string> lastScanCompleted() {
    return db.onReadQueue([&] { return db->getKV(kMail, SourceStore::kLastScanCompletedKey); });
  }
  std::optional<MailSourceConfig> storedConfig() {
    return db.onReadQueue([&] { return db->sources().getMailConfig(kMail); });
  }

  static std::string noAppliedChanges() {
    return info(
        "mail",
        std::string("processMailWatcherChanges: no applied changes; skipping lastSync update for ") + kMail);
  }
  static std::string preflight() {
    return info("mail",
                std::string("processMailWatcherChanges: dropped stale run for ") + kMail + " (preflight)");
  }
  static bool contains(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // For lines that end in the database's own error text, of which a test can fix only the
  // beginning; contains() compares whole lines.
  static bool hasLineStarting(const Strings& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }

  // Two messages, interrupted while the first is parsed: the first is stored, and nothing after it
  // is looked at, announced or recorded.
  void expectStopAfterTheFirstMessage() {
    // The caller sets parser.beforeParse first; without an interruption both messages would be
    // stored. The hook fires in the parse of message 1, whose store still goes through, so the
    // check that stops the batch is the one ahead of message 2.
    const std::string first = add(message(1));
    const std::string second = add(message(2));

    const Strings lines = process({added(first), added(second)});

    EXPECT_EQ(itemIds(), "mail:1@example.com");
    // No "status 2.emlx" may appear: the run is checked before the index is asked about the next
    // message, not merely before its parse or its store.
    EXPECT_EQ(parser.asked, (Strings{"status 1.emlx", "parse 1.emlx INBOX"}));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(pipeline.calls.empty());
    EXPECT_EQ(lastScanCompleted(), std::nullopt);
    // A run that was dropped ends silently here. The line about no applied changes belongs to a
    // batch that is still current but had nothing to apply.
    EXPECT_FALSE(contains(lines, noAppliedChanges()));
  }

  testing_support::MailFixture mail;
  RecordingMailParser parser{main};
  SourceIdentity source;
  Strings notices;
  std::vector<ItemsMutatedEvent> mutated;
  // Declared after notices and mutated, and so destroyed before them: the callbacks behind these
  // registrations write to both.
  std::vector<platform::NotificationCenter::Observation> observations;
};

// ---- The whole batch ----------------------------------------------------------------------------------

TEST_F(MailWatcherChangesTest,
       ABatchStoresItsMessagesOffTheMainQueueRecordsItsCompletionThenKicksAndAnnounces) {
  startMail();
  const std::string first = add(message(1));
  const std::string second = add(message(2));

  // One change is an addition and the other a modification of a file not yet stored. Both lead to
  // a new item, so a modification does not need an earlier import.
  const Strings lines = process({added(first), change(SourceChangeType::modified(), second)});

  EXPECT_EQ(itemIds(), "mail:1@example.com,mail:2@example.com");
  EXPECT_FALSE(parser.parsedOnMainQueue);
  EXPECT_EQ(pipeline.calls, Strings{"kick"});
  // One notice for the batch, after the kick.
  EXPECT_EQ(notices, Strings{"mutated 2 after 1 pipeline calls"});
  ASSERT_EQ(mutated.size(), 1u);
  EXPECT_EQ(mutated[0].sourceNamespace, kMail);
  EXPECT_EQ(mutated[0].setId, "S");
  EXPECT_EQ(mutated[0].sourceId, source.sourceId);
  EXPECT_EQ(mutated[0].reason, ItemsMutationReason::delta);
  EXPECT_TRUE(mutated[0].requiresSnapshotReload);
  // "last_scan_completed" and lastSyncAt hold the same completion time.
  EXPECT_EQ(lastScanCompleted(), SourceStore::lastScanCompletedText(clock.wallNow()));
  const std::optional<MailSourceConfig> config = storedConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->lastSyncAt, clock.wallNow());
  // Recording the completion rewrites the source's configuration; the cutoff has to survive that,
  // or the next batch would filter by another date.
  EXPECT_EQ(config->initialCutoffDate, at(kApril1));
  EXPECT_FALSE(hasLineStarting(lines, ".mail - ❌")) << ::testing::PrintToString(lines);
}

TEST_F(MailWatcherChangesTest, TheFilterChainLeavesMessagesOutInItsOrderAndAsksTheParserOnlyForTheRest) {
  startMail();
  const std::string junkKept = add(message(2, "Junk"));
  // Stored beforehand to show that leaving a mailbox out is not a purge: the item must still be
  // there at the end.
  storeItem(source.sourceId, "mail:2@example.com", junkKept);
  const std::string deletedBox = add(message(3, "Deleted Messages"));
  const std::string missing = (mail.mailboxFolder("INBOX") / "4.emlx").string();
  Message empty = message(5);
  const std::string emptyFile = add(empty);
  // Emptied after it was added, so its name, mailbox and date are all acceptable and only the
  // missing content keeps it out.
  testing_support::MailFixture::writeBytes(emptyFile, "");
  Message oldFile = message(6);
  // The file's own date is enough to turn this one away before the index is asked. Message 9 below
  // has only an old sent date, which is known after parsing, so it still appears in the parser's
  // list.
  oldFile.fileDate = kMarch1;
  const std::string oldFilePath = add(oldFile);
  // The suffix in capitals still names the mailbox, which reaches the parser without it.
  const fs::path archive = mail.accountFolder() / "Archive.MBOX" / "Store" / "Data" / "Messages" / "7.emlx";
  // The message itself is made with the mailbox INBOX, yet the parser is expected to be handed
  // "Archive": the mailbox comes from the folder in the path.
  testing_support::MailFixture::writeBytes(archive, testing_support::MailFixture::emlx(message(7)));
  Message partial = message(8);
  partial.fileName = "8.partial.emlx";
  const std::string partialPath = add(partial);
  // A file dated after the cutoff whose message is older.
  Message oldMessage = message(9);
  oldMessage.dateSent = kMarch1;
  const std::string oldMessagePath = add(oldMessage);
  const std::string malformed = (mail.mailboxFolder("INBOX") / "10.emlx").string();
  testing_support::MailFixture::writeBytes(malformed, "garbage");
  const fs::path outsideMailboxes = mail.accountFolder() / "11.emlx";
  testing_support::MailFixture::writeBytes(outsideMailboxes, testing_support::MailFixture::emlx(message(11)));
  const std::string notMail = (mail.mailboxFolder("INBOX") / "notes.txt").string();
  testing_support::MailFixture::writeBytes(notMail, "text");

  const Strings lines =
      process({added(notMail), added(junkKept), added(deletedBox), added(missing), added(emptyFile),
               added(oldFilePath), added(archive.string()), added(partialPath), added(oldMessagePath),
               added(malformed), added(outsideMailboxes.string())});

  // Of the eleven changes, six stop before any question: the text file, Junk, Deleted Messages,
  // the missing file, the empty one and the old one. The other five are each asked about twice,
  // first status and then parse, which gives the ten entries in the order of the batch.
  EXPECT_EQ(parser.asked,
            (Strings{"status 7.emlx", "parse 7.emlx Archive", "status 8.partial.emlx",
                     "parse 8.partial.emlx INBOX", "status 9.emlx", "parse 9.emlx INBOX", "status 10.emlx",
                     "parse 10.emlx INBOX", "status 11.emlx", "parse 11.emlx -"}));
  // The Junk item stays; nothing else of the left-out messages is stored.
  EXPECT_EQ(itemIds(), "mail:11@example.com,mail:2@example.com,mail:7@example.com,mail:8@example.com");
  // A file that cannot be parsed costs only itself. Message 11 comes after it in the batch and is
  // still stored.
  EXPECT_TRUE(contains(lines, error("mail",
                                    "processMailWatcherChanges: failed to parse 10.emlx: "
                                    "malformed: no line feed")));
  // The three are messages 7, 8 and 11. Message 9 was parsed but is too old, and message 10 failed
  // to parse.
  EXPECT_EQ(notices, Strings{"mutated 3 after 1 pipeline calls"});

  // The empty file is taken in once a later change finds its content.
  testing_support::MailFixture::writeBytes(emptyFile, testing_support::MailFixture::emlx(empty));
  process({change(SourceChangeType::modified(), emptyFile)});
  EXPECT_TRUE(itemOf("mail:5@example.com"));
}

TEST_F(MailWatcherChangesTest, TheItemCarriesTheMessageWithItsTwelveKeysAndAStableIdByMessageIdElsePath) {
  startMail();
  Message plain = message(1);
  plain.body = "one  two\nthree";
  const std::string plainPath = add(plain);
  // Removes fields the fixture would otherwise fill in, to show what a message without them
  // stores: empty strings in the metadata, not missing keys, and a stable id made from the path.
  parser.reshapes["1.emlx"] = [](ParsedMailMessage& parsed) {
    parsed.from.reset();
    parsed.to.reset();
    parsed.cc.reset();
    parsed.messageId.reset();
  };
  Message emptyId = message(2);
  // An empty message id counts as none. Otherwise all such messages would share the stable id
  // "mail:" and overwrite one another.
  emptyId.messageId = "";
  const std::string emptyIdPath = add(emptyId);
  const std::string withId = add(message(3));

  process({added(plainPath), added(emptyIdPath), added(withId)});

  const std::string stableId = "path:" + plainPath;
  const std::optional<Item> item = itemOf(stableId);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->displayName, "Hello");
  EXPECT_EQ(item->title, "Hello");
  EXPECT_EQ(item->content, "one  two\nthree");
  // Runs of white space separate words once: the double space and the line break in "one
  // two\nthree" leave three words.
  EXPECT_EQ(item->wordCount, 3);
  EXPECT_EQ(item->createdAt, at(kMay1At0930));
  EXPECT_EQ(item->modifiedAt, at(kMay1At0930));
  // Compares the whole object, so an additional key fails the test just as a missing one does.
  EXPECT_EQ(item->metadata, (Json{{"subject", "Hello"},
                                  {"title", "Hello"},
                                  {"display_name", "Hello"},
                                  {"from", ""},
                                  {"to", ""},
                                  {"cc", ""},
                                  {"date", "2024-05-01T09:30:00.000Z"},
                                  {"message_id", ""},
                                  {"filepath", plainPath},
                                  {"mailbox", "INBOX"},
                                  {"namespace", kMail},
                                  {"itemId", stableId}}));
  EXPECT_TRUE(itemOf("path:" + emptyIdPath));
  const std::optional<Item> identified = itemOf("mail:3@example.com");
  ASSERT_TRUE(identified);
  // The metadata keeps the bare message id; the "mail:" prefix belongs to the stable id alone.
  EXPECT_EQ(identified->metadata->value("message_id", "?"), "3@example.com");
  EXPECT_EQ(identified->metadata->value("from", "?"), "Alice <alice@example.com>");
}

TEST_F(MailWatcherChangesTest, ATouchedFileIsAppliedWithoutAKickAndChangedContentGoesBackToThePipeline) {
  startMail();
  const std::string path = add(message(1));
  process({added(path)});
  const std::int64_t rowId = rowIdOf("mail:1@example.com");
  // Gives the row a state that differs from the 0 expected after a content change, so that the
  // checks below can tell an untouched row from one sent back.
  exec("UPDATE items SET processing_state = 8 WHERE id = " + std::to_string(rowId));
  pipeline.calls.clear();
  notices.clear();

  // Only the file's time changed.
  clock.advance(std::chrono::minutes(5));
  testing_support::MailFixture::setModificationTime(path, kMay1At0930 + 60);
  process({change(SourceChangeType::modified(), path)});
  EXPECT_TRUE(pipeline.calls.empty());
  // The touched file still counts as one applied change and is announced, but with unchanged
  // content the pipeline has nothing to do and is not kicked.
  EXPECT_EQ(notices, Strings{"mutated 1 after 0 pipeline calls"});
  EXPECT_EQ(lastScanCompleted(), SourceStore::lastScanCompletedText(clock.wallNow()));
  EXPECT_EQ(query("SELECT processing_state FROM items WHERE id = " + std::to_string(rowId)), "8");

  Message edited = message(1);
  edited.body = "A new body";
  testing_support::MailFixture::writeBytes(path, testing_support::MailFixture::emlx(edited));
  process({change(SourceChangeType::modified(), path)});
  EXPECT_EQ(pipeline.calls, Strings{"kick"});
  // The join ties the state to its recorded transition: the row is back at 0, and the reason says
  // that the content change put it there.
  EXPECT_EQ(query("SELECT processing_state || '|' || reason FROM items JOIN pipeline_transitions "
                  "ON pipeline_transitions.item_id = items.id WHERE items.id = " +
                  std::to_string(rowId)),
            "0|Mail watcher: content changed");
}

TEST_F(MailWatcherChangesTest, ASourceWithoutACutoffTakesInMessagesOfAnyAge) {
  startMail(MailDateRange::all);
  Message old = message(1);
  old.dateSent = 978307200;  // 2001-01-01
  // Both dates have to be old. The file's date and the message's date are filtered separately, so
  // leaving one recent would test only half of the exemption.
  old.fileDate = 978307200;
  process({added(add(old))});
  EXPECT_TRUE(itemOf("mail:1@example.com"));
}

// ---- Purges -----------------------------------------------------------------------------------------------

TEST_F(MailWatcherChangesTest, ADraftMailboxOrAnIndexMarkPurgesTheItemOfThatPathAndStoresNothing) {
  startMail();
  const std::string draft = add(message(1, "Drafts"));
  const std::int64_t draftRow = storeItem(source.sourceId, "mail:1@example.com", draft);
  const std::string markedDeleted = add(message(2));
  process({added(markedDeleted)});
  const std::int64_t markedRow = rowIdOf("mail:2@example.com");
  const std::string markedDraft = add(message(3));
  notices.clear();
  pipeline.calls.clear();
  parser.asked.clear();
  // Each message gets just one of the two flags, so the test shows that either one alone is enough
  // to keep a message out and to purge its item.
  parser.fixture.statuses[2] = EnvelopeIndexMessageStatus{false, true};
  parser.fixture.statuses[3] = EnvelopeIndexMessageStatus{true, false};

  process({added(draft), added(markedDeleted), added(markedDraft)});

  EXPECT_EQ(query("SELECT count(*) FROM items WHERE id IN (" + std::to_string(draftRow) + ", " +
                  std::to_string(markedRow) + ")"),
            "0");
  // Nothing was stored for the third, so there was nothing to purge; no message was parsed.
  EXPECT_EQ(itemIds(), "");
  // Message 1 is missing from the list because its mailbox already decides the purge. The other
  // two lie in the INBOX, so the index has to be asked, and its answer ends the matter before a
  // parse.
  EXPECT_EQ(parser.asked, (Strings{"status 2.emlx", "status 3.emlx"}));
  // Removals are announced one by one, then once as a batch. The count is 2, not 3, since message
  // 3 had no item, and there is no pipeline call because nothing new was stored.
  EXPECT_EQ(notices, (Strings{"deleted mail:1@example.com " + draft + " " + kMail,
                              "deleted mail:2@example.com " + markedDeleted + " " + kMail,
                              "mutated 2 after 0 pipeline calls"}));
  EXPECT_EQ(lastScanCompleted(), SourceStore::lastScanCompletedText(clock.wallNow()));
}

TEST_F(MailWatcherChangesTest, AnExcludedMailboxKeepsItsStoredItemAndAPurgeWithNothingStoredLeavesNoTrace) {
  startMail();
  const std::string junk = add(message(1, "Junk"));
  storeItem(source.sourceId, "mail:1@example.com", junk);
  const std::string draft = add(message(2, "Work/Drafts"));

  const Strings lines = process({added(junk), added(draft)});

  EXPECT_EQ(itemIds(), "mail:1@example.com");
  EXPECT_TRUE(parser.asked.empty());
  EXPECT_TRUE(notices.empty());
  // A purge that finds no item is not an applied change. With the junk message left out as well,
  // the batch counts as empty and records no completion.
  EXPECT_TRUE(contains(lines, noAppliedChanges()));
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
}

// ---- Deletions -------------------------------------------------------------------------------------------

TEST_F(MailWatcherChangesTest, ADeletionFindsItsItemByItsIdElseByItsPathAndAnnouncesEachRemoval) {
  startMail();
  const std::string first = add(message(1));
  const std::string second = add(message(2));
  process({added(first), added(second)});
  // The row ids are read before the deletion, because the log lines name them and the rows are
  // gone afterwards.
  const std::int64_t firstRow = rowIdOf("mail:1@example.com");
  const std::int64_t secondRow = rowIdOf("mail:2@example.com");
  notices.clear();
  pipeline.calls.clear();
  // No item is stored under this path. Only the "itemId" in the change's metadata can lead to
  // message 1.
  const std::string movedAway = (mail.mailboxFolder("Archive") / "1.emlx").string();
  const std::string neverTaken = (mail.mailboxFolder("Junk") / "9.emlx").string();

  const Strings lines =
      process({change(SourceChangeType::deleted(), movedAway, Json{{"itemId", "mail:1@example.com"}}),
               change(SourceChangeType::deleted(), neverTaken), change(SourceChangeType::deleted(), second)});

  EXPECT_EQ(itemIds(), "");
  // The notice carries the path of the change, here the Archive one, and not the INBOX path the
  // item was stored with.
  EXPECT_EQ(notices, (Strings{"deleted mail:1@example.com " + movedAway + " " + kMail,
                              "deleted mail:2@example.com " + second + " " + kMail,
                              "mutated 2 after 0 pipeline calls"}));
  EXPECT_TRUE(contains(
      lines,
      logLine("mail", "✅ ", "Deleted mail item " + std::to_string(firstRow) + " for path: " + movedAway)));
  EXPECT_TRUE(contains(
      lines,
      logLine("mail", "✅ ", "Deleted mail item " + std::to_string(secondRow) + " for path: " + second)));
  // An unknown path gives a warning and no more: the change after it is still carried out, and the
  // batch still records its completion.
  EXPECT_TRUE(contains(
      lines,
      warning("mail", "processMailWatcherChanges: Could not find item to delete for path: " + neverTaken)));
  EXPECT_EQ(lastScanCompleted(), SourceStore::lastScanCompletedText(clock.wallNow()));
}

TEST_F(MailWatcherChangesTest, AnItemOfAnotherSourceStopsTheDeletionsAfterAnnouncingWhatWasRemoved) {
  startMail();
  const std::string first = add(message(1));
  const std::string last = add(message(3));
  process({added(first), added(last)});
  notices.clear();
  pipeline.calls.clear();
  const SourceIdentity other = addRow("folder", "/elsewhere", true);
  const std::string foreignPath = "/elsewhere/2.emlx";
  const std::int64_t foreignRow = storeItem(other.sourceId, "foreign", foreignPath);
  const std::optional<std::string> completedBefore = lastScanCompleted();
  clock.advance(std::chrono::minutes(5));

  // The foreign item stands in the middle on purpose. What comes before it is removed and
  // announced; it and message 3 behind it stay, since the deletions end there rather than skip it.
  process({change(SourceChangeType::deleted(), first), change(SourceChangeType::deleted(), foreignPath),
           change(SourceChangeType::deleted(), last)});

  EXPECT_EQ(query("SELECT count(*) FROM items WHERE id = " + std::to_string(foreignRow)), "1");
  EXPECT_EQ(itemIds(), "foreign,mail:3@example.com");
  EXPECT_EQ(notices, (Strings{"deleted mail:1@example.com " + first + " " + kMail,
                              "mutated 1 after 0 pipeline calls"}));
  // The clock has moved on five minutes, so an unchanged value shows that the batch stopped
  // halfway did not record a completion.
  EXPECT_EQ(lastScanCompleted(), completedBefore);
}

// ---- Gates, stale runs and failures
// ------------------------------------------------------------------------

TEST_F(MailWatcherChangesTest, ABatchWithNothingToApplyWritesNothing) {
  startMail();
  // Two ways to have nothing to apply: no changes at all, and a change of a type that this batch
  // does not act on, a rename.
  for (const std::vector<SourceChange>& changes :
       {std::vector<SourceChange>{},
        std::vector<SourceChange>{change(SourceChangeType::renamed("/a.emlx", "/b.emlx"), "/b.emlx")}}) {
    EXPECT_EQ(process(changes), Strings{noAppliedChanges()});
  }
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
  EXPECT_FALSE(storedConfig()->lastSyncAt);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST_F(MailWatcherChangesTest, ABatchOfAnotherSetOrOfAnEarlierWatcherStartIsDroppedBeforeItReadsAnything) {
  startMail();
  // Copied before the teardown, so that the last batch can be run under the tokens of a watcher
  // start that is over.
  const SourcesCoordinator::SourceWatcherHandle earlier = *handle(kMail);

  // White space around the Set id is not a difference.
  EXPECT_FALSE(contains(process({added(add(message(1)))}, " S\n"), preflight()));
  // The whole output must be this one line, so a dropped batch neither logs nor does anything
  // beyond its first check.
  EXPECT_EQ(process({added(add(message(2)))}, "T"), Strings{preflight()});
  teardown(kMail);
  ASSERT_EQ(start(kMail), Result::started);
  manual.runUntilIdle();
  notices.clear();
  EXPECT_EQ(process({added(add(message(3)))}, "S", earlier), Strings{preflight()});

  EXPECT_EQ(itemIds(), "mail:1@example.com");
  EXPECT_EQ(parser.asked, (Strings{"status 1.emlx", "parse 1.emlx INBOX"}));
  EXPECT_TRUE(notices.empty());
}

TEST_F(MailWatcherChangesTest, AWatcherRestartDuringTheBatchStopsItBeforeItsNextMessage) {
  startMail();
  parser.beforeParse = [this](const fs::path&) {
    parser.beforeParse = nullptr;
    // Both run on the main queue before the batch's next run check.
    platform::coSpawn(main.executor(), coordinator->teardownWatcher(kMail));
    platform::coSpawn(main.executor(), [this]() -> asio::awaitable<void> {
      auto starting = coordinator->startFileWatcher(kMail);
      (void)co_await std::move(starting);
    });
  };
  expectStopAfterTheFirstMessage();
  // A watcher is running again by now. The batch therefore stopped because its own start was over,
  // not because the namespace had no watcher.
  EXPECT_NE(handle(kMail), nullptr);
}

TEST_F(MailWatcherChangesTest, TheCoordinatorGoingAwayDuringTheBatchStopsItBeforeItsNextMessage) {
  startMail();
  // The batch holds the coordinator only weakly: this is its last owner.
  parser.beforeParse = [this](const fs::path&) {
    parser.beforeParse = nullptr;
    main.post([this] { coordinator.reset(); });
  };
  expectStopAfterTheFirstMessage();
  // Shows that the reset really ran during the batch, so the stop checked above was caused by it.
  EXPECT_EQ(coordinator, nullptr);
}

TEST_F(MailWatcherChangesTest, AMessageRefusedForAnInactiveSourceRowIsSkippedAndTheNextOneTried) {
  startMail();
  const std::string first = add(message(1));
  const std::string second = add(message(2));
  // The row alone: the watcher start and its token stay current.
  exec(std::string("UPDATE sources SET is_active = 0 WHERE namespace = '") + kMail + "'");

  const Strings lines = process({added(first), added(second)});

  // Both messages are parsed: the refusal comes from the write of each message, which checks the
  // source row, and unlike a stale run or a database error it does not end the batch.
  EXPECT_EQ(parser.asked,
            (Strings{"status 1.emlx", "parse 1.emlx INBOX", "status 2.emlx", "parse 2.emlx INBOX"}));
  EXPECT_EQ(itemIds(), "");
  EXPECT_TRUE(contains(lines, noAppliedChanges()));
  EXPECT_TRUE(notices.empty());
}

TEST_F(MailWatcherChangesTest, AFailingUpsertIsLoggedAfterWhatWasAppliedIsAnnouncedAndEndsTheBatch) {
  startMail();
  const std::string first = add(message(1));
  const std::string second = add(message(2));
  const std::string third = add(message(3));
  exec(
      "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON items WHEN NEW.item_id = 'mail:2@example.com' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");

  const Strings lines = process({added(first), added(second), added(third)});

  EXPECT_TRUE(
      hasLineStarting(lines, error("database", std::string("Mail watcher persistence failed namespace=") +
                                                   kMail + " stableId=mail:2@example.com: ")));
  // Each message is committed by itself, so the failure of the second does not take back the
  // first.
  EXPECT_EQ(itemIds(), "mail:1@example.com");
  // The applied message is still kicked and announced before the batch ends, so views and pipeline
  // do not miss it. The completion is left out, because message 3 was not looked at.
  EXPECT_EQ(notices, Strings{"mutated 1 after 1 pipeline calls"});
  EXPECT_EQ(std::count(parser.asked.begin(), parser.asked.end(), "parse 3.emlx INBOX"), 0);
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
}

TEST_F(MailWatcherChangesTest, ACompletionRefusedWhileTheRunStandsStillAnnouncesTheBatch) {
  startMail();
  const std::string path = add(message(1));
  process({added(path)});
  // Clears the completion time the first batch recorded. Otherwise the final check would find that
  // old value instead of none.
  exec("DELETE FROM orchestrator_kv");
  notices.clear();
  pipeline.calls.clear();
  // The deletion itself turns the source row inactive, so the completion's write refuses it.
  exec(std::string("CREATE TEMP TRIGGER deactivate_source AFTER DELETE ON items BEGIN "
                   "UPDATE sources SET is_active = 0 WHERE namespace = '") +
       kMail + "'; END");

  process({change(SourceChangeType::deleted(), path)});

  EXPECT_EQ(itemIds(), "");
  // The removal is already committed when the completion is refused, so it has to be announced
  // even though no completion is recorded.
  EXPECT_EQ(notices, (Strings{"deleted mail:1@example.com " + path + " " + kMail,
                              "mutated 1 after 0 pipeline calls"}));
  EXPECT_EQ(lastScanCompleted(), std::nullopt);
}

TEST_F(MailWatcherChangesTest, MessagesWaitWhileTheEnvelopeIndexCannotBeReadAndComeInAsItSaysOnceItCan) {
  startMail();
  parser.realIndex = true;
  Message deleted = message(21);
  deleted.deleted = true;
  const std::string deletedPath = add(deleted);
  const std::string keptPath = add(message(22));
  // An item from before, of a message Mail deleted meanwhile.
  Message earlier = message(23);
  earlier.deleted = true;
  const std::string earlierPath = add(earlier);
  storeItem(source.sourceId, "mail:23@example.com", earlierPath);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(mail.envelopeIndexFile().c_str(), &writer), SQLITE_OK);
  // The open exclusive transaction keeps the reader out of the index during the batch and the
  // first retry. It is released by the COMMIT further down, not by time.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Strings lines =
      process({added(deletedPath), added(keptPath), change(SourceChangeType::modified(), earlierPath)});
  // An index that cannot be read decides nothing in either direction: no message is stored, and
  // the item of message 23 is not purged yet.
  EXPECT_EQ(itemIds(), "mail:23@example.com");
  EXPECT_TRUE(contains(lines, warning("mail",
                                      "processMailWatcherChanges: 3 message files wait for a readable "
                                      "Envelope Index for mail:work")))
      << ::testing::PrintToString(lines);
  // Waiting messages leave the batch incomplete, so no completion time may be recorded for it.
  EXPECT_EQ(lastScanCompleted(), std::nullopt);

  // Still locked at the first retry: they wait on.
  parser.asked.clear();
  clock.advance(SourcesCoordinator::kMailEnvelopeIndexRetryDelay);
  runUntilFinished([&] { return parser.asked.size() >= 3; }, "the first retry");
  // Only lookups and no parse: a retry asks the index again before it opens a message, and all
  // three files go on waiting together.
  EXPECT_EQ(parser.asked, (Strings{"lookup 21.emlx", "lookup 22.emlx", "lookup 23.emlx"}));
  EXPECT_EQ(itemIds(), "mail:23@example.com");

  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  clock.advance(SourcesCoordinator::kMailEnvelopeIndexRetryDelay);
  // The completion time doubles as the sign that the retry is through, since it was still unset up
  // to here.
  runUntilFinished([&] { return lastScanCompleted().has_value(); }, "the second retry");
  // As a readable index would have had it: the deleted message stays out, the earlier one's item goes.
  EXPECT_EQ(itemIds(), "mail:22@example.com");
  // Nothing waits any more.
  parser.asked.clear();
  // One more delay passes with nothing asked, so the retries end once every message has been
  // settled.
  clock.advance(SourcesCoordinator::kMailEnvelopeIndexRetryDelay);
  manual.runUntilIdle();
  EXPECT_TRUE(parser.asked.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
