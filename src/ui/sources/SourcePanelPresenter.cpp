/*
 * Drives the Feedbin and Mail set-up sheets from opening to the hand-over of a source. Each public
 * call or sheet handler does its quick checks on the spot and leaves slow work to a coroutine that
 * holds the presenter weakly and locks it again after every wait. The two sheet pointers are the
 * shared state: a null one means that no such sheet is open, and comparing against them keeps a
 * late result or a late closing from touching a newer sheet. The completion handler runs last,
 * once the sheet has been closed.
 */
#include "ui/sources/SourcePanelPresenter.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/diagnostics/ErrorDescription.h"
#include "core/diagnostics/LogManager.h"
#include "core/text/TextUtils.h"
#include "database/SourcesDatabase.h"
#include "platform/Coroutines.h"
#include "platform/GlobalQueue.h"
#include "platform/MainQueue.h"
#include "sources/coordinator/SourcesCoordinating.h"
#include "sources/indexing/MailSourceIndexer.h"
#include "ui/sources/SourceRowDescription.h"

namespace quorvel {

namespace {

constexpr std::string_view kFeedbinSourceType = "feedbin";

// Every Set's sources, read on the database's read queue: whether one is a Feedbin source.
asio::awaitable<bool> libraryHasFeedbinSource(SourcesDatabase& database) {
  // The lambda refers to the database, which therefore has to outlive the read. The awaitable is
  // kept in a local and then moved, since an asio awaitable can be awaited only once and as an
  // rvalue.
  auto read = database.performRead([&database] {
    const std::vector<SourceStore::SourceInfo> sources = database.sources().listSources(false, std::nullopt);
    return std::any_of(sources.begin(), sources.end(), [](const SourceStore::SourceInfo& source) {
      return source.type == kFeedbinSourceType;
    });
  });
  co_return co_await std::move(read);
}

}  // namespace

std::shared_ptr<SourcePanelPresenter> SourcePanelPresenter::make(Services services,
                                                                 std::function<void()> completionHandler) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // all the same: without it weak_from_this() would give the tasks and handlers an empty pointer.
  return std::shared_ptr<SourcePanelPresenter>(
      new SourcePanelPresenter(std::move(services), std::move(completionHandler)));
}

SourcePanelPresenter::SourcePanelPresenter(Services services, std::function<void()> completionHandler)
    : services_(std::move(services)), completionHandler_(std::move(completionHandler)) {
  // A default-constructed any_io_executor is empty and tests false. Filling it here lets the Mail
  // tasks use it without a check.
  if (!services_.discoveryExecutor) services_.discoveryExecutor = platform::GlobalQueue::shared().executor();
}

// ---- Feedbin ----------------------------------------------------------------------------------------

void SourcePanelPresenter::presentFeedbinPanelIfAllowed() {
  platform::coSpawn(services_.mainQueue->executor(), runFeedbinRule(weak_from_this()));
}

// Static, with the weak pointer as a parameter, so that the coroutine frame holds its own copy and
// never relies on a presenter that may be destroyed while it is suspended.
asio::awaitable<void> SourcePanelPresenter::runFeedbinRule(std::weak_ptr<SourcePanelPresenter> weak) {
  SourcesDatabase* database = nullptr;
  // The lock ends with this if statement. During the read the task keeps only the raw database
  // pointer, so the presenter can go away meanwhile.
  if (const std::shared_ptr<SourcePanelPresenter> self = weak.lock())
    database = self->services_.database;
  else
    co_return;
  // Stays false when the read throws, which leads on to the sheet.
  bool exists = false;
  try {
    auto checking = libraryHasFeedbinSource(*database);
    exists = co_await std::move(checking);
  } catch (const std::exception& error) {
    // The coordinator applies the same rule when it creates the source, so the sheet may open.
    LogError(std::string("Feedbin source check failed: ") + error.what(), LogCategory::sources);
  }
  const std::shared_ptr<SourcePanelPresenter> self = weak.lock();
  if (!self) co_return;
  if (exists) {
    self->services_.alerts->present(Alert{Alert::Style::informational,
                                          std::string(kFeedbinAlreadyAddedTitle),
                                          std::string(kFeedbinAlreadyAddedMessage),
                                          {"OK"}});
    co_return;
  }
  // Two quick requests can both get this far; the second then finds the sheet open and does
  // nothing.
  self->presentFeedbinPanel();
}

void SourcePanelPresenter::presentFeedbinPanel() {
  // The sheet is window-modal, so the host cannot ask twice; another host's request waits for it.
  if (feedbinSheet_ != nullptr) return;
  // The handlers are handed over with the sheet that the presenter owns, so a shared pointer in
  // them could keep both alive in a cycle.
  std::weak_ptr<SourcePanelPresenter> weak = weak_from_this();
  FeedbinSheetHandlers handlers;
  handlers.cancel = [weak] {
    if (auto self = weak.lock()) self->cancelFeedbinPanel();
  };
  handlers.submit = [weak] {
    if (auto self = weak.lock()) self->submitFeedbinPanel();
  };
  // The handlers must exist before the sheet does, so the closing handler gets an empty box that
  // is filled once the sheet is returned. The box holds the sheet weakly and does not prolong its
  // life.
  std::shared_ptr<std::weak_ptr<FeedbinSetupSheet>> opened =
      std::make_shared<std::weak_ptr<FeedbinSetupSheet>>();
  handlers.ended = [weak, opened] {
    auto self = weak.lock();
    if (!self) return;
    // Clears the pointer only for the sheet this handler was made for. If an old sheet reports its
    // end after a new one was opened, the new one stays.
    if (self->feedbinSheet_ != nullptr && self->feedbinSheet_ == opened->lock()) self->feedbinSheet_.reset();
  };
  std::shared_ptr<FeedbinSetupSheet> sheet = services_.sheets->openFeedbinSheet(std::move(handlers));
  // Nothing has been stored yet, so a later request can try again.
  if (sheet == nullptr) return;
  *opened = sheet;
  feedbinSheet_ = std::move(sheet);
}

void SourcePanelPresenter::cancelFeedbinPanel() {
  if (feedbinSheet_ == nullptr) return;
  // The member is emptied before end(), so a closing handler called from inside it finds nothing
  // to clear, while the local keeps the sheet alive until the call returns.
  const std::shared_ptr<FeedbinSetupSheet> sheet = std::move(feedbinSheet_);
  feedbinSheet_.reset();
  sheet->end();
}

void SourcePanelPresenter::submitFeedbinPanel() {
  // The guard compares sheets instead of using a flag: a check still running for an earlier sheet
  // does not block a submit from a new one.
  if (feedbinSheet_ == nullptr || checkingFeedbinSheet_ == feedbinSheet_) return;
  // Set before the task is spawned, so a second click that arrives before the task starts is
  // already ignored.
  checkingFeedbinSheet_ = feedbinSheet_;
  platform::coSpawn(services_.mainQueue->executor(), runFeedbinSubmit(weak_from_this(), feedbinSheet_));
}

asio::awaitable<void> SourcePanelPresenter::runFeedbinSubmit(std::weak_ptr<SourcePanelPresenter> weak,
                                                             std::shared_ptr<FeedbinSetupSheet> sheet) {
  SourcesCoordinating* coordinator = nullptr;
  if (const std::shared_ptr<SourcePanelPresenter> self = weak.lock())
    coordinator = self->services_.coordinator;
  else
    co_return;
  // The fields are read before the first wait, so later typing does not alter the attempt under
  // way.
  const FeedbinRefreshInterval interval = selectedInterval(sheet->selectedIntervalValue());
  // Trimming and the empty check are the coordinator's. The sheet stays open and usable meanwhile.
  std::string email = sheet->email();
  std::string password = sheet->password();
  auto creating = coordinator->createFeedbinSource(std::move(email), std::move(password), interval);
  const FeedbinSourceCreation created = co_await std::move(creating);
  const std::shared_ptr<SourcePanelPresenter> self = weak.lock();
  // With the presenter gone, the task closes the sheet itself through its own reference.
  if (!self) {
    sheet->end();
    co_return;
  }
  // Released before the error branch, or a corrected password could not be submitted. The
  // comparison leaves the mark alone when a newer sheet has taken it over.
  if (self->checkingFeedbinSheet_ == sheet) self->checkingFeedbinSheet_.reset();
  if (created.error) {
    // The sheet stays with what the user typed, so a mistyped password is corrected in place.
    self->presentFeedbinError(describeException(created.error));
    co_return;
  }
  sheet->end();
  // The closing handler may already have cleared the pointer during end(); the comparison holds in
  // either case and spares a different sheet.
  if (self->feedbinSheet_ == sheet) self->feedbinSheet_.reset();
  if (self->completionHandler_) self->completionHandler_();
}

void SourcePanelPresenter::presentFeedbinError(const std::string& description) {
  services_.alerts->present(
      Alert{Alert::Style::warning, std::string(kFeedbinErrorTitle), description, {"OK"}});
}

// ---- Mail -------------------------------------------------------------------------------------------

void SourcePanelPresenter::presentMailPanel() {
  if (mailSheet_ != nullptr) return;
  std::weak_ptr<SourcePanelPresenter> weak = weak_from_this();
  MailSheetHandlers handlers;
  handlers.cancel = [weak] {
    if (auto self = weak.lock()) self->cancelMailPanel();
  };
  handlers.submit = [weak] {
    if (auto self = weak.lock()) self->submitMailPanel();
  };
  handlers.accountChanged = [weak] {
    if (auto self = weak.lock()) self->onMailAccountChanged();
  };
  std::shared_ptr<std::weak_ptr<MailSetupSheet>> opened = std::make_shared<std::weak_ptr<MailSetupSheet>>();
  // Same arrangement as for the Feedbin sheet: the box is filled after opening, and only the
  // matching sheet is forgotten.
  handlers.ended = [weak, opened] {
    auto self = weak.lock();
    if (!self) return;
    if (self->mailSheet_ != nullptr && self->mailSheet_ == opened->lock()) self->mailSheet_.reset();
  };
  std::shared_ptr<MailSetupSheet> sheet = services_.sheets->openMailSheet(std::move(handlers));
  if (sheet == nullptr) return;
  *opened = sheet;
  // Copied, because the discovery task takes the local. It has to be stored by the time results
  // arrive, since fillAccountPopup() drops them for a sheet that is not the current one.
  mailSheet_ = sheet;
  platform::coSpawn(
      services_.mainQueue->executor(),
      runMailDiscovery(weak, std::move(sheet), *services_.coordinator, services_.discoveryExecutor));
}

asio::awaitable<void> SourcePanelPresenter::runMailDiscovery(std::weak_ptr<SourcePanelPresenter> weak,
                                                             std::shared_ptr<MailSetupSheet> sheet,
                                                             SourcesCoordinating& coordinator,
                                                             asio::any_io_executor executor) {
  // The coordinator lives as long as the program; the presenter is looked at again only back here.
  auto discovering = platform::runOn(executor, [&coordinator] {
    // Built entirely on the given executor and returned by value, so the two threads share no
    // list. The title is what the user sees, the value is the account's path.
    std::vector<SourcePanelPopupItem> items;
    for (const MailAccountCandidate& account : coordinator.discoverMailAccounts())
      items.push_back({account.displayName, account.accountPath});
    return items;
  });
  const std::vector<SourcePanelPopupItem> accounts = co_await std::move(discovering);
  if (const std::shared_ptr<SourcePanelPresenter> self = weak.lock()) self->fillAccountPopup(sheet, accounts);
}

void SourcePanelPresenter::fillAccountPopup(const std::shared_ptr<MailSetupSheet>& sheet,
                                            const std::vector<SourcePanelPopupItem>& accounts) {
  // Only the sheet that asked, and only while it is open.
  if (mailSheet_ == nullptr || mailSheet_ != sheet) return;
  if (accounts.empty()) {
    // The placeholder has no value, so selecting it makes onMailAccountChanged() return before it
    // touches the path or the name.
    sheet->setAccountItems({{std::string(SourcePanelTexts::kNoAccountsFound), std::nullopt}}, false);
    return;
  }
  sheet->setAccountItems(accounts, true);
  // Called directly so that the path field matches the popup's initial selection without waiting
  // for the user to change it.
  onMailAccountChanged();
}

void SourcePanelPresenter::onMailAccountChanged() {
  if (mailSheet_ == nullptr) return;
  const std::optional<SourcePanelPopupItem> item = mailSheet_->selectedAccountItem();
  if (!item || !item->value) return;
  mailSheet_->setAccountPath(*item->value);
  // A name the user typed stays.
  if (mailSheet_->displayName().empty()) mailSheet_->setDisplayName(item->title);
}

// Also the closing step of a successful submit, not just the answer to the cancel button.
void SourcePanelPresenter::cancelMailPanel() {
  if (mailSheet_ == nullptr) return;
  const std::shared_ptr<MailSetupSheet> sheet = std::move(mailSheet_);
  mailSheet_.reset();
  sheet->end();
}

namespace {

// Why the path names no Mail account, as the Mail source itself would say when it starts: nothing
// when the account's folder is there.
std::optional<std::string> mailAccountPathProblem(const std::string& path) {
  const std::optional<std::filesystem::path> folder = MailSourceIndexer::accountFolder(path);
  std::error_code error;
  // The error_code overload returns false instead of throwing, so a folder that cannot be examined
  // is reported like a missing one.
  if (folder && std::filesystem::is_directory(*folder, error)) return std::nullopt;
  // Names the resolved folder when there is one, otherwise the path as it was submitted.
  return std::string(SourcePanelTexts::kAccountPathNotFoundPrefix) + (folder ? folder->string() : path);
}

}  // namespace

void SourcePanelPresenter::submitMailPanel() {
  if (mailSheet_ == nullptr || isCheckingMailAccount_) return;
  // Trimmed before the check: a field holding only spaces counts as empty, and the submit then
  // does nothing.
  std::string path = trimWhitespaceAndNewlines(mailSheet_->accountPath());
  std::string name = trimWhitespaceAndNewlines(mailSheet_->displayName());
  if (path.empty() || name.empty()) return;
  // No selection and an unrecognised raw value both fall back to the last 30 days.
  const std::optional<std::string> rangeValue = mailSheet_->selectedDateRangeValue();
  const MailDateRange range = rangeValue
                                  ? mailDateRangeFromRawValue(*rangeValue).value_or(MailDateRange::last30Days)
                                  : MailDateRange::last30Days;
  isCheckingMailAccount_ = true;
  platform::coSpawn(services_.mainQueue->executor(),
                    runMailSubmit(weak_from_this(), mailSheet_, std::move(path), std::move(name), range,
                                  services_.discoveryExecutor));
}

asio::awaitable<void> SourcePanelPresenter::runMailSubmit(std::weak_ptr<SourcePanelPresenter> weak,
                                                          std::shared_ptr<MailSetupSheet> sheet,
                                                          std::string path, std::string name,
                                                          MailDateRange range,
                                                          asio::any_io_executor executor) {
  // Takes a copy of the path, because the original is still needed for creating the source after
  // the check.
  auto looking = [path] { return mailAccountPathProblem(path); };
  const std::optional<std::string> problem = co_await platform::runOn(executor, std::move(looking));
  const std::shared_ptr<SourcePanelPresenter> self = weak.lock();
  if (!self) co_return;
  // Cleared before the sheet is looked at, so closing the sheet during the check cannot leave
  // later submits blocked.
  self->isCheckingMailAccount_ = false;
  // Only the sheet that asked, and only while it is open.
  if (self->mailSheet_ == nullptr || self->mailSheet_ != sheet) co_return;
  if (problem) {
    LogWarning("Mail account refused in the sheet: " + *problem, LogCategory::sources);
    sheet->showAccountPathError(*problem);
    co_return;
  }
  // Empties mailSheet_ before the source is created, so the completion handler already sees no
  // open Mail sheet.
  self->cancelMailPanel();
  self->services_.coordinator->createMailSource(std::move(path), std::move(name), range);
  if (self->completionHandler_) self->completionHandler_();
}

}  // namespace quorvel
