// Copying and exporting the chat transcript: the file names, the date line, the citation
// references, the sources read from a real database, the export text, and the adapter's copy and
// export commands with a scripted save dialog and alerts writing into a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/shell/AlertPresenter.h"
#include "core/shell/Pasteboard.h"
#include "core/time/DateStringCache.h"
#include "core/time/DateTimeFormat.h"
#include "database/DatabaseTestSupport.h"
#include "database/ItemReadRecords.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/chat/CitationCopyFormatter.h"
#include "platform/Clock.h"
#include "platform/Coroutines.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "sources/coordinator/ScriptedPanels.h"
#include "support/ChatTestCollaborators.h"
#include "support/DriveManualExecutor.h"
#include "support/FakeChatEngine.h"
#include "support/TempDir.h"
#include "ui/chat/ChatViewAdapter.h"
#include "ui/chat/ChatViewAdapterServices.h"

namespace quorvel {
namespace {
namespace QUORVEL_UNITY_ID {

namespace fs = std::filesystem;
using Mode = ChatViewAdapter::TranscriptExportMode;
using Message = ChatViewAdapter::TranscriptExportMessage;
using Section = ChatViewAdapter::TranscriptExportSourceSection;
using Reference = ChatViewAdapter::CitationReference;
using testing_support::TestDatabase;

// 14 March 2025, 12:00 UTC: the same day in every time zone used here.
const ChatViewAdapter::Date kMarch14 =
    std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + std::chrono::hours{12};

// Checks the transcript export from its parts up to the whole command: file names, the date line,
// the choice of sources and the text run on plain values, then on a seeded database, and last
// through the adapter. The way through is that citations in the answers name items, items become
// source sections, and the sections follow the conversation in the text that is written. The
// adapter's fixture builds on the database fixture and adds a second executor for file work, so an
// exporting test must drive both executors until a condition it names has come true.
ChatCitation citation(std::int64_t index, std::int64_t itemId) {
  return ChatCitation{index, itemId, "t", std::nullopt};
}
Message prompt(std::string text) { return Message{true, std::move(text), {}}; }
Message answer(std::string text, std::vector<ChatCitation> citations = {}) {
  return Message{false, std::move(text), std::move(citations)};
}

// Binary mode keeps each byte as written, so line ends are compared too. A file that cannot be
// opened reads as an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Sorted because a directory is walked in no set order. It looks one level deep and includes
// leftovers of any name, which is how the tests notice a temporary file.
std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(ChatTranscriptExportNames, SuggestedFileNamesAreSanitisedCutAndDated) {
  const DateStringCache dates("Europe/Zurich", "en_US");
  const struct {
    std::optional<std::string> title;
    std::string name;
  } cases[] = {
      {"Trip planning", "Trip planning 2025-03-14.md"},
      {"Q3 plan: draft/final?", "Q3 plan draft final 2025-03-14.md"},
      {". . .", "tessaro-chat 2025-03-14.md"},
      {std::nullopt, "tessaro-chat 2025-03-14.md"},
      {" \n\t ", "tessaro-chat 2025-03-14.md"},
      {"/:*?", "tessaro-chat 2025-03-14.md"},
      {"  a\\b|c\"d<e>f%g  \n\t h\x01i ", "a b c d e f g h i 2025-03-14.md"},
      {".hidden.", "hidden 2025-03-14.md"},
      {repeated("a", 200), repeated("a", 120) + " 2025-03-14.md"},
      // The 120-character cut ends in spaces and full stops, which go too.
      {repeated("b", 118) + " .tail", repeated("b", 118) + " 2025-03-14.md"},
      // 120 three-byte characters would pass 255 bytes with the date and suffix: 80 of them fit.
      {repeated("日", 120), repeated("日", 80) + " 2025-03-14.md"},
      // An accented letter is never split from its accent by the byte cut.
      {repeated("e\xCC\x81", 100), repeated("e\xCC\x81", 80) + " 2025-03-14.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("(none)"));
    const std::string name = ChatViewAdapter::suggestedExportFilename(c.title, kMarch14, dates);
    EXPECT_EQ(name, c.name);
    // The date and suffix take 14 bytes, which leaves 241 for the title. Three-byte characters fit
    // 80 times, 240 bytes and 254 in all; an 81st would make 257. The letter e with its accent is
    // three bytes as well, so it ends at 80 too.
    EXPECT_LE(name.size(), 255u);
  }
  EXPECT_EQ(ChatViewAdapter::sanitizedExportFilenameBase(". . ."), std::nullopt);
  EXPECT_EQ(ChatViewAdapter::sanitizedExportFilenameBase(" Trip "), "Trip");
}

TEST(ChatTranscriptExportNames, DateLineFollowsTheDateSettingInTheLocaleAndZone) {
  testing_support::TempDir dir;
  platform::UserDefaults defaults(dir.path() / "defaults.json");
  const auto line = [&] {
    return ChatViewAdapter::formattedExportDateString(kMarch14, defaults, "en_US", "America/New_York");
  };
  EXPECT_EQ(line(), "Friday, 14. March 2025") << "no setting";
  const struct {
    const char* setting;
    const char* shown;
  } cases[] = {
      {"monthDayYearWeekday", "Mar 14, 2025 (Friday)"},   {"weekdayMonthDayYear", "Friday, March 14, 2025"},
      {"yearMonthDayWeekdayDashes", "2025-03-14 Friday"}, {"yearMonthDayWeekdaySlashes", "2025/03/14 Friday"},
      {"weekdayDottedLong", "Friday, 14. March 2025"},    {"nonsense", "Friday, 14. March 2025"},
  };
  for (const auto& c : cases) {
    defaults.setString("appearance.dateFormat", c.setting);
    EXPECT_EQ(line(), c.shown) << c.setting;
  }
  // The time zone decides the day: 00:30 UTC on the 15th is still the 14th in New York.
  defaults.setString("appearance.dateFormat", "yearMonthDayWeekdayDashes");
  // 750 minutes after noon is 00:30 UTC on the 15th. New York is four hours behind on that date,
  // so it is 20:30 on the 14th there.
  EXPECT_EQ(ChatViewAdapter::formattedExportDateString(kMarch14 + std::chrono::minutes(750), defaults,
                                                       "en_US", "America/New_York"),
            "2025-03-14 Friday");
}

TEST(ChatTranscriptExportSources, TheFirstAnswerCitingANumberDecidesItsItem) {
  // Trace by number: 9 stands only in a prompt, and 7 has a citation but no marker, so neither
  // counts. 1 takes item 10 from the first answer citing it, not 11. 2 has a marker without a
  // citation. 3 points to item 0 at first, which is passed over for 31. 4 has no marker in the
  // answer holding 40, so 41 from the next one is taken. The result is in number order.
  const std::vector<Message> messages = {
      prompt("Q [#9]"),
      answer("nothing cited", {citation(7, 70)}),
      answer("A [#1] and [#2] and [#3]", {citation(1, 10), citation(3, 0), citation(4, 40)}),
      answer("B [#1] [#4] [#3]", {citation(1, 11), citation(4, 41), citation(3, 31)}),
  };
  EXPECT_EQ(ChatViewAdapter::resolvedCitationReferences(messages),
            (std::vector<Reference>{{1, 10}, {3, 31}, {4, 41}}));
  EXPECT_TRUE(ChatViewAdapter::resolvedCitationReferences({prompt("[#1]")}).empty());
}

TEST(ChatTranscriptExportSources, SourceTitleFallsBackToUntitledNote) {
  const auto row = [](std::string ai, std::string title, std::string display) {
    MarkdownExportRow made;
    made.aiTitle = std::move(ai);
    made.title = std::move(title);
    made.displayName = std::move(display);
    return made;
  };
  // The order is AI title, title, display name. Each is trimmed before the check for emptiness, so
  // one made of white space is passed over like a missing one.
  EXPECT_EQ(ChatViewAdapter::sourceTitle(row(" AI ", "T", "d.md")), "AI");
  EXPECT_EQ(ChatViewAdapter::sourceTitle(row(" \n", " T ", "d.md")), "T");
  EXPECT_EQ(ChatViewAdapter::sourceTitle(row("", "", " d.md ")), "d.md");
  EXPECT_EQ(ChatViewAdapter::sourceTitle(row("", "\t", "")), "Untitled Note");
}

TEST(ChatTranscriptExportText, ChatWithSourcesHasTheAppendixAndChatOnlyStripsMarkers) {
  const std::vector<Message> messages = {prompt("Q"), answer("A [#1]", {citation(1, 42)})};
  const std::vector<Section> sections = {{1, "Alpha", "Sum", "Body"}};
  EXPECT_EQ(
      ChatViewAdapter::buildExportMarkdown(messages, Mode::chatWithSources, "Mar 14, 2025 (Friday)",
                                           sections),
      "# tessaro Chat\nMar 14, 2025 (Friday)\n\n## Prompt\nQ\n\n## Response\nA [#1]\n\n---\n\n# Sources\n\n"
      "## Source #1 - Alpha\n\n## Summary\n\nSum\n\n## Content\n\nBody");
  // The marker goes together with the space before it, and the appendix is left out although
  // sections were passed.
  EXPECT_EQ(ChatViewAdapter::buildExportMarkdown(messages, Mode::chatOnly, "D", sections),
            "# tessaro Chat\nD\n\n## Prompt\nQ\n\n## Response\nA");
  // With no sections there is no appendix, but the marker stays: it is the mode that strips it,
  // not the lack of a source.
  EXPECT_EQ(ChatViewAdapter::buildExportMarkdown(messages, Mode::chatWithSources, "D", {}),
            "# tessaro Chat\nD\n\n## Prompt\nQ\n\n## Response\nA [#1]");
}

TEST(ChatTranscriptExportText, SectionsAreCleanedAndSortedByNumberThenTitle) {
  // Gamma has no summary and blank content, so it is gone from the result. One has an empty
  // summary and so shows only its content. The two sections numbered 2 are ordered by title,
  // whatever their order here.
  const std::vector<Section> sections = {
      {3, "Gamma", std::nullopt, " \n "},
      {2, "beta", " s2 \n", std::nullopt},
      {2, "Alpha", std::nullopt, "\n c2 "},
      {1, "One", "", "c1"},
  };
  EXPECT_EQ(ChatViewAdapter::buildExportMarkdown({answer("x")}, Mode::chatWithSources, "D", sections),
            "# tessaro Chat\nD\n\n## Response\nx\n\n---\n\n# Sources\n\n"
            "## Source #1 - One\n\n## Content\n\nc1\n\n"
            "## Source #2 - Alpha\n\n## Content\n\nc2\n\n"
            "## Source #2 - beta\n\n## Summary\n\ns2");
  EXPECT_EQ(ChatViewAdapter::buildExportMarkdown({answer("x")}, Mode::chatWithSources, "D",
                                                 {{3, "Gamma", " ", std::nullopt}}),
            "# tessaro Chat\nD\n\n## Response\nx")
      << "a section left with neither part is dropped, and with it the appendix";
}

// ---- Against a real database ----------------------------------------------------------------------

class ChatTranscriptExportDatabase : public testing::Test {
 protected:
  // Each item covers one case: 42 has front matter, a model title and a summary; 43 has no
  // summary; 44 is deleted; 45 has front matter and no body, and its newer summary is a failure
  // text; 46 has only a failure text and no content.
  ChatTranscriptExportDatabase() {
    exec(
        "INSERT INTO sources(id, type, namespace, is_active) VALUES (1, 'folder', 'ns1', 1);"
        "INSERT INTO items(id, source_id, item_id, display_name, title, title_model, content, deleted) VALUES"
        "  (42, 1, 'a', 'a.md', 'x', 'Alpha', '---\ntitle: x\n---\nBody', 0),"
        "  (43, 1, 'b', 'b.md', 'Beta', NULL, '  beta text  ', 0),"
        "  (44, 1, 'c', 'c.md', 'Gone', NULL, 'gone', 1),"
        "  (45, 1, 'd', 'd.md', '', NULL, '---\ntitle: only\n---\n', 0),"
        "  (46, 1, 'e', 'e.md', '', NULL, '', 0);"
        "INSERT INTO item_summaries(item_id, lang, inputs_hash, summary, updated_at) VALUES"
        "  (42, 'en', 'h', ' Sum ', 10),"
        "  (45, 'en', 'h', 'Older valid', 10),"
        "  (45, 'de', 'h', 'Unable to create summary.', 20),"
        "  (46, 'en', 'h', 'Unable to create summary.', 20);");
  }

  void exec(const std::string& sql) {
    db.onWriteQueue([&] { db->executeSQLThrowing(sql, "chat.transcript.export.test"); });
  }

  template <class T>
  T drive(asio::awaitable<T> operation) {
    return testing_support::driveToEnd(manual, manual.executor(), std::move(operation));
  }

  platform::ManualExecutor manual;
  TestDatabase db;
};

TEST_F(ChatTranscriptExportDatabase, SectionsTakeTheNewestValidSummaryAndTheContentWithoutFrontMatter) {
  const std::vector<Message> messages = {
      prompt("Q"),
      answer("A [#1] [#2] [#3] [#4] [#5] [#6]", {citation(1, 42), citation(2, 43), citation(3, 44),
                                                 citation(4, 45), citation(5, 46), citation(6, 999)}),
  };
  auto resolving = ChatViewAdapter::resolveSourceSections(messages, db.db());
  // Number 3 is deleted, 5 has no valid part and 6 has no row, so they are dropped and the rest
  // keep their numbers: 1, 2, 4. Item 42 takes its model title over x. Item 45 has an empty title,
  // so the file name serves; its summary from 20 is a failure text, so the one from 10 is taken,
  // and its content is nullopt once the front matter is gone.
  EXPECT_EQ(drive(std::move(resolving)), (std::vector<Section>{
                                             {1, "Alpha", "Sum", "Body"},
                                             {2, "Beta", std::nullopt, "beta text"},
                                             {4, "d.md", "Older valid", std::nullopt},
                                         }));
}

TEST_F(ChatTranscriptExportDatabase, TheExportFileHoldsTheTranscriptAndItsSources) {
  testing_support::TempDir target;
  const fs::path file = target.path() / "chat.md";
  {
    std::ofstream old(file, std::ios::binary);
    // 43 characters, 40 times, make 1720 bytes; if the export only wrote over the start of the
    // file, the rest would show up in the comparison.
    old << repeated("old content that is longer than the export ", 40);
  }
  const std::vector<Message> messages = {prompt("Q"), answer("A [#1]", {citation(1, 42)})};
  auto writing = ChatViewAdapter::exportTranscriptToFile(messages, Mode::chatWithSources,
                                                         "Mar 14, 2025 (Friday)", file, db.db());
  // drive hands back a value, so the void operation is wrapped in one that returns true. An error
  // inside passes through the co_await, and true is then never returned.
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  EXPECT_TRUE(drive(wrapped(std::move(writing))));
  EXPECT_EQ(
      readFile(file),
      "# tessaro Chat\nMar 14, 2025 (Friday)\n\n## Prompt\nQ\n\n## Response\nA [#1]\n\n---\n\n# Sources\n\n"
      "## Source #1 - Alpha\n\n## Summary\n\nSum\n\n## Content\n\nBody");
  // The mask leaves only the nine read, write and execute bits; they must be 0644, readable by
  // owner, group and others and writable by the owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(folderEntries(target.path()), std::vector<std::string>{"chat.md"});
}

// ---- The adapter's commands ------------------------------------------------------------------------

class TranscriptReadiness final : public HelpDocsReadinessProviding {
 public:
  HelpDocsReadiness helpDocsReadiness() const override { return HelpDocsReadiness{}; }
};

// Makes setMessages callable from the tests, so a conversation can be put in place without sending
// anything through the engine.
class TranscriptModel final : public ChatModel {
 public:
  using ChatModel::ChatModel;
  using ChatModel::setMessages;
};

// Adds the adapter and what it talks to onto the seeded database. Base members are built first and
// destroyed last, so manual and db outlast everything declared here.
class ChatTranscriptAdapter : public ChatTranscriptExportDatabase {
 protected:
  ChatTranscriptAdapter() {
    runOnMain([&] {
      ChatModel::Collaborators collaborators = testing_support::chatModelCollaborators(
          engine, db.db(), readiness, center, clock, main, manual.executor());
      model = std::make_shared<TranscriptModel>(std::move(collaborators));
      ChatViewAdapter::Services services =
          testing_support::chatViewAdapterServices(db.db(), center, pasteboard, db.defaults(), clock, main);
      // These three are set before the adapter is made from services: the dialog and alerts answer
      // from the test, and file work waits on an executor of its own.
      services.folderPicker = &picker;
      services.alerts = &alerts;
      services.fileWorkExecutor = fileWork.executor();
      adapter = std::make_unique<ChatViewAdapter>(model, services);
    });
  }
  ~ChatTranscriptAdapter() override {
    runOnMain([&] {
      adapter.reset();
      model.reset();
    });
    // Lets work left over from the releases finish while the picker, the alerts and the folder
    // still exist.
    settle();
  }

  void runOnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(testing_support::runJobOnMainQueue(manual, main, fn));
  }
  // Runs the main queue and the file work (each read hops to the database's own thread and back)
  // until done holds.
  bool driveBoth(const std::function<bool()>& done) {
    return testing_support::driveUntil(manual, [&] {
      fileWork.runUntilIdle();
      return done();
    });
  }
  void settle() {
    // Main queue work may hand a job to the file executor, whose end may post back, hence the
    // third pass. That covers one round trip; a longer exchange needs driveBoth.
    manual.runUntilIdle();
    fileWork.runUntilIdle();
    manual.runUntilIdle();
  }
  // Starting the export returns before it has finished. Driving stops as soon as done holds, so
  // done must name something that is still false at the start.
  void exportNow(Mode mode, const std::function<bool()>& done) {
    runOnMain([&] { adapter->exportTranscript(mode); });
    EXPECT_TRUE(driveBoth(done));
  }
  void setMessages(std::vector<ChatMessage> messages) {
    runOnMain([&] { model->setMessages(std::move(messages)); });
  }
  static ChatMessage message(ChatRole role, std::string content, std::vector<ChatCitation> citations = {}) {
    ChatMessage made;
    // Copied before content is moved from below. Messages with equal text get equal ids, so texts
    // within a conversation should differ.
    made.id = content;
    made.role = role;
    made.content = std::move(content);
    made.citations = std::move(citations);
    return made;
  }

  platform::ManualExecutor fileWork;
  platform::MainQueue main{manual};
  platform::ManualClock clock{manual, kMarch14};
  platform::NotificationCenter center;
  InMemoryPasteboard pasteboard;
  testing_support::ScriptedFolderPicker picker;
  testing_support::ScriptedAlerts alerts;
  TranscriptReadiness readiness;
  std::shared_ptr<testing_support::FakeChatEngine> engine =
      std::make_shared<testing_support::FakeChatEngine>();
  std::shared_ptr<TranscriptModel> model;
  std::unique_ptr<ChatViewAdapter> adapter;
  testing_support::TempDir target;
};

TEST_F(ChatTranscriptAdapter, ExportAsksWithTheTextsAndWritesTheChosenFile) {
  setMessages({message(ChatRole::user, "Q"), message(ChatRole::assistant, "A [#1]", {citation(1, 42)})});
  const fs::path file = target.path() / "chat.md";
  picker.saveAnswer = file;
  // Reading the text right after the name appears relies on the file getting that name only once
  // it is complete.
  exportNow(Mode::chatWithSources, [&] { return fs::exists(file); });
  ASSERT_EQ(picker.saveRequests.size(), 1u);
  const SaveFilePickerRequest& asked = picker.saveRequests.front();
  EXPECT_EQ(asked.title, "Export Chat with Sources");
  EXPECT_EQ(asked.message, "Choose where to save the chat transcript.");
  EXPECT_EQ(asked.prompt, "Export");
  EXPECT_EQ(asked.allowedExtension, "md");
  EXPECT_TRUE(asked.canCreateDirectories);
  EXPECT_EQ(asked.nameFieldValue, "tessaro-chat 2025-03-14.md") << "no session is open, so no title";
  // The adapter uses the machine's locale and zone, so the expected line is built with the same
  // ones instead of a fixed text.
  const std::string dateLine = ChatViewAdapter::formattedExportDateString(
      kMarch14, db.defaults(), currentLocaleId(), currentTimeZoneId());
  EXPECT_EQ(readFile(file), "# tessaro Chat\n" + dateLine +
                                "\n\n## Prompt\nQ\n\n## Response\nA [#1]\n\n---\n\n# Sources\n\n"
                                "## Source #1 - Alpha\n\n## Summary\n\nSum\n\n## Content\n\nBody");
  EXPECT_TRUE(alerts.shown.empty()) << "success shows nothing";

  // Chat only, over the file just written: replaced whole.
  const std::string first = readFile(file);
  // The file exists already, so its existence would hold at once; the changed text marks the
  // second export.
  exportNow(Mode::chatOnly, [&] { return readFile(file) != first; });
  ASSERT_EQ(picker.saveRequests.size(), 2u);
  EXPECT_EQ(picker.saveRequests.back().title, "Export Chat");
  EXPECT_EQ(readFile(file), "# tessaro Chat\n" + dateLine + "\n\n## Prompt\nQ\n\n## Response\nA");
  EXPECT_EQ(folderEntries(target.path()), std::vector<std::string>{"chat.md"});
}

TEST_F(ChatTranscriptAdapter, TheExportKeepsTheConversationAsItWasWhenStarted) {
  setMessages({message(ChatRole::user, "Q"), message(ChatRole::assistant, "A")});
  picker.saveAnswer = target.path() / "chat.md";
  // Both calls share one main queue job, so the messages are replaced before the export can do any
  // later step on that queue. Text read after that would hold later instead of Q and A.
  runOnMain([&] {
    adapter->exportTranscript(Mode::chatOnly);
    model->setMessages({message(ChatRole::user, "later")});
  });
  EXPECT_TRUE(driveBoth([&] { return fs::exists(target.path() / "chat.md"); }));
  EXPECT_NE(readFile(target.path() / "chat.md").find("## Prompt\nQ\n\n## Response\nA"), std::string::npos);
}

TEST_F(ChatTranscriptAdapter, NothingToExportAlertsWithoutAskingAndCancellingDoesNothing) {
  exportNow(Mode::chatWithSources, [&] { return !alerts.shown.empty(); });
  EXPECT_TRUE(picker.saveRequests.empty());
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Nothing to export");
  EXPECT_EQ(alerts.shown[0].message, "There are no chat messages to export.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});

  setMessages({message(ChatRole::user, "Q")});
  picker.saveAnswer = std::nullopt;
  exportNow(Mode::chatOnly, [&] { return !picker.saveRequests.empty(); });
  // The wait above ends as soon as the dialog has been asked for; this lets anything that might
  // follow a cancelled dialog happen before the checks.
  settle();
  EXPECT_EQ(picker.saveRequests.size(), 1u);
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_TRUE(folderEntries(target.path()).empty());
}

TEST_F(ChatTranscriptAdapter, AFailedWriteAlertsAndLeavesTheFolderAsItWas) {
  setMessages({message(ChatRole::user, "Q")});
  // A folder in the target's place: the finished file cannot take its name.
  fs::create_directories(target.path() / "taken.md" / "inner");
  picker.saveAnswer = target.path() / "taken.md";
  exportNow(Mode::chatOnly, [&] { return !alerts.shown.empty(); });
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Export failed");
  EXPECT_FALSE(alerts.shown[0].message.empty());
  EXPECT_EQ(alerts.shown[0].message.find(".tmp-"), std::string::npos) << "no temporary name shown";
  EXPECT_EQ(folderEntries(target.path()), std::vector<std::string>{"taken.md"}) << "no temporary file left";
  EXPECT_EQ(folderEntries(target.path() / "taken.md"), std::vector<std::string>{"inner"});

  picker.saveAnswer = target.path() / "missing" / "chat.md";
  exportNow(Mode::chatOnly, [&] { return alerts.shown.size() == 2; });
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, "Export failed");
  // The parent folder is absent, and the alert carries the system's own text for that error.
  EXPECT_EQ(alerts.shown[1].message, std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ChatTranscriptAdapter, CopiesMessagesAndTheTranscriptWithOrWithoutCitations) {
  runOnMain([&] { adapter->copyTranscript(true); });
  EXPECT_EQ(pasteboard.string(), std::nullopt) << "an empty conversation leaves the pasteboard alone";
  runOnMain([&] { EXPECT_FALSE(adapter->canCopyTranscriptWithCitations()); });

  const std::vector<ChatCitation> cited = {citation(1, 42)};
  const ChatMessage question = message(ChatRole::user, "Q [#1]");
  const ChatMessage reply = message(ChatRole::assistant, "A [#1]", cited);
  setMessages({question, reply});
  runOnMain([&] {
    EXPECT_TRUE(adapter->canCopyTranscriptWithCitations());
    adapter->copyMessage(reply, true);
    EXPECT_EQ(pasteboard.string(), CitationCopyFormatter::linkifyCitations("A [#1]", cited));
    // Guards the line above: had the formatter changed nothing, a plain copy of the text would
    // pass it as well.
    EXPECT_NE(pasteboard.string(), "A [#1]");
    adapter->copyMessage(reply, false);
    EXPECT_EQ(pasteboard.string(), "A");
    adapter->copyMessage(question, false);
    // A prompt keeps its marker even without citations; only answers are stripped, here and in the
    // transcript below.
    EXPECT_EQ(pasteboard.string(), "Q [#1]");
    adapter->copyTranscript(true);
    EXPECT_EQ(pasteboard.string(), "## Prompt\nQ [#1]\n\n## Response\n" +
                                       CitationCopyFormatter::linkifyCitations("A [#1]", cited));
    adapter->copyTranscript(false);
    EXPECT_EQ(pasteboard.string(), "## Prompt\nQ [#1]\n\n## Response\nA");
  });
  // The one marker left is in the prompt, so the answer alone decides that there is nothing to
  // cite.
  setMessages({message(ChatRole::user, "Q [#1]"), message(ChatRole::assistant, "A")});
  runOnMain([&] { EXPECT_FALSE(adapter->canCopyTranscriptWithCitations()) << "prompts do not count"; });
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
