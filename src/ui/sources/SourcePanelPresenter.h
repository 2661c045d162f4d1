// The Feedbin and Mail set-up sheets of one launcher host: the rule that the library holds one
// Feedbin source, the sheets' fields read and handed to the source coordinator, and the Mail
// accounts found on disk offered in the sheet's popup. Creating the source, checking the Feedbin
// credentials and storing the password are the coordinator's. A host creates its presenter on
// first use and keeps it; the presenter's tasks and the sheets' handlers hold it weakly. Main queue
// only, except the account discovery, which runs on the discovery executor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/settings/MailSourceConfig.h"
#include "core/shell/AlertPresenter.h"
#include "ui/sources/SourcePanelSheets.h"

namespace quorvel {

class SourcesCoordinating;
class SourcesDatabase;

namespace platform {
class MainQueue;
}  // namespace platform

class SourcePanelPresenter final : public std::enable_shared_from_this<SourcePanelPresenter> {
 public:
  struct Services {
    SourcesCoordinating* coordinator = nullptr;
    SourcesDatabase* database = nullptr;
    // Opens the sheets on the host's window.
    SourcePanelSheets* sheets = nullptr;
    AlertPresenter* alerts = nullptr;
    platform::MainQueue* mainQueue = nullptr;
    // Where the Mail accounts are looked for; the shared global queue when null.
    asio::any_io_executor discoveryExecutor;
  };

  static constexpr std::string_view kFeedbinAlreadyAddedTitle = "Feedbin Already Added";
  static constexpr std::string_view kFeedbinAlreadyAddedMessage =
      "Only one Feedbin source is supported. Remove the existing entry before adding it again.";
  static constexpr std::string_view kFeedbinErrorTitle = "Could not add Feedbin";

  // completionHandler runs after a source was handed to the coordinator successfully.
  static std::shared_ptr<SourcePanelPresenter> make(Services services,
                                                    std::function<void()> completionHandler);

  // Returns at once; a task reads every Set's sources and shows either the refusal alert (a
  // Feedbin source exists) or the Feedbin sheet.
  void presentFeedbinPanelIfAllowed();
  // Shows the Mail sheet at once and starts looking for the accounts.
  void presentMailPanel();

  bool hasFeedbinSheet() const { return feedbinSheet_ != nullptr; }
  bool hasMailSheet() const { return mailSheet_ != nullptr; }

 private:
  SourcePanelPresenter(Services services, std::function<void()> completionHandler);

  static asio::awaitable<void> runFeedbinRule(std::weak_ptr<SourcePanelPresenter> weak);
  static asio::awaitable<void> runFeedbinSubmit(std::weak_ptr<SourcePanelPresenter> weak,
                                                std::shared_ptr<FeedbinSetupSheet> sheet);
  static asio::awaitable<void> runMailDiscovery(std::weak_ptr<SourcePanelPresenter> weak,
                                                std::shared_ptr<MailSetupSheet> sheet,
                                                SourcesCoordinating& coordinator,
                                                asio::any_io_executor executor);

  void presentFeedbinPanel();
  void cancelFeedbinPanel();
  void submitFeedbinPanel();
  void presentFeedbinError(const std::string& description);
  void cancelMailPanel();
  void submitMailPanel();
  // The account folder is looked for on the discovery executor; a path with nothing at it keeps
  // the sheet open with the reason, and only an account that is there becomes a source.
  static asio::awaitable<void> runMailSubmit(std::weak_ptr<SourcePanelPresenter> weak,
                                             std::shared_ptr<MailSetupSheet> sheet, std::string path,
                                             std::string name, MailDateRange range,
                                             asio::any_io_executor executor);
  void onMailAccountChanged();
  void fillAccountPopup(const std::shared_ptr<MailSetupSheet>& sheet,
                        const std::vector<SourcePanelPopupItem>& accounts);

  Services services_;
  std::function<void()> completionHandler_;
  std::shared_ptr<FeedbinSetupSheet> feedbinSheet_;
  // The sheet whose credentials are being checked: its second "Add Feedbin" is ignored.
  std::shared_ptr<FeedbinSetupSheet> checkingFeedbinSheet_;
  std::shared_ptr<MailSetupSheet> mailSheet_;
  // A submitted account path is being looked for: another submit meanwhile does nothing.
  bool isCheckingMailAccount_ = false;
};

}  // namespace quorvel
