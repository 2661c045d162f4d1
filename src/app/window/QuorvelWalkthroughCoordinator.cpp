/*
 * Runs a guided tour as a chain of tip cards, one per step, with texts, ids and titles taken from
 * one table. A run builds a tip per step, hands them to the tip engine as a group and turns on the
 * rule they share; the group then announces its current tip and present shows a card at that
 * step's control. Invalidating the current tip is what moves the run on, by button, key, timer or
 * a missing control. Starting always stops the previous run first, and callbacks reach the
 * coordinator through a weak liveness pointer.
 */
#include "app/window/QuorvelWalkthroughCoordinator.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/window/MainWindowContentController.h"
#include "core/diagnostics/LogManager.h"
#include "core/net/ProductWebsite.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace quorvel {

namespace {

using Step = QuorvelWalkthroughStep;

// One row of the step table. The messages' three paragraphs are joined when asked for; the first
// step's second paragraph names the documentation site's host.
struct StepInfo {
  Step step;
  // Appears in log lines and, converted to snake case, in the trigger passed along with an opened
  // link, so renaming a case here changes both.
  std::string_view caseName;
  // One prefix may begin another: "quorvel.walkthrough.search." also starts the ids of the scope,
  // fuzzy and advanced steps. A tip must therefore be recognised by its whole id, as stepOf does.
  std::string_view idPrefix;
  std::string_view title;
  std::array<std::string_view, 3> paragraphs;
};

// The sentence is split around the host name so that walkthroughMessage can insert it from
// ProductWebsite.
constexpr std::string_view kDocsPublishedOnPrefix =
    "This mode uses the built-in documentation snapshot (the same docs published on ";
constexpr std::string_view kDocsPublishedOnSuffix =
    "/doc) so you can quickly check workflows, settings, and feature behavior.";

// Rows must stay in the order of the enumeration's raw values without gaps, because info finds a
// row by position. The same order becomes the order of the manual tour. The empty second paragraph
// of the first row is a placeholder that walkthroughMessage fills.
constexpr std::array<StepInfo, 17> kSteps = {{
    {Step::chatWithKnowledgeBase,
     "chatWithKnowledgeBase",
     "quorvel.walkthrough.chat.knowledgebase.",
     "Chat with Knowledge Base",
     {"Ask direct \"how do I...\" questions about tessaro, without leaving the app.", "",
      "Use this when you want guidance about tessaro itself, not your personal notes."}},
    {Step::sources,
     "sources",
     "quorvel.walkthrough.sources.",
     "Sources",
     {"Open source settings to add or manage your content inputs (files/folders, Browser Clips, Apple Mail, "
      "Obsidian, Feedbin).",
      "Sources are configured per Set. Switching Sets changes which sources feed the timeline.",
      "You can disable a source without deleting its indexed data, then re-enable it later."}},
    {Step::titles,
     "titles",
     "quorvel.walkthrough.titles.",
     "Titles",
     {"Switch between original item titles and AI-generated titles in the timeline list.",
      "Original keeps source naming exactly as stored. AI titles can make scanned or noisy imports easier to "
      "skim at a glance.",
      "This changes how list rows are labeled; it does not alter your source files."}},
    {Step::searchScope,
     "searchScope",
     "quorvel.walkthrough.search.scope.",
     "Search Scope",
     {"Choose where plain query terms should match: Titles, Summary, Content, or Semantic.",
      "Scope changes the search behavior immediately and keeps your query text unchanged.",
      "If a committed query already exists, switching scope reruns that query in the newly selected scope."}},
    {Step::searchFuzzy,
     "searchFuzzy",
     "quorvel.walkthrough.search.fuzzy.",
     "Fuzzy Matching",
     {"Fuzzy makes title matching typo-tolerant for non-semantic scopes.",
      "It helps when you remember rough wording but not exact spelling.",
      "When fuzzy is toggled, tessaro reruns the committed query automatically."}},
    {Step::searchField,
     "searchField",
     "quorvel.walkthrough.search.",
     "Search Field",
     {"Type your query here, then press Return to run search.",
      "Search is explicit-commit (not live while typing), which keeps large libraries responsive.",
      "Shortcuts: Ctrl+K focuses search, Esc clears active search."}},
    {Step::searchAdvanced,
     "searchAdvanced",
     "quorvel.walkthrough.search.advanced.",
     "Advanced Search",
     {"Open the advanced query editor for longer or more structured queries.",
      "You can also press Alt+Return while the search field is focused.",
      "Use this to compose operators and date filters with more control than the inline field."}},
    {Step::chatWithSelection,
     "chatWithSelection",
     "quorvel.walkthrough.chat.selection.",
     "Chat with Selection",
     {"Start a chat scoped to your current timeline selection.",
      "Selection can be a single item, a day/daypart block, or other explicit timeline context.",
      "Use this for focused follow-up questions about exactly what is selected."}},
    {Step::chatWithAll,
     "chatWithAll",
     "quorvel.walkthrough.chat.all.",
     "Chat with Library / Filtered",
     {"Start a fresh Chat with Library session over your active Set, or use the committed search filter when "
      "search is active.",
      "When a committed search exists, this button preserves that filtered context instead of using the full "
      "library.",
      "Use this to synthesize across many notes without manually selecting items."}},
    {Step::sidebarSummary,
     "sidebarSummary",
     "quorvel.walkthrough.sidebar.summary.",
     "Summary",
     {"Shows AI-generated summaries for the current selection scope.",
      "For a single item, this gives a concise digest. For day/daypart or filtered contexts, it provides a "
      "broader synthesis with citations.",
      "Use Regenerate when you want a fresh summary pass for the same scope."}},
    {Step::sidebarOriginal,
     "sidebarOriginal",
     "quorvel.walkthrough.sidebar.original.",
     "Original",
     {"Shows the original saved content for the selected item.",
      "Depending on source type, this can be markdown, HTML, PDF text, image OCR content, or other imported "
      "formats.",
      "Use this tab whenever you need to verify details against source material directly."}},
    {Step::sidebarChat,
     "sidebarChat",
     "quorvel.walkthrough.sidebar.chat.",
     "Chat",
     {"Open the conversation pane for question-answer workflows with citations.",
      "Chat scope follows your active context (selection, search-filtered scope, or all items), and session "
      "state reflects that scope.",
      "Use this pane for iterative analysis and follow-up questions."}},
    {Step::statusOpenRouter,
     "statusOpenRouter",
     "quorvel.walkthrough.status.openrouter.",
     "OpenRouter Indicator",
     {"This indicator shows OpenRouter health at a glance: idle, active, waiting, or error.",
      "Click it to open detailed status and quick actions (for example opening AI settings or OpenRouter "
      "pages).",
      "If the indicator shows an issue, pipeline work and chat can pause until the root cause is resolved."}},
    {Step::statusNetwork,
     "statusNetwork",
     "quorvel.walkthrough.status.network.",
     "Network Indicator",
     {"This Web Server indicator shows whether the Web Server is off, local-only, or remote-enabled "
      "(Tailscale).",
      "Click it to jump directly to Settings \u2192 Web Server.",
      "Use it to quickly confirm whether Web Server access from other devices is expected to work."}},
    {Step::statusRetry,
     "statusRetry",
     "quorvel.walkthrough.status.retry.",
     "Retry",
     {"Use Retry to recover failed or no-content pipeline stages (OCR, embeddings, summaries, titles, tags).",
      "The button appears only when retryable issues exist. If you don't see it, there is currently nothing "
      "retryable.",
      "Retry actions are stage-specific and affect active-source items for the current Set."}},
    {Step::statusPipelineInfo,
     "statusPipelineInfo",
     "quorvel.walkthrough.status.pipeline.",
     "Pipeline Info",
     {"Processing counts show remaining work by stage (OCR, embeddings, summaries, titles, tags).",
      "When work is gated, the status bar also shows a reason (for example paused, waiting, retries, or "
      "configuration blockers).",
      "Check this first when you want to know why processing is progressing slowly or appears idle."}},
    {Step::statusCost,
     "statusCost",
     "quorvel.walkthrough.status.cost.",
     "Cost",
     {"Cost shows OpenRouter usage as month-to-date spend plus the last request cost.",
      "OpenRouter cost tracking is available for Online processing when a key is configured.",
      "Use it to monitor spend continuously without leaving the app."}},
}};

// Raw value 1 is row 0 and 17 is row 16. The index is not checked, so a number from elsewhere has
// to pass through walkthroughStepFromRawValue first.
const StepInfo& info(Step step) { return kSteps[static_cast<std::size_t>(step) - 1]; }

constexpr std::string_view kParagraphSeparator = "\n\n";

std::string documentationAddress(std::string_view path) {
  return std::string(ProductWebsite::kAddress) + std::string(path);
}

// Both range tests rely on the steps of one pane having consecutive raw values; a step inserted in
// the middle of a range would be looked up in that pane.
bool isToolbarStep(Step step) { return step >= Step::chatWithKnowledgeBase && step <= Step::chatWithAll; }
bool isSidebarStep(Step step) { return step >= Step::sidebarSummary && step <= Step::sidebarChat; }

// Nothing for a step outside the sidebar, which tells prepareUI to leave the selected tab alone.
std::optional<SidebarTab> sidebarTab(Step step) {
  switch (step) {
    case Step::sidebarSummary:
      return SidebarTab::summary;
    case Step::sidebarOriginal:
      return SidebarTab::original;
    case Step::sidebarChat:
      return SidebarTab::chat;
    default:
      return std::nullopt;
  }
}

// The shared pointer owns just a slot holding the coordinator's address, so locking it does not
// prolong the coordinator's life. The result is meant for immediate use within the callback, not
// for keeping.
QuorvelWalkthroughCoordinator* alive(const std::weak_ptr<QuorvelWalkthroughCoordinator*>& weak) {
  const std::shared_ptr<QuorvelWalkthroughCoordinator*> live = weak.lock();
  return live ? *live : nullptr;
}

// Upper case as a user-perceived character: one scalar with the Uppercase property, or a character
// that upper-casing leaves as it is and that is one cased scalar or changes when lower-cased.
bool isUppercaseCharacter(const icu::UnicodeString& character) {
  const bool isOneScalar = character.countChar32() == 1;
  const UChar32 first = character.char32At(0);
  if (isOneScalar && u_hasBinaryProperty(first, UCHAR_UPPERCASE)) return true;
  icu::UnicodeString upper(character);
  // toUpper changes its string in place, hence the copy. The root locale keeps the result
  // independent of the user's language, where Turkish, for example, maps i differently.
  upper.toUpper(icu::Locale::getRoot());
  if (upper != character) return false;
  if (isOneScalar && u_hasBinaryProperty(first, UCHAR_CASED)) return true;
  icu::UnicodeString lower(character);
  lower.toLower(icu::Locale::getRoot());
  // A digit such as "7" passes through both conversions unchanged and is not cased, so it ends
  // here as false.
  return lower != character;
}

}  // namespace

// ---- The steps ------------------------------------------------------------------------------------

std::optional<QuorvelWalkthroughStep> walkthroughStepFromRawValue(int rawValue) {
  // The upper bound follows the table's size: 0 and 18 give nothing, 17 is the last value
  // accepted.
  if (rawValue < 1 || rawValue > static_cast<int>(kSteps.size())) return std::nullopt;
  return static_cast<Step>(rawValue);
}

std::string_view toString(QuorvelWalkthroughStep step) { return info(step).caseName; }

const std::vector<QuorvelWalkthroughStep>& allWalkthroughSteps() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<Step> steps = [] {
    std::vector<Step> all;
    for (const StepInfo& row : kSteps) all.push_back(row.step);
    return all;
  }();
  return steps;
}

const std::vector<QuorvelWalkthroughStep>& onboardingExcerptSteps() {
  // The order is the order of presentation, and the last entry has a meaning of its own: passOver
  // and autoAdvanceFired finish the run there instead of advancing.
  static const std::vector<Step> steps = {Step::sources,        Step::searchField, Step::chatWithAll,
                                          Step::sidebarSummary, Step::sidebarChat, Step::statusOpenRouter};
  return steps;
}

const std::vector<QuorvelWalkthroughStep>& walkthroughSteps(WalkthroughMode mode) {
  return mode == WalkthroughMode::onboardingExcerpt ? onboardingExcerptSteps() : allWalkthroughSteps();
}

std::string_view walkthroughTipIdPrefix(QuorvelWalkthroughStep step) { return info(step).idPrefix; }

std::string_view walkthroughTitle(QuorvelWalkthroughStep step) { return info(step).title; }

std::string walkthroughMessage(QuorvelWalkthroughStep step) {
  const StepInfo& row = info(step);
  std::string message;
  for (std::size_t index = 0; index < row.paragraphs.size(); ++index) {
    if (index > 0) message += kParagraphSeparator;
    // Only this paragraph is assembled at run time; the table's entry for it is empty and is not
    // read.
    if (step == Step::chatWithKnowledgeBase && index == 1) {
      message += std::string(kDocsPublishedOnPrefix) + std::string(ProductWebsite::kHost) +
                 std::string(kDocsPublishedOnSuffix);
    } else {
      message += row.paragraphs[index];
    }
  }
  return message;
}

std::vector<TipAction> quorvelWalkthroughMoreInfoNextDoneActions(WalkthroughStyle actionStyle) {
  // Excerpt cards carry no buttons, since that kind of run moves on by timer.
  if (actionStyle == WalkthroughStyle::excerpt) return {};
  return {{"moreInfo", "More info"}, {"next", "Next"}, {"done", "Done"}};
}

// For the card that ends the manual tour. Without a Next action, advanceFromKeyboard falls back to
// Done.
std::vector<TipAction> quorvelWalkthroughMoreInfoDoneActions(WalkthroughStyle actionStyle) {
  if (actionStyle == WalkthroughStyle::excerpt) return {};
  return {{"moreInfo", "More info"}, {"done", "Done"}};
}

Tip walkthroughTip(QuorvelWalkthroughStep step, std::string_view runToken, WalkthroughStyle actionStyle,
                   const TipParameter& isRunning) {
  Tip tip;
  // The run's token makes the id new for each run, so a tip invalidated in an earlier tour does
  // not share its id with the same step in this one.
  tip.id = std::string(walkthroughTipIdPrefix(step)) + std::string(runToken);
  tip.title = std::string(walkthroughTitle(step));
  tip.message = walkthroughMessage(step);
  // The cost step is the last row of the table, so there is nothing for a Next button to lead to.
  tip.actions = step == Step::statusCost ? quorvelWalkthroughMoreInfoDoneActions(actionStyle)
                                         : quorvelWalkthroughMoreInfoNextDoneActions(actionStyle);
  // The tip keeps the parameter's address, so the parameter must outlive every tip built with it.
  // Here it is the coordinator's own isRunning_.
  tip.shownWhile = &isRunning;
  return tip;
}

// ---- Links and triggers ---------------------------------------------------------------------------

ExternalLink QuorvelWalkthroughCoordinator::moreInfoLink(QuorvelWalkthroughStep step) {
  // Related steps share a guide, as the four search steps do. With no default label, a compiler
  // can warn when a new step lacks a link.
  switch (step) {
    case Step::chatWithKnowledgeBase:
      return {"integrated_help_guide", documentationAddress("/doc/get-familiar/integrated-help")};
    case Step::sources:
      return {"sources_guide", documentationAddress("/doc/your-content/sources")};
    case Step::titles:
    case Step::sidebarSummary:
    case Step::sidebarOriginal:
      return {"timeline_and_summaries_guide",
              documentationAddress("/doc/get-familiar/timeline-and-summaries")};
    case Step::searchScope:
    case Step::searchFuzzy:
    case Step::searchField:
    case Step::searchAdvanced:
      return {"search_guide", documentationAddress("/doc/finding-content/search")};
    case Step::chatWithSelection:
    case Step::chatWithAll:
      return {"scope_and_context_guide", documentationAddress("/doc/finding-content/scope-and-context")};
    case Step::sidebarChat:
      return {"chat_guide", documentationAddress("/doc/finding-content/chat")};
    case Step::statusOpenRouter:
      return {"open_router_byok_guide",
              documentationAddress("/doc/ai-openrouter-pricing/openrouter-and-byok")};
    case Step::statusNetwork:
      return {"web_access_introduction_guide",
              documentationAddress("/doc/web-server-and-remote-access/web-server-introduction")};
    case Step::statusRetry:
    case Step::statusPipelineInfo:
      return {"status_bar_guide", documentationAddress("/doc/get-familiar/status-bar")};
    case Step::statusCost:
      return {"llm_cost_guide", documentationAddress("/doc/ai-openrouter-pricing/llm-cost-openrouter")};
  }
  // Reached only with a value outside the enumeration, as every named step returns above.
  return {};
}

// sidebarSummary becomes "walkthrough_sidebar_summary".
std::string QuorvelWalkthroughCoordinator::walkthroughTrigger(QuorvelWalkthroughStep step) {
  return "walkthrough_" + snakeCase(toString(step));
}

// Puts an underscore before each capital except at the start and lowers it: "chatWithAll" gives
// "chat_with_all". Neighbouring capitals are split one by one, so "openURL" gives "open_u_r_l".
std::string QuorvelWalkthroughCoordinator::snakeCase(std::string_view name) {
  if (name.empty()) return "unknown";
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  // Walks user-perceived characters rather than code units, so a letter and its combining accent
  // are tested and copied together.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU cannot supply the iterator, the name is returned unconverted rather than lost.
  if (U_FAILURE(status) || !characters) return std::string(name);
  characters->setText(text);

  icu::UnicodeString result;
  std::int32_t start = characters->first();
  // Each boundary ends one character and begins the next, so [start, end) covers the text without
  // gaps or overlaps.
  for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    const icu::UnicodeString character(text, start, end - start);
    if (isUppercaseCharacter(character)) {
      // The test on the result, not on the position, is what keeps a leading capital from
      // producing a leading underscore.
      if (!result.isEmpty()) result.append(u'_');
      icu::UnicodeString lower(character);
      result.append(lower.toLower(icu::Locale::getRoot()));
    } else {
      result.append(character);
    }
  }
  std::string utf8;
  result.toUTF8String(utf8);
  return utf8;
}

// ---- Life ------------------------------------------------------------------------------------------

QuorvelWalkthroughCoordinator::QuorvelWalkthroughCoordinator(MainWindowToolbar& toolbar,
                                                             MainWindowStatusBar& statusBar, Options options)
    : toolbar_(toolbar),
      statusBar_(statusBar),
      center_(options.notificationCenter != nullptr ? *options.notificationCenter
                                                    : platform::NotificationCenter::shared()),
      mainQueue_(options.mainQueue != nullptr ? *options.mainQueue : platform::MainQueue::shared()),
      clock_(options.clock != nullptr ? *options.clock : platform::Clock::system()),
      tipEngine_(options.tipEngine != nullptr ? *options.tipEngine : TipEngine::shared()),
      linkOpener_(options.linkOpener),
      makeCard_(std::move(options.makeCard)),
      isRunning_(tipEngine_),
      liveness_(std::make_shared<QuorvelWalkthroughCoordinator*>(this)) {}

// Does not go through stop or finish: no notification is posted and the running rule is not
// switched off. The group's observation is dropped before the card closes and the group goes.
QuorvelWalkthroughCoordinator::~QuorvelWalkthroughCoordinator() {
  // Queued announcements, a pending advance and the card's handlers find nobody from here on.
  liveness_.reset();
  cancelAutoAdvance();
  tipGroupObservation_.reset();
  closePopover();
  tipGroup_.reset();
}

// Held weakly, so the coordinator never keeps the content controller alive and has to lock it at
// each use. While there is none, sidebar steps have no anchor and are passed over.
void QuorvelWalkthroughCoordinator::setContentController(
    std::weak_ptr<MainWindowContentController> contentController) {
  contentController_ = std::move(contentController);
}

// ---- Runs -------------------------------------------------------------------------------------------

void QuorvelWalkthroughCoordinator::start(WalkthroughMode mode) {
  // Must come before the assignments below, because it resets the same members to their manual
  // defaults. A run that is replaced this way ends without the excerpt's finished notification.
  stop();
  runMode_ = mode;
  activeSteps_ = walkthroughSteps(mode);
  const WalkthroughStyle style =
      mode == WalkthroughMode::onboardingExcerpt ? WalkthroughStyle::excerpt : WalkthroughStyle::standard;
  actionStyle_ = style;
  visualStyle_ = style;
  if (const std::shared_ptr<MainWindowContentController> content = contentController_.lock())
    content->setDetailSidebarVisible(true);
  currentRunToken_ = platform::randomUuidString();

  std::vector<Tip> tips;
  stepsByTipId_.clear();
  for (const Step step : activeSteps_) {
    // The id map has to be complete before the rule turns true: present asks stepOf for the step,
    // and a tip missing from the map would be taken as unknown and end the run.
    tips.push_back(walkthroughTip(step, *currentRunToken_, actionStyle_, isRunning_));
    stepsByTipId_.emplace_back(tips.back().id, step);
  }
  tipGroup_ = tipEngine_.makeGroup(std::move(tips));
  // Registered while the rule is still false, so that a listener is in place when the first tip
  // becomes current. The observation object must be kept, as resetting it is how the other methods
  // end the listening.
  tipGroupObservation_ = tipGroup_->observeCurrentTip([weak = std::weak_ptr(liveness_)](const Tip& tip) {
    if (QuorvelWalkthroughCoordinator* self = alive(weak)) self->present(tip);
  });
  // The rule of every tip of the run holds from here: the group's first tip becomes current.
  isRunning_.setValue(true);
}

// Ends a run quietly: it posts nothing and invalidates no tip, which is the difference from
// finish. Calling it with no run active just sets the idle state again. The observation goes
// before the card is closed and the rule changes, so neither can present another tip.
void QuorvelWalkthroughCoordinator::stop() {
  cancelAutoAdvance();
  tipGroupObservation_.reset();
  tipGroup_.reset();
  lastPresentedTipID_.reset();
  currentTip_.reset();
  currentRunToken_.reset();
  stepsByTipId_.clear();
  activeSteps_.clear();
  runMode_ = WalkthroughMode::manual;
  actionStyle_ = WalkthroughStyle::standard;
  visualStyle_ = WalkthroughStyle::standard;
  closePopover();
  isRunning_.setValue(false);
}

// A card closed from outside ends the whole run, not just its step: the group, the step list and
// the id map are dropped and the rule turns false.
void QuorvelWalkthroughCoordinator::popoverDidClose() {
  cancelAutoAdvance();
  // The card is already closing by itself: it is only forgotten here.
  popover_.reset();
  tipGroupObservation_.reset();
  tipGroup_.reset();
  lastPresentedTipID_.reset();
  currentTip_.reset();
  stepsByTipId_.clear();
  activeSteps_.clear();
  runMode_ = WalkthroughMode::manual;
  actionStyle_ = WalkthroughStyle::standard;
  visualStyle_ = WalkthroughStyle::standard;
  isRunning_.setValue(false);
}

void QuorvelWalkthroughCoordinator::advance() {
  // Without this, an excerpt's pending wait could fire after the move and cut the next card short.
  cancelAutoAdvance();
  // Copied because invalidating may announce the next tip, and present then overwrites currentTip_
  // while the old id is still in use.
  const std::optional<Tip> remembered = currentTip_;
  closePopover();
  // The group then makes the run's next tip current, and its announcement presents it.
  if (remembered) tipEngine_.invalidate(remembered->id, TipInvalidationReason::actionPerformed);
}

void QuorvelWalkthroughCoordinator::finish() {
  cancelAutoAdvance();
  // Tip and mode are saved before stop clears them. Read afterwards, the mode would be manual for
  // every run and the excerpt's notification would not be posted.
  const std::optional<Tip> remembered = currentTip_;
  const WalkthroughMode mode = runMode_;
  stop();
  // The run's other tips stay as they are: their ids carry this run's token and the rule no longer
  // holds, so they never show again.
  if (remembered) tipEngine_.invalidate(remembered->id, TipInvalidationReason::actionPerformed);
  if (mode == WalkthroughMode::onboardingExcerpt) {
    LogInfo("Walkthrough excerpt finished", LogCategory::startup);
    // Posted last, once the run's state is cleared, so an observer that reacts by starting a new
    // tour does not have it wiped by this one.
    center_.post(quorvelOnboardingWalkthroughExcerptFinished);
  } else {
    LogInfo("Walkthrough tour ended", LogCategory::startup);
  }
}

// ---- Presenting -------------------------------------------------------------------------------------

void QuorvelWalkthroughCoordinator::present(const Tip& tip) {
  // Drops an announcement that arrives after its run has ended.
  if (!isRunning()) return;
  // A repeated announcement for the card on screen changes nothing.
  if (lastPresentedTipID_ == tip.id && popover_ && popover_->isShown()) return;
  lastPresentedTipID_ = tip.id;
  // Set before the anchor is looked up, because passOver may call advance, which invalidates
  // whatever currentTip_ holds.
  currentTip_ = tip;
  const std::optional<Step> step = stepOf(tip);
  // Has to precede the anchor lookup: a sidebar collapsed or on another tab is opened here, and
  // anchor accepts only a view that is shown.
  if (step) prepareUI(*step);
  closePopover();

  // A step whose control is not on screen (a status item with nothing to show, a pane not there)
  // is passed over: waiting for it would stall the run, and an excerpt would never hand back to
  // the onboarding. Without cards at all nothing is shown and nothing advances.
  if (!makeCard_) return;
  const std::optional<WalkthroughAnchor> where = step ? anchor(*step) : std::nullopt;
  if (!where) {
    // Also taken for a tip with no known step, which passOver treats as the end of the run.
    passOver(tip);
    return;
  }

  // The handlers hold this weak pointer instead of the coordinator itself, so a press or close
  // that arrives late does nothing.
  const std::weak_ptr<QuorvelWalkthroughCoordinator*> weak(liveness_);
  WalkthroughCardView::Handlers handlers;
  handlers.actionPressed = [weak](const std::string& identifier) {
    if (QuorvelWalkthroughCoordinator* self = alive(weak)) self->handleTipAction(identifier);
  };
  handlers.closedFromOutside = [weak] {
    if (QuorvelWalkthroughCoordinator* self = alive(weak)) self->popoverDidClose();
  };
  popover_ = makeCard_(WalkthroughCardContent{tip.title, tip.message, tip.actions}, visualStyle_,
                       std::move(handlers));
  if (!popover_) return;
  popover_->show(*where);
  LogInfo("Walkthrough card " + std::string(step ? toString(*step) : "unknown") + " shown" +
              (runMode_ == WalkthroughMode::onboardingExcerpt ? " (excerpt)" : " (tour)"),
          LogCategory::startup);
  if (runMode_ == WalkthroughMode::onboardingExcerpt) popover_->fadeIn();
  // Scheduled after the card is up, so steps that were passed over use none of the waiting time.
  scheduleAutoAdvanceIfNeeded(tip);
}

void QuorvelWalkthroughCoordinator::passOver(const Tip& tip) {
  const std::optional<Step> step = stepOf(tip);
  LogInfo("Walkthrough card " + std::string(step ? toString(*step) : "unknown") +
              " passed over: its control is not on screen",
          LogCategory::startup);
  // Finishing on an unknown step or an empty list keeps the run from waiting for a tip that has no
  // place in it. In an excerpt, a missing sources button advances, while a missing OpenRouter
  // indicator, the last step, finishes and so still posts the notification.
  const bool isLast = !step || activeSteps_.empty() || activeSteps_.back() == *step;
  if (isLast) {
    finish();
  } else {
    advance();
  }
}

void QuorvelWalkthroughCoordinator::prepareUI(QuorvelWalkthroughStep step) {
  const std::shared_ptr<MainWindowContentController> content = contentController_.lock();
  // Without a content controller there is no sidebar to arrange; toolbar and status bar steps can
  // still be shown.
  if (!content) return;
  content->setDetailSidebarVisible(true);
  if (const std::optional<SidebarTab> tab = sidebarTab(step)) {
    // Shown for the tour only: not saved as the preferred tab, the chat mode not synced.
    content->sidebarController().applyTabSelection(*tab, /*syncChatModeToTimeline=*/false,
                                                   /*persistPreference=*/false);
  }
}

std::optional<WalkthroughAnchor> QuorvelWalkthroughCoordinator::anchor(QuorvelWalkthroughStep step) const {
  std::optional<WalkthroughAnchor> found;
  // Each pane answers for its own steps; whatever is neither toolbar nor sidebar goes to the
  // status bar. The anchor's view still belongs to that pane, so the result is for use at once.
  if (isToolbarStep(step)) {
    found = toolbar_.walkthroughAnchor(step);
  } else if (isSidebarStep(step)) {
    if (const std::shared_ptr<MainWindowContentController> content = contentController_.lock())
      found = content->sidebarController().walkthroughAnchor(step);
  } else {
    found = statusBar_.walkthroughAnchor(step);
  }
  // A view that is not on screen cannot hold a card: it counts as no anchor.
  if (found && (found->view == nullptr || !found->view->isShownInWindow())) return std::nullopt;
  return found;
}

void QuorvelWalkthroughCoordinator::closePopover() {
  // Makes repeated calls harmless, which stop, advance and present rely on when no card is up.
  if (!popover_) return;
  // Moved out first: the card's closing must not come back here through a handler.
  std::unique_ptr<WalkthroughCardView> card = std::move(popover_);
  card->close();
}

std::optional<QuorvelWalkthroughStep> QuorvelWalkthroughCoordinator::stepOf(const Tip& tip) const {
  // Compares complete ids, run token included, so a tip left over from an earlier run matches
  // nothing. A linear search is enough for a list no longer than the step table.
  for (const auto& [id, step] : stepsByTipId_) {
    if (id == tip.id) return step;
  }
  return std::nullopt;
}

// ---- Buttons ----------------------------------------------------------------------------------------

bool QuorvelWalkthroughCoordinator::advanceFromKeyboard() {
  // False leaves the key to the caller. An excerpt always answers false, as its cards have no
  // actions to stand in for.
  if (!isRunning() || runMode_ != WalkthroughMode::manual || !currentTip_) return false;
  bool hasNext = false;
  // Looks at the card's own actions instead of its position in the run, so the key does what the
  // buttons offer: the cost card has no Next, and the key finishes the tour there.
  for (const TipAction& action : currentTip_->actions) hasNext = hasNext || action.identifier == kNextAction;
  handleTipAction(std::string(hasNext ? kNextAction : kDoneAction));
  return true;
}

// The single entry for button presses and for the keyboard. An identifier other than the three
// known ones is ignored.
void QuorvelWalkthroughCoordinator::handleTipAction(const std::string& identifier) {
  if (identifier == kMoreInfoAction) {
    const std::optional<Step> step = currentTip_ ? stepOf(*currentTip_) : std::nullopt;
    if (!step) return;
    // The card stays and the run goes on; a link that does not parse opens nothing.
    ExternalLinkOpener& opener = linkOpener_ != nullptr ? *linkOpener_ : ExternalLinkOpener::shared();
    // For the titles step this opens the timeline and summaries guide with the trigger
    // "walkthrough_titles".
    opener.open(moreInfoLink(*step), walkthroughTrigger(*step));
  } else if (identifier == kNextAction) {
    advance();
  } else if (identifier == kDoneAction) {
    finish();
  }
}

// ---- Automatic advance -------------------------------------------------------------------------------

void QuorvelWalkthroughCoordinator::cancelAutoAdvance() {
  // Destroying the timer ends its wait with operation_aborted.
  autoAdvanceTimer_.reset();
}

// Starts the wait that moves an excerpt on. At most one timer exists at a time, since the old one
// is dropped first, even when the new tip then gets none.
void QuorvelWalkthroughCoordinator::scheduleAutoAdvanceIfNeeded(const Tip& tip) {
  cancelAutoAdvance();
  // Manual cards stay until the user acts.
  if (runMode_ != WalkthroughMode::onboardingExcerpt) return;
  const std::optional<Step> step = stepOf(tip);
  if (!step) return;
  // The timer uses the main queue's executor, so the advance runs where the rest of the
  // coordinator's work does.
  autoAdvanceTimer_ = clock_.makeTimer(mainQueue_.executor());
  autoAdvanceTimer_->expiresAfter(kAutoAdvanceDelay);
  // The step is captured by value: the tip is only a reference here and may be gone when the wait
  // ends.
  autoAdvanceTimer_->asyncWait([weak = std::weak_ptr(liveness_), step = *step](std::error_code error) {
    // A cancelled wait also completes, with an error, and must not move the run.
    if (error) return;
    if (QuorvelWalkthroughCoordinator* self = alive(weak)) self->autoAdvanceFired(step);
  });
}

void QuorvelWalkthroughCoordinator::autoAdvanceFired(QuorvelWalkthroughStep step) {
  if (runMode_ != WalkthroughMode::onboardingExcerpt) return;
  const auto position = std::find(activeSteps_.begin(), activeSteps_.end(), step);
  // In the excerpt, sources advances to the search field, while statusOpenRouter has nothing after
  // it and finishes. Advancing there would leave the run without its notification. A step not
  // found in the list advances as well.
  if (position != activeSteps_.end() && std::next(position) == activeSteps_.end()) {
    finish();
  } else {
    advance();
  }
}

}  // namespace quorvel
