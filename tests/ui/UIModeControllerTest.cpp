// The timeline's mode machine: its transition table, the selection saved across help docs, the
// search namespaces it hands on, nested changes from inside an observer, and the four legacy
// notices, delivered through a main queue on a manual executor that the test thread drives.
#include "ui/UIModeController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/ProductWebsite.h"
#include "database/sources/HelpDocsReadinessController.h"
#include "knowledge/SelectionModel.h"
#include "platform/MainQueue.h"
#include "platform/ManualExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "search/SearchNamespaceScoping.h"
#include "support/TempDir.h"

namespace quorvel {

// GoogleTest finds this printer by argument-dependent lookup, so it stands in the namespace of
// UIMode and not in the unnamed one below. An absent hour prints as -1: the whole day 2024-03-05
// gives "summaryView(2024-03-05 -1--1)". A chat prints its session and item count alone, so two
// modes that differ in a score or a citation look the same in a failure message.
void PrintTo(const UIMode& mode, std::ostream* out) {
  if (mode.isNormal()) {
    *out << "normal";
  } else if (const auto* summary = mode.as<SummaryViewState>()) {
    *out << "summaryView(" << summary->dayKey << " " << summary->startHour.value_or(-1) << "-"
         << summary->endHour.value_or(-1) << ")";
  } else if (const auto* chat = mode.as<ChatRetrievalState>()) {
    *out << "chatRetrieval(session " << chat->sessionId << ", " << chat->itemIds.size() << " items)";
  } else if (const auto* help = mode.as<UIMode::HelpDocs>()) {
    *out << "helpDocs(" << help->namespaceName << ")";
  }
}

// Makes a failed comparison show the case name, such as "chatSync", in place of a bare value.
void PrintTo(UIModeTrigger trigger, std::ostream* out) { *out << toString(trigger); }

namespace {
namespace QUORVEL_UNITY_ID {

using Mode = UIMode;
using Trigger = UIModeTrigger;
using Selection = std::optional<TimelineSelection>;
using Namespaces = std::vector<std::string>;
using namespace std::chrono_literals;

// 2024-03-05 08:00:00 UTC, the day of the summary views below.
const std::chrono::system_clock::time_point kMarch5 = std::chrono::system_clock::time_point{} + 1709625600s;
const SummaryViewState kDay{"2024-03-05", std::nullopt, std::nullopt};
// Shares its day key with kDay and differs in the hours alone, so going from one to the other is a
// change of payload within the same mode.
const SummaryViewState kEvening{"2024-03-05", 18, 23};

// Everything but the session is fixed, so two calls with the same id give equal states and two ids
// give states that differ in that one field. The parts agree with each other: item 11 is citation
// 1 and item 12 is citation 2.
ChatRetrievalState chatState(std::int64_t sessionId) {
  ChatRetrievalState state;
  state.itemIds = {11, 12};
  state.semanticCitations = {{1, 11}, {2, 12}};
  state.citationNumbers = {{11, 1}, {12, 2}};
  state.similarityScoresByItemId = {{11, 0.9}, {12, 0.5}};
  state.sessionId = sessionId;
  return state;
}

const std::string kDocsA = "helpdocs://a.invalid";
const std::string kDocsB = "helpdocs://b.invalid";

// One announcement, with the mode the controller held while the observer was called.
struct Notice {
  Mode mode;
  std::optional<Mode> previous;
  Trigger trigger;
  // All three parts count, so comparing two vectors of notices checks the number of announcements,
  // their order, the mode on either side and the trigger.
  bool operator==(const Notice& other) const {
    return mode == other.mode && previous == other.previous && trigger == other.trigger;
  }
};

// Prints a notice as, for example, "{normal -> helpDocs(x) by userAction}". This overload hides
// the outer ones from ordinary lookup; the calls for the modes inside it still reach them through
// the argument's namespace.
void PrintTo(const Notice& notice, std::ostream* out) {
  *out << "{";
  if (notice.previous) {
    PrintTo(*notice.previous, out);
  } else {
    *out << "none";
  }
  *out << " -> ";
  PrintTo(notice.mode, out);
  *out << " by " << toString(notice.trigger) << "}";
}

// Records what an observer is told. The two vectors grow together, so the entry at one index of
// modesAtCall belongs to the notice at the same index.
class Recorder : public UIModeControllerObserver {
 public:
  void uiModeController(UIModeController& controller, const UIMode& mode,
                        const std::optional<UIMode>& previous, UIModeTrigger trigger) override {
    notices.push_back({mode, previous, trigger});
    modesAtCall.push_back(controller.mode());
    // Called after the notice is stored, so a transition that onCall starts is recorded behind the
    // one that caused it. An empty function is skipped, since calling it would throw.
    if (onCall) onCall(controller, mode);
  }
  std::vector<Notice> notices;
  std::vector<Mode> modesAtCall;
  std::function<void(UIModeController&, const UIMode&)> onCall;
};

// Keeps the trigger next to each selection, which is how the tests tell a change made by the
// controller from one made by the user.
class SelectionRecorder : public SelectionModelObserver {
 public:
  void selectionModel(SelectionModel&, const Selection& selection, SelectionModelTrigger trigger) override {
    calls.emplace_back(selection, trigger);
  }
  std::vector<std::pair<Selection, SelectionModelTrigger>> calls;
};

// The controller gets a pointer to this object, so a test can change value after building the
// controller and the next request to enter help docs sees it.
struct Readiness : HelpDocsReadinessProviding {
  HelpDocsReadiness helpDocsReadiness() const override { return value; }
  HelpDocsReadiness value = HelpDocsReadiness::ready(12);
};

// Keeps each list in the order it was handed over: back() is what the search covers now, and an
// unchanged size means that nothing was sent.
struct Scoper : SearchNamespaceScoping {
  void setActiveNamespaces(std::vector<std::string> namespaces) override { received.push_back(namespaces); }
  std::vector<Namespaces> received;
};

class UIModeControllerTest : public ::testing::Test {
 protected:
  UIModeControllerTest() {
    controller = std::make_unique<UIModeController>(selection, scoper, &readiness,
                                                    UIModeController::Options{&center, &main});
  }

  // The caller has to hold on to the returned pointer. The controller keeps its observers weakly,
  // so a recorder that is dropped at once would record nothing.
  std::shared_ptr<Recorder> observe() {
    auto recorder = std::make_shared<Recorder>();
    controller->addObserver(recorder);
    return recorder;
  }

  // The order of these members matters. The main queue is built on the executor, the settings file
  // lies in the temporary folder and the selection model uses the settings. The controller comes
  // last, so it is destroyed before the selection, scoper, readiness, queue and notification
  // center it was given.
  platform::ManualExecutor manual;
  platform::MainQueue main{manual};
  platform::NotificationCenter center;
  testing_support::TempDir folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  SelectionModel selection{&defaults};
  Readiness readiness;
  Scoper scoper;
  std::unique_ptr<UIModeController> controller;
};

TEST(UIModeTrigger, NamesAreTheCaseNames) {
  EXPECT_EQ(toString(Trigger::programmatic), "programmatic");
  EXPECT_EQ(toString(Trigger::chatSync), "chatSync");
  EXPECT_EQ(toString(Trigger::legacyNotification), "legacyNotification");
  EXPECT_EQ(toString(Trigger::userAction), "userAction");
}

TEST(UIModeValue, ModesAreEqualByCaseAndPayload) {
  // Each variant below changes one field of the same answer, so an equality that forgot that field
  // would fail exactly one named case.
  ChatRetrievalState otherScore = chatState(1);
  otherScore.similarityScoresByItemId[12] = 0.6;
  ChatRetrievalState otherOrder = chatState(1);
  // The same two items in reverse: the order of the items is part of the mode's value.
  otherOrder.itemIds = {12, 11};
  ChatRetrievalState otherCitation = chatState(1);
  otherCitation.citationNumbers[12] = 3;
  struct Case {
    const char* name;
    Mode lhs;
    Mode rhs;
    bool equal;
  };
  const Case cases[] = {
      {"normal", Mode::normal(), Mode::normal(), true},
      {"same day", Mode::summaryView(kDay), Mode::summaryView(kDay), true},
      {"day and its evening", Mode::summaryView(kDay), Mode::summaryView(kEvening), false},
      {"same answer", Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(chatState(1)), true},
      {"another session only", Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(chatState(2)), false},
      {"another score", Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(otherScore), false},
      {"items in another order", Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(otherOrder), false},
      {"another citation number", Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(otherCitation),
       false},
      {"same documentation", Mode::helpDocs(kDocsA), Mode::helpDocs(kDocsA), true},
      {"other documentation", Mode::helpDocs(kDocsA), Mode::helpDocs(kDocsB), false},
      {"normal is no empty summary view", Mode::normal(), Mode::summaryView({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lhs == c.rhs, c.equal);
  }
}

TEST_F(UIModeControllerTest, StartsNormalAndTellsTheSearchNothing) {
  EXPECT_EQ(controller->mode(), Mode::normal());
  EXPECT_FALSE(controller->isHelpDocsMode());
  EXPECT_FALSE(controller->isChatRetrievalMode());
  EXPECT_FALSE(controller->isSummaryViewMode());
  // Building the controller sends no namespaces. The search first hears from it when sources are
  // reported or help docs are entered.
  EXPECT_TRUE(scoper.received.empty());
  // The result counts the jobs that ran, so zero shows that construction also left nothing waiting
  // on the main queue.
  EXPECT_EQ(manual.runUntilIdle(), 0u);
}

// Every cell of the transition table: the mode the controller is in, the request, the notices in
// their order, the mode it ends in and what entering help docs answers.
TEST_F(UIModeControllerTest, FollowsTheTransitionTable) {
  enum class Start { normal, summaryView, chatRetrieval, helpDocs };
  // The result of perform is empty for requests that return nothing, which keeps them apart from
  // entering help docs, where true or false is the answer under test.
  struct Request {
    const char* name;
    std::function<std::optional<bool>(UIModeController&, Readiness&)> perform;
  };
  // Asks for kDocsB, while the help docs start below uses kDocsA. In that row the answer is true
  // although the controller stays on kDocsA, so true means that help docs are showing, not that
  // the requested namespace is.
  const auto enterHelpReady = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    return c.enterHelpDocs(kDocsB, Trigger::userAction);
  };
  // The readiness is lowered inside the request and not before it, because reaching the help docs
  // start itself needs a ready answer.
  const auto enterHelpNotReady = [](UIModeController& c, Readiness& r) -> std::optional<bool> {
    r.value = HelpDocsReadiness::preparing(3, 12);
    return c.enterHelpDocs(kDocsB, Trigger::userAction);
  };
  const auto exitHelp = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.exitHelpDocs(Trigger::userAction);
    return std::nullopt;
  };
  // Session 2 differs from the start's session 1, so inside chat retrieval this replaces the
  // payload. enterSameChat below repeats session 1 and must change nothing.
  const auto enterChat = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.enterChatRetrieval(chatState(2), Trigger::userAction);
    return std::nullopt;
  };
  const auto exitChat = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.exitChatRetrieval(Trigger::userAction);
    return std::nullopt;
  };
  const auto enterSummary = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.enterSummaryView(kEvening, Trigger::userAction);
    return std::nullopt;
  };
  const auto exitSummary = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.exitSummaryView(Trigger::userAction);
    return std::nullopt;
  };
  const auto enterSameChat = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.enterChatRetrieval(chatState(1), Trigger::userAction);
    return std::nullopt;
  };
  // Repeats the payload of the summary start. Entering what is already shown is no transition, so
  // no notice is expected.
  const auto enterSameSummary = [](UIModeController& c, Readiness&) -> std::optional<bool> {
    c.enterSummaryView(kDay, Trigger::userAction);
    return std::nullopt;
  };

  const Mode normal = Mode::normal();
  const Mode day = Mode::summaryView(kDay);
  const Mode evening = Mode::summaryView(kEvening);
  const Mode chat1 = Mode::chatRetrieval(chatState(1));
  const Mode chat2 = Mode::chatRetrieval(chatState(2));
  const Mode docsA = Mode::helpDocs(kDocsA);
  const Mode docsB = Mode::helpDocs(kDocsB);
  const Trigger user = Trigger::userAction;
  // A change from one special mode to another passes through normal, and that first step is
  // announced as programmatic even when the user made the request. The request's own trigger goes
  // with the second step.
  const Trigger internal = Trigger::programmatic;

  // An empty list of notices means that the request is ignored; end then equals the start mode.
  struct Case {
    Start start;
    Request request;
    std::vector<Notice> notices;
    Mode end;
    std::optional<bool> answer;
  };
  // Entering help docs from the summary of a day gives two notices: day to normal, programmatic,
  // then normal to docsB, userAction. A new payload in the same mode, day to evening, is one
  // direct step. Summary view gives way to chat retrieval but not the reverse, and help docs give
  // way to neither. Readiness is asked even inside help docs: the not-ready row there answers
  // false and stays on docsA.
  const std::vector<Case> cases = {
      {Start::normal, {"enter help docs", enterHelpReady}, {{docsB, normal, user}}, docsB, true},
      {Start::normal, {"enter help docs, not ready", enterHelpNotReady}, {}, normal, false},
      {Start::normal, {"exit help docs", exitHelp}, {}, normal, std::nullopt},
      {Start::normal, {"enter chat retrieval", enterChat}, {{chat2, normal, user}}, chat2, std::nullopt},
      {Start::normal, {"exit chat retrieval", exitChat}, {}, normal, std::nullopt},
      {Start::normal, {"enter summary view", enterSummary}, {{evening, normal, user}}, evening, std::nullopt},
      {Start::normal, {"exit summary view", exitSummary}, {}, normal, std::nullopt},

      {Start::summaryView,
       {"enter help docs", enterHelpReady},
       {{normal, day, internal}, {docsB, normal, user}},
       docsB,
       true},
      {Start::summaryView, {"enter help docs, not ready", enterHelpNotReady}, {}, day, false},
      {Start::summaryView, {"exit help docs", exitHelp}, {}, day, std::nullopt},
      {Start::summaryView,
       {"enter chat retrieval", enterChat},
       {{normal, day, internal}, {chat2, normal, user}},
       chat2,
       std::nullopt},
      {Start::summaryView, {"exit chat retrieval", exitChat}, {}, day, std::nullopt},
      {Start::summaryView,
       {"enter summary view", enterSummary},
       {{evening, day, user}},
       evening,
       std::nullopt},
      {Start::summaryView, {"enter the summary view shown", enterSameSummary}, {}, day, std::nullopt},
      {Start::summaryView, {"exit summary view", exitSummary}, {{normal, day, user}}, normal, std::nullopt},

      {Start::chatRetrieval,
       {"enter help docs", enterHelpReady},
       {{normal, chat1, internal}, {docsB, normal, user}},
       docsB,
       true},
      {Start::chatRetrieval, {"enter help docs, not ready", enterHelpNotReady}, {}, chat1, false},
      {Start::chatRetrieval, {"exit help docs", exitHelp}, {}, chat1, std::nullopt},
      {Start::chatRetrieval,
       {"enter chat retrieval, another session", enterChat},
       {{chat2, chat1, user}},
       chat2,
       std::nullopt},
      {Start::chatRetrieval, {"enter the chat retrieval shown", enterSameChat}, {}, chat1, std::nullopt},
      {Start::chatRetrieval,
       {"exit chat retrieval", exitChat},
       {{normal, chat1, user}},
       normal,
       std::nullopt},
      {Start::chatRetrieval, {"enter summary view", enterSummary}, {}, chat1, std::nullopt},
      {Start::chatRetrieval, {"exit summary view", exitSummary}, {}, chat1, std::nullopt},

      {Start::helpDocs, {"enter help docs, other namespace", enterHelpReady}, {}, docsA, true},
      {Start::helpDocs, {"enter help docs, not ready", enterHelpNotReady}, {}, docsA, false},
      {Start::helpDocs, {"exit help docs", exitHelp}, {{normal, docsA, user}}, normal, std::nullopt},
      {Start::helpDocs, {"enter chat retrieval", enterChat}, {}, docsA, std::nullopt},
      {Start::helpDocs, {"exit chat retrieval", exitChat}, {}, docsA, std::nullopt},
      {Start::helpDocs, {"enter summary view", enterSummary}, {}, docsA, std::nullopt},
      {Start::helpDocs, {"exit summary view", exitSummary}, {}, docsA, std::nullopt},
  };

  for (const Case& c : cases) {
    // The start is printed as its number: 0 normal, 1 summary view, 2 chat retrieval, 3 help docs.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.start)) + ": " + c.request.name);
    // Each row gets its own readiness, scoper, selection model and controller, so a lowered
    // readiness or a mode left behind cannot reach the next row.
    Readiness caseReadiness;
    Scoper caseScoper;
    SelectionModel caseSelection(&defaults);
    UIModeController machine(caseSelection, caseScoper, &caseReadiness,
                             UIModeController::Options{&center, &main});
    // The start mode is reached through the public requests before the recorder is added, so these
    // set-up transitions do not show up among the expected notices.
    switch (c.start) {
      case Start::normal:
        break;
      case Start::summaryView:
        machine.enterSummaryView(kDay, Trigger::programmatic);
        break;
      case Start::chatRetrieval:
        machine.enterChatRetrieval(chatState(1), Trigger::programmatic);
        break;
      case Start::helpDocs:
        ASSERT_TRUE(machine.enterHelpDocs(kDocsA, Trigger::programmatic));
        break;
    }
    auto recorder = std::make_shared<Recorder>();
    machine.addObserver(recorder);

    EXPECT_EQ(c.request.perform(machine, caseReadiness), c.answer);

    EXPECT_EQ(recorder->notices, c.notices);
    // Observers always find the mode already updated.
    for (std::size_t i = 0; i < recorder->notices.size(); ++i) {
      // With a two-step change, the first notice must find normal and the second the final mode.
      // The mode is therefore stored before each announcement, not once at the end.
      EXPECT_EQ(recorder->modesAtCall[i], recorder->notices[i].mode);
    }
    EXPECT_EQ(machine.mode(), c.end);
    // The three shortcuts must agree with the mode value itself, also after a request that was
    // ignored.
    EXPECT_EQ(machine.isHelpDocsMode(), c.end.isHelpDocs());
    EXPECT_EQ(machine.isChatRetrievalMode(), c.end.isChatRetrieval());
    EXPECT_EQ(machine.isSummaryViewMode(), c.end.isSummaryView());
  }
}

TEST_F(UIModeControllerTest, HelpDocsSaveTheSelectionFromBeforeAndRestoreItOnLeaving) {
  struct Case {
    const char* name;
    Selection before;
    std::function<void(UIModeController&)> setUp;  // run after the selection is made
    Selection insideHelpDocs;                      // what the user selects among the documents
  };
  // The last two rows enter help docs from another mode. The selection comes back on leaving, but
  // that mode does not: the controller ends in normal.
  const Case cases[] = {
      {"nothing selected, then a document", std::nullopt, nullptr, TimelineSelection::item(501)},
      {"a day selected", TimelineSelection::day(kMarch5), nullptr, std::nullopt},
      {"a day selected, then a document", TimelineSelection::day(kMarch5), nullptr,
       TimelineSelection::item(501)},
      {"items selected in chat retrieval", TimelineSelection::items({11, 12}),
       [](UIModeController& c) { c.enterChatRetrieval(chatState(1), Trigger::chatSync); },
       TimelineSelection::item(501)},
      {"a daypart selected in summary view", TimelineSelection::daypart(kMarch5, 18, 23),
       [](UIModeController& c) { c.enterSummaryView(kEvening, Trigger::userAction); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new settings file for each row keeps the selection counter and any stored selection of one
    // row out of the next.
    testing_support::TempDir caseFolder;
    platform::UserDefaults caseDefaults(caseFolder / "settings.json");
    SelectionModel caseSelection(&caseDefaults);
    Scoper caseScoper;
    UIModeController machine(caseSelection, caseScoper, &readiness,
                             UIModeController::Options{&center, &main});
    // The selection is made before setUp, so the chat and summary rows also show that passing
    // through normal on the way into help docs does not lose it.
    caseSelection.setSelection(c.before, SelectionModelTrigger::userAction);
    if (c.setUp) c.setUp(machine);
    auto selections = std::make_shared<SelectionRecorder>();
    caseSelection.addObserver(selections);

    ASSERT_TRUE(machine.enterHelpDocs(std::string(helpDocsNamespace), Trigger::userAction));
    EXPECT_EQ(caseSelection.selection(), std::nullopt) << "the library's selection is cleared in help docs";
    caseSelection.setSelection(c.insideHelpDocs, SelectionModelTrigger::userAction);
    // Read after the selection made inside help docs, so whatever that one counted is already in
    // the baseline and the comparison below covers the exit alone.
    const std::int64_t counted = caseDefaults.integer("analytics_items_selected_total");
    // Drops the calls from entering help docs and from the user's own selection, so what remains
    // at the end comes from exitHelpDocs.
    selections->calls.clear();
    machine.exitHelpDocs(Trigger::userAction);

    EXPECT_EQ(caseSelection.selection(), c.before);
    EXPECT_EQ(machine.mode(), Mode::normal());
    // The restoration is the controller's, not the user's: announced as programmatic, not counted.
    for (const auto& call : selections->calls) EXPECT_EQ(call.second, SelectionModelTrigger::programmatic);
    // A restoration is announced when it changes something. In the first row document 501 goes
    // back to no selection, so at least one call is expected; equal selections would give none.
    EXPECT_EQ(selections->calls.empty(), c.before == c.insideHelpDocs);
    EXPECT_EQ(caseDefaults.integer("analytics_items_selected_total"), counted);
  }
}

TEST_F(UIModeControllerTest, TheSavedSelectionIsUsedOnceAndOnlyByARealEntry) {
  const auto tag = TimelineSelection::tag("work");
  selection.setSelection(tag, SelectionModelTrigger::userAction);
  // Entering saves the tag and clears the selection. Had the second request saved again, it would
  // have stored the empty selection and the exit would lose the tag.
  ASSERT_TRUE(controller->enterHelpDocs(kDocsA, Trigger::userAction));
  // A second request inside help docs is no entry: it must not save the cleared selection.
  ASSERT_TRUE(controller->enterHelpDocs(kDocsB, Trigger::userAction));
  controller->exitHelpDocs(Trigger::userAction);
  EXPECT_EQ(selection.selection(), Selection(tag));

  // An exit that finds no help docs leaves the selection alone.
  selection.setSelection(TimelineSelection::item(4), SelectionModelTrigger::userAction);
  // The first exit used up the saved tag. If it were still kept, this exit would put the tag back
  // in place of item 4.
  controller->exitHelpDocs(Trigger::userAction);
  EXPECT_EQ(selection.selection(), Selection(TimelineSelection::item(4)));
}

TEST_F(UIModeControllerTest, NotReadyChangesNeitherSelectionNorSearchNorObservers) {
  // A second kind of not ready, besides the preparing state in the transition table. It is refused
  // in the same way.
  readiness.value = HelpDocsReadiness::terminalFailure(1);
  selection.setSelection(TimelineSelection::item(3), SelectionModelTrigger::userAction);
  controller->updateActiveSourceNamespaces({"folder://x"});
  const auto recorder = observe();
  // Taken after the sources were reported, because that report is itself sent to the search at
  // once.
  const std::size_t sent = scoper.received.size();

  EXPECT_FALSE(controller->enterHelpDocs(kDocsA, Trigger::userAction));

  EXPECT_EQ(controller->mode(), Mode::normal());
  EXPECT_EQ(selection.selection(), Selection(TimelineSelection::item(3)));
  EXPECT_EQ(scoper.received.size(), sent);
  EXPECT_TRUE(recorder->notices.empty());
}

TEST_F(UIModeControllerTest, TheSearchCoversTheDocumentationInHelpDocsAndTheNewestSourcesOtherwise) {
  controller->updateActiveSourceNamespaces({"folder://a", "mail://b"});
  EXPECT_EQ(scoper.received.back(), (Namespaces{"folder://a", "mail://b"}));

  ASSERT_TRUE(controller->enterHelpDocs(kDocsA, Trigger::userAction));
  EXPECT_EQ(scoper.received.back(), Namespaces{kDocsA});

  // The source coordinator's reports during help docs are kept but do not reach the search.
  controller->sourcesCoordinatorDidUpdateActiveNamespaces({"folder://c"}, false);
  EXPECT_EQ(scoper.received.back(), Namespaces{kDocsA});
  controller->sourcesCoordinatorDidUpdateActiveSourceList({"folder://d", "feed://e"});
  EXPECT_EQ(scoper.received.back(), Namespaces{kDocsA});

  controller->exitHelpDocs(Trigger::userAction);
  EXPECT_EQ(scoper.received.back(), (Namespaces{"folder://d", "feed://e"}));

  // Outside help docs every report goes on, in every mode.
  controller->enterChatRetrieval(chatState(1), Trigger::userAction);
  controller->sourcesCoordinatorDidUpdateActiveNamespaces({"folder://f"}, true);
  EXPECT_EQ(scoper.received.back(), Namespaces{"folder://f"});
  controller->updateActiveSourceNamespaces({});
  EXPECT_EQ(scoper.received.back(), Namespaces{});
}

TEST_F(UIModeControllerTest, ObserversAreHeldWeaklyAndRegisteredOnce) {
  auto twice = std::make_shared<Recorder>();
  controller->addObserver(twice);
  // The second registration of the same observer is dropped, so the single transition below yields
  // one notice and not two.
  controller->addObserver(twice);
  auto released = std::make_shared<Recorder>();
  controller->addObserver(released);
  const std::weak_ptr<Recorder> watch = released;
  released.reset();

  EXPECT_TRUE(watch.expired()) << "the controller keeps no observer alive";
  // The announcement now also meets the entry of the released recorder and has to pass over it.
  controller->enterSummaryView(kDay, Trigger::userAction);
  EXPECT_EQ(twice->notices,
            (std::vector<Notice>{{Mode::summaryView(kDay), Mode::normal(), Trigger::userAction}}));
}

TEST_F(UIModeControllerTest, ANestedChangeReachesEveryoneWhileTheOuterPassKeepsItsArguments) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  // The first observer sends chat retrieval straight back, as a sidebar in step with its chat would.
  first->onCall = [](UIModeController& c, const UIMode& mode) {
    // The check ends the chain: the nested exit calls this function again with normal, which asks
    // for nothing more.
    if (mode.isChatRetrieval()) c.exitChatRetrieval(Trigger::chatSync);
  };
  controller->addObserver(first);
  controller->addObserver(second);

  // The first observer hears the entry and exits from inside that call. The nested pass tells both
  // observers about the exit, and then the outer pass goes on to the second one with the entry.
  // The second observer therefore sees left before entered.
  controller->enterChatRetrieval(chatState(1), Trigger::userAction);

  const Notice entered{Mode::chatRetrieval(chatState(1)), Mode::normal(), Trigger::userAction};
  const Notice left{Mode::normal(), Mode::chatRetrieval(chatState(1)), Trigger::chatSync};
  EXPECT_EQ(first->notices, (std::vector<Notice>{entered, left}));
  EXPECT_EQ(second->notices, (std::vector<Notice>{left, entered}));
  // The outer pass's late notice arrives while the controller already holds the newer mode.
  EXPECT_EQ(second->modesAtCall.back(), Mode::normal());
  EXPECT_EQ(controller->mode(), Mode::normal());
}

TEST_F(UIModeControllerTest, LegacyNoticesTransitionOnALaterMainQueueTurn) {
  controller.reset();  // each case's own controller alone hears the notices
  struct Case {
    std::string_view notice;
    std::function<void(UIModeController&)> setUp;
    Mode before;
    Mode after;
  };
  const Case cases[] = {
      {quorvelEnterHelpMode, nullptr, Mode::normal(), Mode::helpDocs(std::string(helpDocsNamespace))},
      {quorvelEnterHelpMode,
       [](UIModeController& c) { c.enterChatRetrieval(chatState(1), Trigger::chatSync); },
       Mode::chatRetrieval(chatState(1)), Mode::helpDocs(std::string(helpDocsNamespace))},
      {quorvelExitHelpMode, [](UIModeController& c) { c.enterHelpDocs(kDocsA, Trigger::userAction); },
       Mode::helpDocs(kDocsA), Mode::normal()},
      {quorvelExitChatView,
       [](UIModeController& c) { c.enterChatRetrieval(chatState(1), Trigger::chatSync); },
       Mode::chatRetrieval(chatState(1)), Mode::normal()},
      {quorvelExitSummaryView, [](UIModeController& c) { c.enterSummaryView(kDay, Trigger::userAction); },
       Mode::summaryView(kDay), Mode::normal()},
      // A notice that does not fit the mode is ignored like any other such request.
      {quorvelExitSummaryView,
       [](UIModeController& c) { c.enterChatRetrieval(chatState(1), Trigger::chatSync); },
       Mode::chatRetrieval(chatState(1)), Mode::chatRetrieval(chatState(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.notice) + " from " + ::testing::PrintToString(c.before));
    // Destroyed at the end of the iteration, which removes its notice handlers, so a later row's
    // notice is heard by that row's controller alone.
    UIModeController machine(selection, scoper, &readiness, UIModeController::Options{&center, &main});
    if (c.setUp) c.setUp(machine);
    ASSERT_EQ(machine.mode(), c.before);
    auto recorder = std::make_shared<Recorder>();
    machine.addObserver(recorder);

    // Any sender, any payload; posted from the test thread, outside the main queue.
    center.post(c.notice, std::string("sender"));
    EXPECT_EQ(machine.mode(), c.before) << "the transition must not run inside the poster's call";
    // Runs the transition that the notice left on the main queue.
    manual.runUntilIdle();

    EXPECT_EQ(machine.mode(), c.after);
    ASSERT_EQ(recorder->notices.empty(), c.before == c.after);
    if (!recorder->notices.empty()) {
      // Just the last notice is compared, because entering help docs from chat retrieval first
      // announces the step to normal. It is the last one that carries the legacy trigger.
      EXPECT_EQ(recorder->notices.back().mode, c.after);
      EXPECT_EQ(recorder->notices.back().trigger, Trigger::legacyNotification);
    }
  }
}

TEST_F(UIModeControllerTest, ANoticeFromInsideAMainQueueJobStillWaitsForALaterTurn) {
  // A value that neither the start nor the transition produces, so finding normal below also
  // proves that the job ran and read the mode.
  Mode seenRightAfterPost = Mode::helpDocs("unset");
  main.post([&] {
    // Already being on the main queue does not shorten the way: the handler still queues the
    // transition, so the mode read on the next line is the old one.
    center.post(quorvelEnterHelpMode);
    seenRightAfterPost = controller->mode();
  });
  manual.runUntilIdle();

  EXPECT_EQ(seenRightAfterPost, Mode::normal());
  EXPECT_EQ(controller->mode(), Mode::helpDocs(std::string(helpDocsNamespace)));
}

TEST_F(UIModeControllerTest, ANoticeAfterTheControllerIsReleasedHasNoEffect) {
  selection.setSelection(TimelineSelection::item(8), SelectionModelTrigger::userAction);
  auto selections = std::make_shared<SelectionRecorder>();
  selection.addObserver(selections);
  const auto recorder = observe();

  // Registered after the controller, so its delivery runs after the controller's handler has
  // queued the transition and before that transition runs: the controller is gone in between.
  platform::NotificationCenter::Observation release =
      center.addObserver(std::string(quorvelEnterHelpMode), main.executor(),
                         [&](const platform::Notification&) { controller.reset(); });
  // Queues the work in registration order, with both handlers waiting for the main queue until the
  // next line runs it.
  center.post(quorvelEnterHelpMode);
  manual.runUntilIdle();
  ASSERT_EQ(controller, nullptr);
  // Removes the test's own handler. Otherwise the next enter notice would queue its delivery and
  // the count of zero below could not hold.
  release.reset();

  // Posted after it is gone: its observers were removed, so nothing is even queued.
  center.post(quorvelEnterHelpMode);
  center.post(quorvelExitHelpMode);
  center.post(quorvelExitChatView);
  center.post(quorvelExitSummaryView);
  EXPECT_EQ(manual.runUntilIdle(), 0u);

  // The recorder and the selection observer are still alive, so empty lists mean that nothing was
  // announced, not that nobody was listening.
  EXPECT_TRUE(recorder->notices.empty());
  EXPECT_TRUE(selections->calls.empty());
  // Entering help docs would have cleared the selection, so item 8 still being selected shows that
  // the queued transition did not run even in part.
  EXPECT_EQ(selection.selection(), Selection(TimelineSelection::item(8)));
  EXPECT_TRUE(scoper.received.empty());
}

}  // namespace QUORVEL_UNITY_ID
}  // namespace
}  // namespace quorvel
