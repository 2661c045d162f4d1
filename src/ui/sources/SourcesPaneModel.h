// The Sources pane without its widgets: the current Set's sources by kind, the Set card (the popup,
// create, rename, delete and the demo Set), bulk activation, the add flows of the launcher tiles and
// the flow another part of the program asks for. Every reload reads the Sets, the demo Set and the
// sources afresh and hands the surface what to draw; the work itself is done by the services given.
// Main queue only; a task still running when the model is gone does nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/settings/FeedbinSourceConfig.h"
#include "core/settings/LanguageSettings.h"
#include "core/settings/MailSourceConfig.h"
#include "core/shell/SourceLaunchAction.h"
#include "database/sources/SetManager.h"
#include "database/sources/SourceStore.h"
#include "platform/Coroutines.h"
#include "platform/NotificationCenter.h"
#include "sources/coordinator/SourcesCoordinatorObserver.h"
#include "ui/SourceLaunchFlows.h"
#include "ui/settings/SettingsPaneServices.h"
#include "ui/sources/SafariExtensionSupport.h"

namespace quorvel {

class AlertPresenter;

// One row of a section: which row view draws the source and with what.
struct SourcesPaneRow {
  enum class Kind { plain, feedbin, mail };
  Kind kind = Kind::plain;
  SourceStore::SourceInfo source;
  // Set for the Feedbin and Mail kinds.
  std::optional<FeedbinSourceConfig> feedbinConfig;
  std::optional<MailSourceConfig> mailConfig;
  bool isActive = false;
  bool isRemoving = false;
  // A folder or vault on disk: the row offers Reauthorize.
  bool showsReauthorize = false;
  // Its folder is not there, or is not the one added: what the row says of it.
  std::optional<std::string> folderNotice;
};

struct SourcesPaneSection {
  std::string title;
  // The Browser section's "Safari Extension: …" line and the status that colours it.
  std::optional<std::string> safariStatusLine;
  std::optional<SafariExtensionStatus> safariStatus;
  // Shown in place of rows when the kind has none ("No folders added.").
  std::string emptyCaption;
  std::vector<SourcesPaneRow> rows;
};

// What the sections stack shows: the empty-Set caption alone, or the five sections.
struct SourcesPaneSections {
  std::optional<std::string> emptySetCaption;
  std::vector<SourcesPaneSection> sections;
};

struct SourcesPaneSetItem {
  std::string title;
  std::string setId;
};

// The Set popup's items and selection.
struct SourcesPaneSetCard {
  std::vector<SourcesPaneSetItem> items;
  // -1 with no items.
  int selectedIndex = -1;
};

// The enabled states and titles of the controls outside the rows, and the demo hint.
struct SourcesPaneControls {
  bool launchersEnabled = true;
  bool setPopupEnabled = false;
  bool createSetEnabled = true;
  bool renameSetEnabled = false;
  bool deleteSetEnabled = false;
  std::string deleteSetTitle;
  bool addDemoSetEnabled = true;
  bool selectAllEnabled = false;
  bool deselectAllEnabled = false;
  // False while busy: every control inside the sections is disabled.
  bool rowControlsEnabled = true;
  std::string demoHint;
};

// The create-Set dialog as the user left it.
struct CreateSetDialogInput {
  std::string name;
  // The raw code the chosen language item carries; empty when it carries none.
  std::string languageCode;
  // The key field's text; empty when the field is not shown.
  std::string apiKey;
};

struct CreateSetDialogRequest {
  // Only when no OpenRouter key is on record.
  bool showsKeyField = false;
  // The item selected when the dialog opens: the current Set's language.
  std::string preselectedLanguageCode;
  // What the fields hold when the dialog opens: the refused input when it is shown again.
  CreateSetDialogInput input;
};

// What the model draws on and asks through. The Qt pane implements it.
class SourcesPaneSurface {
 public:
  virtual ~SourcesPaneSurface() = default;
  // Rebuilds the sections stack.
  virtual void showSections(const SourcesPaneSections& sections) = 0;
  virtual void showSetCard(const SourcesPaneSetCard& card) = 0;
  virtual void showControls(const SourcesPaneControls& controls) = 0;
  // Lays the pane out at once after a reload.
  virtual void layoutNow() {}
  // The id the Set popup's selected item carries; nothing when none is selected.
  virtual std::optional<std::string> selectedSetId() const = 0;
  // Whether the pane is shown in a window.
  virtual bool isInWindow() const = 0;
  // The dialogs: onDone receives the input after "Create" / the field's text after "Rename", or
  // nothing after "Cancel". Neither waits: the answer comes later, on the main queue.
  virtual void presentCreateSetDialog(const CreateSetDialogRequest& request,
                                      std::function<void(std::optional<CreateSetDialogInput>)> onDone) = 0;
  virtual void presentRenameSetDialog(const std::string& setName,
                                      std::function<void(std::optional<std::string>)> onDone) = 0;
};

class SourcesPaneModel final : public SourcesCoordinatorObserver,
                               public std::enable_shared_from_this<SourcesPaneModel> {
 public:
  static constexpr std::string_view kTitle = "Sources";
  static constexpr int kStackSpacing = 16;
  static constexpr std::string_view kSelectAllTitle = "Select All";
  static constexpr std::string_view kDeselectAllTitle = "Deselect All";
  static constexpr std::string_view kLauncherTitle = "Add Sources";
  static constexpr std::string_view kLauncherSubtitle = "Connect the places tessaro should read from.";
  static constexpr std::string_view kEmptySetCaption =
      "No sources in this Set yet. Add one above to start filling your timeline.";
  static constexpr std::string_view kSafariStatusPrefix = "Safari Extension: ";

  static constexpr std::string_view kSetRowTitle = "Set";
  static constexpr std::string_view kSetPopupIdentifier = "ui.settings.set_popup";
  static constexpr std::string_view kNewSetTitle = "New Set\u2026";
  static constexpr std::string_view kRenameSetTitle = "Rename\u2026";
  static constexpr std::string_view kDeleteSetTitle = "Delete\u2026";
  static constexpr std::string_view kDeletingSetTitle = "Deleting\u2026";
  static constexpr std::string_view kAddDemoSetTitle = "Add Demo Set";

  static constexpr std::string_view kDemoNotInstalledHint =
      "Bundled Demo set is not installed. Add it to restore pre-processed demo content.";
  static constexpr std::string_view kDemoInstalledHint =
      "Bundled Demo set is installed. Select Demo and choose Delete to remove it.";
  static constexpr std::string_view kDemoActiveHint =
      "Bundled Demo set is installed and active. Use Delete to remove it, then Add Demo Set to restore it "
      "later.";

  // The create-Set dialog.
  static constexpr std::string_view kCreateSetMessage = "Create new Set";
  static constexpr std::string_view kCreateSetInformative =
      "Sets let you maintain separate libraries (sources + browser clips) inside one database.";
  static constexpr std::string_view kCreateButton = "Create";
  static constexpr std::string_view kCancelButton = "Cancel";
  static constexpr std::string_view kSetNamePlaceholder = "Set name";
  static constexpr std::string_view kNameRowLabel = "Name";
  static constexpr std::string_view kLanguageRowLabel = "Output language";
  static constexpr std::string_view kKeyRowLabel = "OpenRouter API key";
  // OpenRouter's keys all begin so; the key field's placeholder shows it with an ellipsis.
  static constexpr std::string_view kOpenRouterKeyPrefix = "sk-or-v1-";
  static constexpr std::string_view kKeyCaption =
      "This key is global (shared across all Sets). Online mode requires it.";
  static constexpr std::string_view kCreateSetCaption =
      "Output language is saved per Set. New Sets use DeepSeek for Background AI and Gemini for On-demand "
      "AI. You can change both later in AI Settings.";
  static constexpr int kCreateSetAccessoryWidth = 460;
  static constexpr int kCreateSetAccessoryHeight = 145;
  static constexpr int kCreateSetAccessoryHeightWithKey = 205;

  // The rename dialog.
  static constexpr std::string_view kRenameSetMessage = "Rename Set";
  static constexpr std::string_view kRenameButton = "Rename";

  // The remove and delete confirmations.
  static constexpr std::string_view kRemoveSourceInformative =
      "This permanently removes this source and deletes its indexed items from this Set. This cannot be "
      "undone.";
  static constexpr std::string_view kRemoveButton = "Remove";
  static constexpr std::string_view kDeleteSetInformative =
      "This permanently deletes all sources and items in this Set. This cannot be undone.";
  static constexpr std::string_view kDeleteButton = "Delete";

  // The add-flow request's payload key and the triggers of the pane's flows.
  static constexpr std::string_view kFlowKey = "flow";
  static constexpr std::string_view kTileTrigger = "settings_sources";
  static constexpr std::string_view kPendingTrigger = "settings_sources_pending";
  static constexpr std::string_view kChromeTriggerSuffix = kChromeLaunchTriggerSuffix;

  // services and everything they name must outlive the model; so must the surface. Registers the
  // add-flow, Set-list and current-Set observers.
  static std::shared_ptr<SourcesPaneModel> create(const SettingsPaneServices& services,
                                                  SourcesPaneSurface& surface);
  ~SourcesPaneModel() override;
  SourcesPaneModel(const SourcesPaneModel&) = delete;
  SourcesPaneModel& operator=(const SourcesPaneModel&) = delete;

  // The pane's view exists: registers with the source coordinator (which reports at once, and so
  // reloads), follows Feedbin configuration updates, and reloads.
  void viewDidLoad();
  // The pane is on screen: runs an add flow that waits for it.
  void viewDidAppear();

  // Starts a reload that supersedes every earlier one; only the newest request is applied.
  void reload();

  // ---- Commands of the controls ----
  void setSelectionChanged();
  void createSet();
  void renameSet();
  void deleteSet();
  void addDemoSet();
  void selectAllSources();
  void deselectAllSources();
  // Ignored while busy.
  void performSourceLaunchAction(SourceLaunchAction action, std::string_view trigger);
  void runPendingAddFlowIfPossible();

  // ---- Commands of the rows ----
  void toggleSource(const SourceStore::SourceInfo& source, bool isOn);
  void confirmAndRemoveSource(const SourceStore::SourceInfo& source);
  void updateFeedbinRefreshInterval(const std::string& sourceNamespace, FeedbinRefreshInterval interval);
  void updateMailDateRange(const std::string& sourceNamespace, MailDateRange dateRange);
  void refreshFeedbinSource(const std::string& sourceNamespace);
  void reauthorizeSource(const SourceStore::SourceInfo& source);

  // ---- SourcesCoordinatorObserver ----
  void sourcesCoordinatorDidUpdateActiveNamespaces(const std::vector<std::string>& namespaces,
                                                   bool isHydrated) override;
  void sourcesCoordinatorDidUpdateActiveSourceList(const std::vector<std::string>& namespaces) override;
  void sourcesCoordinatorFolderNoticesDidChange() override;

  // ---- State of the last applied reload and the running operations ----
  bool isBusy() const { return isDeletingSet_ || !removingSourceIds_.empty(); }
  bool isDeletingSet() const { return isDeletingSet_; }
  const std::set<std::int64_t>& removingSourceIds() const { return removingSourceIds_; }
  const std::optional<std::string>& currentSetId() const { return currentSetId_; }
  const std::vector<SetManager::DataSet>& knownSets() const { return knownSets_; }
  const std::optional<std::string>& publicDemoSetId() const { return publicDemoSetId_; }
  std::optional<SourceLaunchAction> pendingAddFlow() const { return pendingAddFlow_; }
  std::uint64_t reloadGeneration() const { return reloadGeneration_; }
  const SourcesPaneControls& controls() const { return controls_; }

  // The stored current Set id, trimmed; empty when none is stored.
  std::string currentSetIdFromDefaults() const;
  // The trimmed preferred id when a Set has exactly it, else the first Set's id, else "".
  static std::string resolveCurrentSetId(std::string_view preferredSetId,
                                         const std::vector<SetManager::DataSet>& sets);
  // The demo hint for a demo Set id and the current Set id.
  static std::string_view demoHint(const std::optional<std::string>& demoSetId,
                                   const std::optional<std::string>& currentSetId);
  // "Remove Source “<name>”?" and "Delete Set “<name>”?".
  static std::string removeSourceMessage(std::string_view displayName);
  // The removal's text: what goes with the source, naming the chats that belong to it (the first
  // kNamedChatsLimit of them, each by its title, else its first message).
  static constexpr std::size_t kNamedChatsLimit = 5;
  static std::string removeSourceInformative(const std::vector<SourceStore::ChatRemovedWithSource>& chats);
  static std::string deleteSetMessage(std::string_view setName);
  static std::string renameSetInformative(std::string_view setName);

 private:
  struct ReadResult;

  SourcesPaneModel(const SettingsPaneServices& services, SourcesPaneSurface& surface);
  void registerNotifications();

  static asio::awaitable<void> runReload(std::weak_ptr<SourcesPaneModel> weak, std::uint64_t generation);
  void applyReload(ReadResult result);
  void updateSetsUI(const std::vector<SetManager::DataSet>& sets, const std::string& currentSetId);
  void buildSections(const ReadResult& result);
  void updateDemoButtonsUI();
  void updateDestructiveOperationControls();
  void handleAddFlowRequest(const platform::Notification& notification);
  SourceLaunchFlows* launchFlows();

  static asio::awaitable<void> runCreateSet(std::weak_ptr<SourcesPaneModel> weak);
  static asio::awaitable<void> runRenameSet(std::weak_ptr<SourcesPaneModel> weak, SetManager::DataSet set);
  static asio::awaitable<void> runDeleteSet(std::weak_ptr<SourcesPaneModel> weak, AlertPresenter* alerts,
                                            SetManager::DataSet set);
  static asio::awaitable<void> runAddDemoSet(std::weak_ptr<SourcesPaneModel> weak);
  static asio::awaitable<void> runRemoveSource(std::weak_ptr<SourcesPaneModel> weak, AlertPresenter* alerts,
                                               SourceStore::SourceInfo source);
  static asio::awaitable<void> runSelectAll(std::weak_ptr<SourcesPaneModel> weak);
  // The confirmed part of a removal or a deletion: runs the operation (none when it is missing), shows
  // its failure under failureTitle, then, while the model exists, finish clears the operation's busy
  // mark and the controls and the sections are drawn again.
  static asio::awaitable<void> runDestructiveOperation(std::weak_ptr<SourcesPaneModel> weak,
                                                       AlertPresenter* alerts,
                                                       std::function<asio::awaitable<void>()> operation,
                                                       std::string failureTitle,
                                                       std::function<void(SourcesPaneModel&)> finish);

  const SettingsPaneServices& services_;
  SourcesPaneSurface& surface_;
  std::optional<SourceLaunchAction> pendingAddFlow_;
  std::vector<platform::NotificationCenter::Observation> notificationTokens_;
  std::optional<std::string> currentSetId_;
  std::vector<SetManager::DataSet> knownSets_;
  std::optional<std::string> publicDemoSetId_;
  SafariExtensionStatus safariExtensionStatus_ = SafariExtensionStatus::unavailable;
  std::uint64_t reloadGeneration_ = 0;
  std::optional<platform::TaskHandle> reloadTask_;
  std::set<std::int64_t> removingSourceIds_;
  bool isDeletingSet_ = false;
  // An installation of the demo Set runs: its button stays off until it ends.
  bool isInstallingDemoSet_ = false;
  // The bulk rule of the last applied reload.
  bool bulkSelectAllAllowed_ = false;
  bool bulkDeselectAllAllowed_ = false;
  SourcesPaneControls controls_;
  std::unique_ptr<SourceLaunchFlows> launchFlows_;
};

}  // namespace quorvel
