// The Feedbin and Mail set-up sheets as SourcePanelPresenter drives them, without a toolkit: what
// each sheet shows, what the presenter reads from and writes to its controls, and the factory that
// opens them. The Qt layer builds the widgets (window-modal dialogs on the host's window). A sheet
// handle stays valid after its sheet went: reads then give empty texts and writes do nothing.
// Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct SourcePanelTexts {
  static constexpr std::string_view kFeedbinWindowTitle = "Add Feedbin Source";
  static constexpr int kFeedbinWidth = 520;
  static constexpr int kFeedbinHeight = 260;
  static constexpr std::string_view kFeedbinIntro =
      "tessaro will sync your starred articles from Feedbin. Credentials are stored securely in your "
      "keyring.";
  static constexpr std::string_view kFeedbinEmailPlaceholder = "Feedbin Email";
  static constexpr std::string_view kFeedbinPasswordPlaceholder = "Password";
  static constexpr std::string_view kRefreshIntervalLabel = "Refresh interval";
  static constexpr std::string_view kAddFeedbinButton = "Add Feedbin";

  static constexpr std::string_view kMailWindowTitle = "Add Mail Source";
  static constexpr int kMailWidth = 520;
  static constexpr int kMailHeight = 320;
  static constexpr std::string_view kAccountLabel = "Account:";
  static constexpr std::string_view kLoadingAccounts = "Loading accounts...";
  static constexpr std::string_view kNoAccountsFound = "No accounts found";
  static constexpr std::string_view kAccountPathLabel = "Account path:";
  static constexpr std::string_view kAccountPathPlaceholder =
      "Account path (e.g., V10/IMAP-name@example.com)";
  static constexpr std::string_view kDisplayNameLabel = "Display name:";
  static constexpr std::string_view kDisplayNamePlaceholder = "Display name";
  static constexpr std::string_view kDateRangeLabel = "Date range:";
  static constexpr std::string_view kAddMailButton = "Add Mail Source";
  // The reason the Mail source itself gives for a path with no account at it, followed by the
  // folder the path names.
  static constexpr std::string_view kAccountPathNotFoundPrefix = "Account path not found: ";

  static constexpr std::string_view kCancelButton = "Cancel";
};

// One item of a popup: its title and the value it stands for.
struct SourcePanelPopupItem {
  std::string title;
  std::optional<std::string> value;
  bool operator==(const SourcePanelPopupItem&) const = default;
};

class FeedbinSetupSheet {
 public:
  virtual ~FeedbinSetupSheet() = default;
  virtual std::string email() const = 0;
  // The typed secret, read once for the coordinator: never logged, shown or kept.
  virtual std::string password() const = 0;
  // The value of the interval popup's selected item; none without a selection.
  virtual std::optional<std::string> selectedIntervalValue() const = 0;
  // Takes the sheet away (its ended handler runs); later calls do nothing.
  virtual void end() = 0;
};

class MailSetupSheet {
 public:
  virtual ~MailSetupSheet() = default;
  virtual std::string accountPath() const = 0;
  virtual void setAccountPath(const std::string& path) = 0;
  virtual std::string displayName() const = 0;
  virtual void setDisplayName(const std::string& name) = 0;
  virtual std::optional<std::string> selectedDateRangeValue() const = 0;
  // Replaces the account popup's items, selects the first and enables the popup as told.
  virtual void setAccountItems(const std::vector<SourcePanelPopupItem>& items, bool enabled) = 0;
  virtual std::optional<SourcePanelPopupItem> selectedAccountItem() const = 0;
  // Shows why the account path was refused under its field; an empty reason hides it.
  virtual void showAccountPathError(const std::string& reason) = 0;
  virtual void end() = 0;
};

// What the sheets' controls call. ended runs once, however the sheet went (Cancel, a finished
// submit, the window closing it).
struct FeedbinSheetHandlers {
  std::function<void()> cancel;
  std::function<void()> submit;
  std::function<void()> ended;
};

struct MailSheetHandlers {
  std::function<void()> cancel;
  std::function<void()> submit;
  // The user chose another account.
  std::function<void()> accountChanged;
  std::function<void()> ended;
};

class SourcePanelSheets {
 public:
  virtual ~SourcePanelSheets() = default;
  // Builds a fresh sheet, opens it on the host's window (asked afresh each time) without waiting,
  // and focuses its e-mail (Feedbin) or display name (Mail) field. None, and nothing shown, when
  // the host has no window.
  virtual std::shared_ptr<FeedbinSetupSheet> openFeedbinSheet(FeedbinSheetHandlers handlers) = 0;
  virtual std::shared_ptr<MailSetupSheet> openMailSheet(MailSheetHandlers handlers) = 0;
};

}  // namespace quorvel
